/*
 * Checks the JSON answer line. render_answer sorts members by byte order at every depth and adds
 * "ok":true. json::append_string escapes a text as a JSON string. failure_answer puts a message
 * under "error" beside "ok":false.
 */
#include "answer.h"

#include <gtest/gtest.h>

#include <string>

#include "failure.h"
#include "json/value.h"

namespace sorrelkin {
namespace {

TEST(Answer, MembersInByteOrderAtEveryDepth) {
  // Declared out of order; "held" is a prefix of "held_by"; a name with a byte
  // above 0x7f sorts after every ASCII name.
  json::Object record;
  record.emplace("total", json::Value(std::uint64_t{7}));
  record.emplace("node", json::Value(nullptr));
  record.emplace("free", json::Value(std::uint64_t{0}));
  json::Object nested;
  nested.emplace("z", json::Value(json::Array{}));
  nested.emplace("a", json::Value(json::Object{}));
  json::Object report;
  report.emplace("writes", json::Value(json::Array{json::Value(std::move(record))}));
  report.emplace("\xc3\xa9tat", json::Value(false));
  report.emplace("nothing", json::Value(nullptr));
  report.emplace("held_by", json::Value(std::move(nested)));
  report.emplace("held", json::Value("x"));
  report.emplace("Zebra", json::Value(std::uint32_t{4294967295u}));

  // "ok":true falls between "nothing" and "writes". "Zebra" comes first because an uppercase
  // letter's byte is below every lowercase one. Numbers print in plain decimal, up to 4294967295.
  EXPECT_EQ(render_answer(std::move(report)),
            "{\"Zebra\":4294967295,\"held\":\"x\",\"held_by\":{\"a\":{},\"z\":[]},"
            "\"nothing\":null,\"ok\":true,"
            "\"writes\":[{\"free\":0,\"node\":null,\"total\":7}],\"\xc3\xa9tat\":false}");
}

TEST(Answer, StringEscaping) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
      {"\x1b[1m\x01\x1f", R"("\u001b[1m\u0001\u001f")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"/ \x7f caf\xc3\xa9 \xe2\x80\xa8", "\"/ \x7f caf\xc3\xa9 \xe2\x80\xa8\""},
  };
  for (const Case& c : cases) {
    std::string out;
    json::append_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(Answer, FailureAnswer) {
  EXPECT_EQ(failure_answer(kNotRootMessage),
            "{\"error\":\"not root: run through sudo (sorrelkin-helper install prints the "
            "sudoers line)\",\"ok\":false}");
  // The message is escaped the same way, and its non-ASCII bytes are kept.
  EXPECT_EQ(failure_answer("cannot read \"/x\":\t\x1b caf\xc3\xa9"),
            "{\"error\":\"cannot read \\\"/x\\\":\\t\\u001b caf\xc3\xa9\",\"ok\":false}");
}

}  // namespace
}  // namespace sorrelkin

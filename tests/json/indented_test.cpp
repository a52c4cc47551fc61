#include "json/indented.h"

#include <gtest/gtest.h>

namespace sorrelkin::json {
namespace {

TEST(IndentedWriter, KeepsMemberOrderEscapesAndWritesEmptyContainersInline) {
  OrderedObject consumer{{"pid", std::uint32_t{7}}};
  write_started_field(consumer, std::string("0777"));
  OrderedObject bare{{"pid", std::uint32_t{8}}};
  write_started_field(bare, std::nullopt);
  const OrderedValue value = OrderedObject{
      {"z", std::string("q\"\\\t\x1b/\xc3\xa9")},
      {"a", OrderedArray{}},
      {"m", OrderedObject{}},
      {"node", std::optional<std::uint32_t>()},
      {"list", OrderedArray{consumer, bare, OrderedArray{true, false}}},
  };
  EXPECT_EQ(render_indented(value),
            "{\n"
            "  \"z\": \"q\\\"\\\\\\t\\u001b/\xc3\xa9\",\n"
            "  \"a\": [],\n"
            "  \"m\": {},\n"
            "  \"node\": null,\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"pid\": 7,\n"
            "      \"started\": \"0777\"\n"
            "    },\n"
            "    {\n"
            "      \"pid\": 8\n"
            "    },\n"
            "    [\n"
            "      true,\n"
            "      false\n"
            "    ]\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace sorrelkin::json

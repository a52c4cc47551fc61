#include "json/indented.h"

#include <gtest/gtest.h>

namespace sorrelkin::json {
namespace {

TEST(IndentedWriter, KeepsMemberOrderEscapesAndWritesEmptyContainersInline) {
  IndentedWriter out;
  open_object(out);
  write_name(out, "z");
  write_string(out, "q\"\\\t\x1b/\xc3\xa9");
  write_name(out, "a");
  open_array(out);
  close_array(out);
  write_name(out, "m");
  open_object(out);
  close_object(out);
  write_name(out, "node");
  write_number_or_null(out, std::nullopt);
  write_name(out, "list");
  open_array(out);
  for (const auto& [pid, started] : {std::pair{7u, std::optional<std::string>("0777")},
                                     std::pair{8u, std::optional<std::string>()}}) {
    open_object(out);
    write_name(out, "pid");
    write_number(out, pid);
    // write_started_field writes the "started" member only when the optional holds a value, so the
    // second object carries just its pid.
    write_started_field(out, started);
    close_object(out);
  }
  open_array(out);
  write_number(out, 1);
  write_null(out);
  close_array(out);
  close_array(out);
  close_object(out);
  EXPECT_EQ(out.text,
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
            "      1,\n"
            "      null\n"
            "    ]\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace sorrelkin::json

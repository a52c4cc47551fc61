/*
 * Checks the text form of the grown-pages record and the loader built on it. grown_pages_to_json
 * is pinned to exact pretty-printed output, and parse_grown_pages must read that output back to an
 * equal record. The parser must also accept looser inputs: array-form pools, unknown members,
 * duplicate keys and an older form with a top-level pools list. Several non-record texts must read
 * as an empty record, and each malformed record must fail with one exact message behind a fixed
 * prefix. load_grown_pages treats a missing file or directory as no record and reports every other
 * fault as a message.
 */
#include "ops/hugepages/hugepage_state.h"

#include <gtest/gtest.h>

#include "support/run_helper.h"

namespace sorrelkin::hugepages {
namespace {

using testing::TempDir;
using testing::write_text_file;

// Two entries cover both writer paths: one with a start string and a grown pool, one with only a
// pid, no pools and an asked figure.
GrownPages example_record() {
  return GrownPages{
      .grown_at = 1000000000,
      .consumers =
          {
              GrownBy{.consumer = {.pid = 1234, .started = "123456"},
                      .pools = {{.size_kib = 2048, .pages = 512}},
                      .asked = {{.size_kib = 2048, .pages = 512}}},
              GrownBy{.consumer = {.pid = 812}, .asked = {{.size_kib = 2048, .pages = 2}}},
          },
  };
}

// The exact text of example_record: two-space indent, started left out when absent, node written
// as null for the global pool, pools written even when empty, and no trailing newline.
constexpr std::string_view kExampleText =
    "{\n"
    "  \"grown_at\": 1000000000,\n"
    "  \"consumers\": [\n"
    "    {\n"
    "      \"pid\": 1234,\n"
    "      \"started\": \"123456\",\n"
    "      \"pools\": [\n"
    "        {\n"
    "          \"size_kib\": 2048,\n"
    "          \"node\": null,\n"
    "          \"pages\": 512\n"
    "        }\n"
    "      ],\n"
    "      \"asked\": [\n"
    "        {\n"
    "          \"size_kib\": 2048,\n"
    "          \"pages\": 512\n"
    "        }\n"
    "      ]\n"
    "    },\n"
    "    {\n"
    "      \"pid\": 812,\n"
    "      \"pools\": [],\n"
    "      \"asked\": [\n"
    "        {\n"
    "          \"size_kib\": 2048,\n"
    "          \"pages\": 2\n"
    "        }\n"
    "      ]\n"
    "    }\n"
    "  ]\n"
    "}";

TEST(GrownPagesText, WritesTheExampleLineForLineAndReadsItBack) {
  EXPECT_EQ(grown_pages_to_json(example_record()), kExampleText);
  Result<GrownPages> read = parse_grown_pages(kExampleText);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), example_record());

  // A node-bound pool with no asked figures: node is written as 0 rather than null, and the asked
  // member is left out entirely.
  GrownPages node_pool{.grown_at = 5,
                       .consumers = {{.consumer = {.pid = 9},
                                      .pools = {{.size_kib = 1048576, .node = 0, .pages = 1}}}}};
  const std::string text = grown_pages_to_json(node_pool);
  EXPECT_NE(text.find("          \"node\": 0,\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("asked"), std::string::npos) << text;
  ASSERT_TRUE(parse_grown_pages(text).ok());
  EXPECT_EQ(parse_grown_pages(text).value(), node_pool);

  // With no consumers, the list is written as an empty array on one line.
  EXPECT_EQ(grown_pages_to_json(GrownPages{.grown_at = 1000000000}),
            "{\n  \"grown_at\": 1000000000,\n  \"consumers\": []\n}");
}

TEST(GrownPagesText, ReadsEitherFormAndWhateverIsNoObject) {
  const GrownBy from_older{.consumer = {.pid = 0}, .pools = {{.size_kib = 2048, .pages = 512}}};
  struct Case {
    std::string_view text;
    GrownPages record;
  };
  // In order: duplicate keys keep the last value, and a top-level pools member is ignored beside
  // consumers. A null started reads as absent and unknown members are skipped. pools and asked
  // also read as fixed-order arrays, or as objects with members in any order and node omitted. The
  // older top-level pools form becomes one pid 0 entry. The remaining objects without consumers,
  // and every non-object text, read as a default record.
  const Case cases[] = {
      {R"({"grown_at": 1000000000, "consumers": []})", {.grown_at = 1000000000}},
      {R"({"grown_at": 1, "grown_at": 2, "consumers": [], "pools": 7} )", {.grown_at = 2}},
      {R"({"grown_at": 1, "consumers": [{"pid": 1234, "pools": [], "note": 1, "started": null}]})",
       {.grown_at = 1, .consumers = {{.consumer = {.pid = 1234}}}}},
      {R"({"grown_at": 1, "consumers": [{"pid": 7, "started": "x", "pools": [[2048, null, 512],
          {"pages": 3, "size_kib": 1048576, "node": 1, "x": {}}, {"size_kib": 4, "pages": 5}],
          "asked": [[2048, 512]]}]})",
       {.grown_at = 1,
        .consumers = {{.consumer = {.pid = 7, .started = "x"},
                       .pools = {{.size_kib = 2048, .pages = 512},
                                 {.size_kib = 1048576, .node = 1, .pages = 3},
                                 {.size_kib = 4, .pages = 5}},
                       .asked = {{.size_kib = 2048, .pages = 512}}}}}},
      {R"({"grown_at": 1000000000, "pools": [{"size_kib": 2048, "node": null, "pages": 512}]})",
       {.grown_at = 1000000000, .consumers = {from_older}}},
      {R"({"grown_at": "yesterday", "pools": []})", {}},
      {R"({"grown_at": -5})", {}},
      {R"({"grown_at": 1.5, "other": 1})", {}},
      {"[]", {}},
      {"null", {}},
      {"42", {}},
      {"\"x\"", {}},
  };
  // ASSERT stops at the first case that fails to parse and prints its text and error.
  for (const Case& c : cases) {
    Result<GrownPages> read = parse_grown_pages(c.text);
    ASSERT_TRUE(read.ok()) << c.text << "\n" << read.error();
    EXPECT_EQ(read.value(), c.record) << c.text;
  }
  // Written back, the older form's entry is the current form's.
  EXPECT_EQ(grown_pages_to_json(parse_grown_pages(cases[4].text).value()),
            "{\n  \"grown_at\": 1000000000,\n  \"consumers\": [\n    {\n      \"pid\": 0,\n"
            "      \"pools\": [\n        {\n          \"size_kib\": 2048,\n"
            "          \"node\": null,\n          \"pages\": 512\n        }\n      ]\n    }\n  ]\n}");
}

// Each malformed text fails with its own message. Only syntax faults (an empty text, trailing
// characters) carry a line and column.
TEST(GrownPagesText, RefusesMalformedRecordsWithoutAPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;  // after "the huge-page state file is not readable: "
  };
  // Limits shown here: array-form pools need exactly three elements and asked exactly two, and
  // node must be a number within u32, so a numeric string is refused. asked may be absent but not
  // null, and started may be null but not a number.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"grown_at\": 1, \"consumers\": []}\n x", "trailing characters at line 2 column 2"},
      {R"({"consumers": []})", "missing field `grown_at`"},
      {R"({"grown_at": 1, "consumers": null})", "invalid type: null, expected a sequence"},
      {R"({"grown_at": 1, "consumers": [{"note": 1}]})", "missing field `pools`"},
      {R"({"grown_at": 1, "consumers": [{"pools": []}]})", "missing field `pid`"},
      {R"({"grown_at": 1, "consumers": [[1234, []]]})",
       "invalid type: sequence, expected struct GrownBy"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [[2048, 512]]}]})",
       "invalid length 2, expected struct GrownPool with 3 elements"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [[2048, null, 512, 0]]}]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [[2048, "x"]]}]})",
       "invalid type: string \"x\", expected u32"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [{"size_kib": 1, "node": "0", "pages": 1}]}]})",
       "invalid type: string \"0\", expected u32"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [{"size_kib": 1, "node": 4294967296, "pages": 1}]}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [{}]}]})", "missing field `size_kib`"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [7]}]})",
       "invalid type: integer `7`, expected struct GrownPool"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [], "asked": null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [], "asked": [{"size_kib": 1}]}]})",
       "missing field `pages`"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [], "asked": [[1]]}]})",
       "invalid length 1, expected struct AskedPages with 2 elements"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [], "asked": [[1, 2, 3]]}]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"grown_at": -1, "consumers": []})", "invalid value: integer `-1`, expected u64"},
      {R"({"grown_at": 1.5, "consumers": []})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"grown_at": "1", "consumers": []})", "invalid type: string \"1\", expected u64"},
      {R"({"pools": null})", "invalid type: null, expected a sequence"},
      {R"({"pools": 7})", "invalid type: integer `7`, expected a sequence"},
      // The first fault met, members taken in byte order of their names; the
      // consumer's own members after the entry's.
      {R"({"grown_at": "1", "consumers": 5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"grown_at": 1, "consumers": [{"asked": [true], "pools": 1}]})",
       "invalid type: boolean `true`, expected struct AskedPages"},
      {R"({"grown_at": 1, "consumers": [{"pid": -1, "started": 5}]})", "missing field `pools`"},
      {R"({"grown_at": 1, "consumers": [{"pid": -1, "pools": [], "started": 5}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"grown_at": 1, "consumers": [{"pools": [], "started": 5}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"grown_at": 1, "consumers": [{"pid": 1, "pools": [{"size_kib": -1, "node": true}]}]})",
       "invalid type: boolean `true`, expected u32"},
  };
  for (const Case& c : cases) {
    Result<GrownPages> read = parse_grown_pages(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    // Every message carries the same prefix, so the file is reported as not readable whatever the
    // fault.
    EXPECT_EQ(read.error(), "the huge-page state file is not readable: " + std::string(c.message))
        << c.text;
  }
}

TEST(LoadGrownPages, AbsentFileOrDirectoryIsNoRecordAndEveryOtherFaultIsAMessage) {
  TempDir dir;
  const std::string file = dir / "hugepages.json";
  // No file at all is a successful read with no record, not an error.
  EXPECT_EQ(load_grown_pages(file).value(), std::nullopt);
  // A missing parent directory is treated the same way.
  EXPECT_EQ(load_grown_pages(dir / "absent/hugepages.json").value(), std::nullopt);

  write_text_file(file, std::string(kExampleText));
  EXPECT_EQ(load_grown_pages(file).value(), example_record());

  write_text_file(file, "");
  // Parse faults keep the not-readable prefix when they come through the loader.
  EXPECT_EQ(load_grown_pages(file).error(),
            "the huge-page state file is not readable: EOF while parsing a value at line 1 column 0");
  // A byte that is not valid UTF-8 fails at the read, with a cannot-read message naming the path,
  // before parsing begins.
  write_text_file(file, "{\"grown_at\": 1, \"consumers\": [], \"x\": \"\xff\"}");
  EXPECT_EQ(load_grown_pages(file).error(),
            "cannot read " + file + ": stream did not contain valid UTF-8");
  // Treating a regular file as a directory gives ENOTDIR, which, unlike a missing path, is
  // reported as a fault.
  EXPECT_EQ(load_grown_pages(file + "/hugepages.json").error(),
            "cannot read " + file + "/hugepages.json: Not a directory (os error 20)");
}

}  // namespace
}  // namespace sorrelkin::hugepages

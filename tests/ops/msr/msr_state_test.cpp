/*
 * Checks the saved MSR state record on four fronts: its JSON writer, its reader, the reading of
 * the state file from disk, and the reaping of consumers whose processes are gone. The writer's
 * text must match a fixed example exactly and read back to an equal record. The reader takes an
 * array form or an object form and refuses bad text with a message that carries a line and a
 * column. The file reader is tried on absent, non-UTF-8, non-regular, linked and oversized files.
 * Reaping runs against a temporary root whose proc tree the test writes itself.
 */
#include "ops/msr/msr_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin::msr {
namespace {

using testing::TempDir;
using testing::write_text_file;

// One register on two CPUs and two consumers; the consumer with pid 0 has no start time, so its
// object is written without a "started" member.
SavedMsr example_record() {
  return SavedMsr{
      .saved_at = 1000000000,
      .preset = "intel",
      .registers = {SavedRegister{.addr = 0x1a4, .values = {{0, 0}, {1, 0}}}},
      .consumers = {Consumer{.pid = 1234, .started = "123456"}, Consumer{.pid = 0}},
  };
}

// Two-space indentation with one element per line, addr in decimal (420 is 0x1a4), and each values
// entry as a [cpu, value] array.
constexpr std::string_view kExampleText =
    "{\n"
    "  \"saved_at\": 1000000000,\n"
    "  \"preset\": \"intel\",\n"
    "  \"registers\": [\n"
    "    {\n"
    "      \"addr\": 420,\n"
    "      \"values\": [\n"
    "        [\n"
    "          0,\n"
    "          0\n"
    "        ],\n"
    "        [\n"
    "          1,\n"
    "          0\n"
    "        ]\n"
    "      ]\n"
    "    }\n"
    "  ],\n"
    "  \"consumers\": [\n"
    "    {\n"
    "      \"pid\": 1234,\n"
    "      \"started\": \"123456\"\n"
    "    },\n"
    "    {\n"
    "      \"pid\": 0\n"
    "    }\n"
    "  ]\n"
    "}";

// Written text and parsed record must both agree with the example, so a change to the writer's
// layout or the reader's mapping fails here.
TEST(SavedMsrText, WritesTheExampleLineForLineAndReadsItBack) {
  EXPECT_EQ(saved_msr_to_json(example_record()), kExampleText);
  Result<SavedMsr> read = parse_saved_msr(kExampleText);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), example_record());

  const SavedMsr empty{.saved_at = 7, .preset = "a\"b\\c\x1b"};
  const std::string empty_text = saved_msr_to_json(empty);
  EXPECT_EQ(empty_text,
            "{\n  \"saved_at\": 7,\n  \"preset\": \"a\\\"b\\\\c\\u001b\",\n"
            "  \"registers\": [],\n  \"consumers\": []\n}");
  ASSERT_TRUE(parse_saved_msr(empty_text).ok());
  EXPECT_EQ(parse_saved_msr(empty_text).value(), empty);
}

// The array form lists saved_at, preset, registers and consumers in that order and may stop after
// registers. A consumer may be [pid], [pid, null] or an object whose started is null, and all
// three give a bare consumer.
TEST(SavedMsrText, AcceptsBothFormsInAnyMemberOrder) {
  const Consumer bare{.pid = 1234};
  struct Case {
    std::string_view text;
    SavedMsr record;
  };
  // The third case puts members out of order, skips the unknown "other", and reads saved_at at the
  // largest u64, 18446744073709551615.
  const Case cases[] = {
      {R"([1000000000, "zen1", []])", {.saved_at = 1000000000, .preset = "zen1"}},
      {R"( [1, "zen1", [[420, [[0, 5]]]], [[1234], [1234, null], {"pid": 1234, "started": null}]] )",
       {.saved_at = 1,
        .preset = "zen1",
        .registers = {{.addr = 420, .values = {{0, 5}}}},
        .consumers = {bare, bare, bare}}},
      {R"({"consumers": [{"started": "x y", "pid": 9}], "registers": [{"values": [], "addr": 420}],
          "other": {"deep": [1, {"x": [[]]}]}, "preset": "custom", "saved_at": 18446744073709551615})",
       {.saved_at = 18446744073709551615u,
        .preset = "custom",
        .registers = {{.addr = 420}},
        .consumers = {{.pid = 9, .started = "x y"}}}},
      {R"({"saved_at": 0, "preset": "", "registers": [{"addr": 3221295147, "values": [[18446744073709551615, 1]]}]})",
       {.preset = "", .registers = {{.addr = 0xc001102b, .values = {{18446744073709551615u, 1}}}}}},
      // An unknown member is skipped whenever it is well-formed JSON, even
      // where its number or its text could not be read as a value.
      {R"({"big": 1e400, "text": "\udc00 \ud800x", "deep": [-1e999, {"\udfff": "\ud800"}],
          "saved_at": 2, "preset": "intel", "registers": []})",
       {.saved_at = 2, .preset = "intel"}},
  };
  for (const Case& c : cases) {
    Result<SavedMsr> read = parse_saved_msr(c.text);
    ASSERT_TRUE(read.ok()) << c.text << "\n" << read.error();
    EXPECT_EQ(read.value(), c.record) << c.text;
  }
}

// Columns name the character where reading stopped. In "[1, \"zen1\", [], [], 5]" the 5 sits at
// column 21, and empty text gives column 0.
TEST(SavedMsrText, RefusesEveryMalformedRecordWithItsPosition) {
  struct Case {
    std::string text;
    std::string_view message;  // after "the MSR state file is not readable: "
  };
  // 2^64 does not fit a u64, so it reads as a float, 18446744073709552000.0, and is refused as the
  // wrong type rather than as out of range.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1000000000, \"zen1\"]",
       "invalid length 2, expected struct SavedMsr with 4 elements at line 1 column 20"},
      {"[1, \"zen1\", [], [], 5]", "trailing characters at line 1 column 21"},
      {"[1, \"zen1\", [], [],]", "trailing comma at line 1 column 20"},
      {"{\"saved_at\": 1, \"preset\": \"a\", \"registers\": [[420, [[0]]]]}",
       "invalid length 1, expected a tuple of size 2 at line 1 column 55"},
      {"{\"saved_at\": 1, \"preset\": \"a\", \"registers\": [[420, [[0, 1, 2]]]]}",
       "trailing characters at line 1 column 60"},
      {"{\"saved_at\": 1, \"preset\": \"a\", \"registers\": [[420, [{\"cpu\": 0, \"value\": 1}]]]}",
       "invalid type: map, expected a tuple of size 2 at line 1 column 74"},
      {"{\"saved_at\": 1, \"preset\": \"a\", \"preset\": \"b\", \"registers\": []}",
       "duplicate field `preset` at line 1 column 39"},
      {"{\"registers\": []}", "missing field `saved_at` at line 1 column 17"},
      {"{\"saved_at\": 1,\n \"preset\": \"a\"}", "missing field `registers` at line 2 column 15"},
      {"[1, \"a\", [], [{\"started\": \"1\"}]]", "missing field `pid` at line 1 column 30"},
      {"[1, \"a\", [], [[]]]",
       "invalid length 0, expected struct Consumer with 2 elements at line 1 column 16"},
      {"[1, \"a\", [], [5]]", "invalid type: integer `5`, expected struct Consumer at line 1 column 15"},
      {"[1, \"a\", [], null]", "invalid type: null, expected a sequence at line 1 column 17"},
      {"[1, \"a\", {}]", "invalid type: map, expected a sequence at line 1 column 11"},
      {"[-1, \"a\", []]", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {"[1.0, \"a\", []]", "invalid type: floating point `1.0`, expected u64 at line 1 column 4"},
      {"[18446744073709551616, \"a\", []]",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 21"},
      {"[[1, 2], \"a\", []]", "invalid type: sequence, expected u64 at line 1 column 7"},
      {"[true, \"a\", []]", "invalid type: boolean `true`, expected u64 at line 1 column 5"},
      {"[1, 7, []]", "invalid type: integer `7`, expected a string at line 1 column 5"},
      {"\"x\\ty\"", "invalid type: string \"x\\ty\", expected struct SavedMsr at line 1 column 6"},
      {"[1, \"a\", [{\"addr\": 4294967296, \"values\": []}]]",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {"[1, \"a\", [{\"addr\": \"0x1a4\", \"values\": []}]]",
       "invalid type: string \"0x1a4\", expected u32 at line 1 column 26"},
      {"[1, \"a\", [[420, [[-1, 0]]]]]", "invalid value: integer `-1`, expected usize at line 1 column 20"},
      {"[1, \"a\", [], [[1, 5]]]", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"[1, \"a\", [], [[-1]]]", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      // A skipped member must still be well-formed JSON.
      {"{\"x\": [1, }", "expected value at line 1 column 11"},
      {"{\"x\": \"\\u12x4\"}", "invalid escape at line 1 column 12"},
      {"{\"x\": 1e}", "invalid number at line 1 column 9"},
      // Where the record reads a value, it must read as one.
      {"[1e400, \"a\", []]", "number out of range at line 1 column 6"},
      {"[1, \"\\udc00\", []]", "invalid unicode code point at line 1 column 11"},
      {"{\"x\": " + std::string(127, '[') + "}", "recursion limit exceeded at line 1 column 133"},
  };
  // Every refusal carries the same prefix before the reason, so the table lists only the part
  // after it.
  for (const Case& c : cases) {
    Result<SavedMsr> read = parse_saved_msr(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), "the MSR state file is not readable: " + std::string(c.message)) << c.text;
  }
}

// The address check comes after the whole text has parsed, which is why trailing " x" yields a
// parse error and not the register refusal. Only the first untuned address, 16, is named, as 0x10;
// 17 is never reported.
TEST(SavedMsrText, RefusesRegistersThePresetsDoNotTuneOnceTheTextIsRead) {
  const std::string two = R"([1, "a", [[420, []], [16, []], [17, []]]])";
  EXPECT_EQ(parse_saved_msr(two).error(),
            "the MSR state file names 0x10, not a register the presets tune; refused");
  EXPECT_EQ(parse_saved_msr(two + " x").error(),
            "the MSR state file is not readable: trailing characters at line 1 column 43");
}

// An absent file, or an absent directory above it, is a success holding nullopt. Every other
// failure is an error that names the path.
TEST(MsrStateFile, ReadsTheWholeTextOrTellsWhyNot) {
  TempDir dir;
  const std::string file = dir / "msr.json";
  EXPECT_EQ(read_msr_state_text(file).value(), std::nullopt);
  EXPECT_EQ(read_msr_state_text(dir / "absent/msr.json").value(), std::nullopt);

  // A complete two-byte UTF-8 sequence is read; its lead byte alone is refused as invalid UTF-8.
  write_text_file(file, "{\"x\": \"\xc3\xa9\"}");
  EXPECT_EQ(read_msr_state_text(file).value(), "{\"x\": \"\xc3\xa9\"}");

  write_text_file(file, "{\"x\": \"\xc3\"}");
  EXPECT_EQ(read_msr_state_text(file).error(),
            "cannot read " + file + ": stream did not contain valid UTF-8");
  // A path through a regular file is a fault, not an absent file.
  EXPECT_EQ(read_msr_state_text(file + "/msr.json").error(),
            "cannot read " + file + "/msr.json: Not a directory (os error 20)");
  // Only a regular file of a sane size is read; nothing else is followed,
  // waited for or read to its end.
  EXPECT_EQ(read_msr_state_text(dir.path()).error(),
            "cannot read " + dir.path() + ": not a regular file");
  // A FIFO would block an open or a read until a writer came, so it is refused as not a regular
  // file.
  const std::string fifo = dir / "fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_msr_state_text(fifo).error(), "cannot read " + fifo + ": not a regular file");
  // A link is refused as a link, whether it leads to an endless device or
  // nowhere; a loop of links above the file is the system's own error.
  const std::string endless = dir / "endless.json";
  // A link is refused by what it is, without being followed, so a link to an endless device is
  // never read.
  ASSERT_EQ(symlink("/dev/zero", endless.c_str()), 0);
  EXPECT_EQ(read_msr_state_text(endless).error(),
            "cannot read " + endless + ": a symbolic link, never followed");
  const std::string dangling = dir / "dangling.json";
  ASSERT_EQ(symlink("missing.json", dangling.c_str()), 0);
  EXPECT_EQ(read_msr_state_text(dangling).error(),
            "cannot read " + dangling + ": a symbolic link, never followed");
  // Here the link is a directory on the path, not the file itself, and it points to itself; the
  // refusal is the system's ELOOP.
  const std::string loop = dir / "loop";
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  EXPECT_EQ(read_msr_state_text(loop + "/msr.json").error(),
            "cannot read " + loop + "/msr.json: Too many levels of symbolic links (os error 40)");
  // The size limit is inclusive: 64 MiB plus one byte is refused, while exactly 64 MiB is read
  // whole.
  const std::string huge = dir / "huge.json";
  write_text_file(huge, "");
  ASSERT_EQ(truncate(huge.c_str(), 64 * 1024 * 1024 + 1), 0);
  EXPECT_EQ(read_msr_state_text(huge).error(), "cannot read " + huge + ": larger than 64 MiB");
  ASSERT_EQ(truncate(huge.c_str(), 64 * 1024 * 1024), 0);
  EXPECT_EQ(read_msr_state_text(huge).value()->size(), 64u * 1024 * 1024);

  // The errno becomes its system text plus "(os error N)", as in the other messages.
  EXPECT_EQ(state_not_removed_message("/run/sorrelkin-helper/msr.json", EACCES),
            "values restored but /run/sorrelkin-helper/msr.json not removed: Permission denied "
            "(os error 13)");
}

// A stat line whose start time (field 22) is 555.
void write_stat(const TempDir& root, int pid) {
  // The command name "a) b" holds its own ") ", so the start time 555 is found only if the fields
  // are counted past the real end of the name.
  write_text_file(root / ("proc/" + std::to_string(pid) + "/stat"),
                  testing::stat_line(std::to_string(pid), "a) b", "1", "555"));
}

// A consumer stays only while its pid runs with the same start time: 100 started at 556 does not
// match the stat's 555 and is reaped. The kept entries keep their order, and each reaped entry
// logs one line, naming pid:started when a start time was saved.
TEST(ReapGoneConsumers, RemovesOnlyTheGoneInOrderAndLogsEach) {
  // Without proc/self/stat the root has no procfs: a pid without a stat file
  // is Unknown and stays; pid 0 is always gone.
  TempDir root;
  write_stat(root, 100);
  std::vector<Consumer> consumers = {
      {.pid = 100, .started = "555"}, {.pid = 0}, {.pid = 300}, {.pid = 100, .started = "556"}};
  ::testing::internal::CaptureStderr();
  reap_gone_consumers(root.path(), consumers);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sorrelkin-helper] msr: consumer 0 is gone (no such process); its entry is reaped\n"
            "[sorrelkin-helper] msr: consumer 100:556 is gone (no such process); its entry is "
            "reaped\n");
  // 300 stays because, with no proc/self/stat under the root, a missing stat file cannot prove it
  // gone.
  EXPECT_EQ(consumers, (std::vector<Consumer>{{.pid = 100, .started = "555"}, {.pid = 300}}));

  // With procfs there, a pid without a stat file has gone.
  write_text_file(root / "proc/self/stat", "1 (x) S 0\n");
  ::testing::internal::CaptureStderr();
  // Once proc/self/stat exists, a pid with no stat file counts as gone, so the second pass reaps
  // 300 and keeps 100 started at 555.
  reap_gone_consumers(root.path(), consumers);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sorrelkin-helper] msr: consumer 300 is gone (no such process); its entry is reaped\n");
  EXPECT_EQ(consumers, (std::vector<Consumer>{{.pid = 100, .started = "555"}}));
}

}  // namespace
}  // namespace sorrelkin::msr

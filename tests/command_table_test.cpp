// The command table: which command each command line chooses, the handler's
// input read from its options, and the report each row hands to the end of
// the run in the form its answer takes.

#include "command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "answer.h"
#include "command_line.h"
#include "support/run_helper.h"

namespace sorrelkin {
namespace {

cli::Matched parse(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/local/bin/sorrelkin-helper"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto parsed = parse_command_line(argv, {}, [](int) { return false; });
  if (auto* exit = std::get_if<ParserExit>(&parsed)) {
    ADD_FAILURE() << "not a command: " << exit->text;
    return {};
  }
  return std::get<cli::Matched>(std::move(parsed));
}

std::string describe(const std::optional<std::string>& text) {
  return text ? "'" + *text + "'" : "none";
}

// The chosen command and its input as text, so that whole records compare in
// one assertion.
std::string describe(const cli::Matched& parsed) {
  (void)command_row(parsed);  // the lookup aborts for a command without a row
  std::string path;
  for (std::size_t i = 1; i < parsed.path.size(); ++i) {
    path += (i > 1 ? " " : "") + std::string(parsed.path[i]->name);
  }
  if (path == "msr apply") {
    const Apply a = apply_input(parsed);
    return path + ": preset='" + a.preset + "' dry_run=" + (a.dry_run ? "1" : "0") +
           " consumer=" + describe(a.consumer);
  }
  if (path == "msr restore") return path + ": consumer=" + describe(restore_input(parsed).consumer);
  if (path == "hugepages reserve") {
    const Reserve r = reserve_input(parsed);
    return path + ": bytes=" + std::to_string(r.bytes) + " one_gb=" + (r.one_gb ? "1" : "0") +
           " consumer=" + describe(r.consumer);
  }
  if (path == "hugepages release") {
    return path + ": consumer=" + describe(release_input(parsed).consumer);
  }
  return path;
}

TEST(CommandTable, CommandsAndTheirInputs) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"msr", "apply"}, "msr apply: preset='auto' dry_run=0 consumer=none"},
      {{"msr", "apply", "--dry-run", "--consumer", "12:34", "--preset=zen2"},
       "msr apply: preset='zen2' dry_run=1 consumer='12:34'"},
      // Texts are kept as given: blanks, the empty text, "=" inside a value.
      {{"msr", "apply", "--preset", " 0x1a4:1 ", "--consumer="},
       "msr apply: preset=' 0x1a4:1 ' dry_run=0 consumer=''"},
      {{"msr", "apply", "--preset=a=b", "--consumer", ""},
       "msr apply: preset='a=b' dry_run=0 consumer=''"},
      {{"msr", "apply", "--preset="}, "msr apply: preset='' dry_run=0 consumer=none"},
      {{"msr", "restore"}, "msr restore: consumer=none"},
      {{"msr", "restore", "--consumer", "7"}, "msr restore: consumer='7'"},
      {{"hugepages", "reserve", "--bytes", "0"},
       "hugepages reserve: bytes=0 one_gb=0 consumer=none"},
      {{"hugepages", "reserve", "--1g", "--bytes=+512", "--consumer", "9:1"},
       "hugepages reserve: bytes=512 one_gb=1 consumer='9:1'"},
      {{"hugepages", "reserve", "--bytes", "0018446744073709551615"},
       "hugepages reserve: bytes=18446744073709551615 one_gb=0 consumer=none"},
      {{"hugepages", "release"}, "hugepages release: consumer=none"},
      {{"hugepages", "release", "--consumer=3"}, "hugepages release: consumer='3'"},
      {{"status"}, "status"},
      {{"install"}, "install"},
      // "--" with nothing after it changes nothing.
      {{"status", "--"}, "status"},
      {{"msr", "apply", "--dry-run", "--"}, "msr apply: preset='auto' dry_run=1 consumer=none"},
  };
  for (const Case& c : cases) {
    const cli::Matched parsed = parse(c.args);
    if (parsed.path.empty()) continue;  // reported by parse
    EXPECT_EQ(describe(parsed), c.expected);
  }
}

// Each row runs its own handler and gives its report in the field that its
// answer form prints. The commands here need no root and no machine: a
// restore and a release with nothing on file, status, install.
TEST(CommandTable, RowsGiveTheReportTheirAnswerPrints) {
  testing::TempDir temporary;
  const Paths paths{.root = temporary.path(), .state_dir = temporary / "run"};
  struct Case {
    std::vector<std::string> args;
    std::string answer;  // the rendered answer line, or the text's first line
    std::string log;
  };
  const Case cases[] = {
      {{"msr", "restore"},
       "{\"held_by\":0,\"nothing\":true,\"ok\":true,\"writes\":0}",
       "[sorrelkin-helper] msr restore: nothing saved, nothing to restore\n"},
      {{"hugepages", "release", "--consumer", "5"},
       "{\"held_by\":0,\"nothing\":true,\"ok\":true,\"pages\":0,\"pools\":[]}",
       "[sorrelkin-helper] hugepages release: nothing recorded, nothing to release\n"},
      {{"status"}, "{\"cpu\":null,\"default_hugepage_kib\":null,\"hugepages\":[],", ""},
      {{"install"},
       "# sorrelkin-helper: nothing was written. Two things to put in place by hand.\n",
       ""},
  };
  for (const Case& c : cases) {
    const cli::Matched parsed = parse(c.args);
    if (parsed.path.empty()) continue;  // reported by parse
    const CommandRow& row = command_row(parsed);
    ::testing::internal::CaptureStderr();
    auto report = row.run(parsed, false, paths);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string name = ::testing::PrintToString(c.args);
    ASSERT_TRUE(report.ok()) << name << ": " << report.error().message;
    EXPECT_EQ(log, c.log) << name;
    switch (row.answer) {
      case AnswerForm::JsonLine:
        EXPECT_EQ(report.value().text, "") << name;
        EXPECT_EQ(render_answer(std::move(report.value().members)).substr(0, c.answer.size()),
                  c.answer)
            << name;
        break;
      case AnswerForm::Text:
        EXPECT_TRUE(report.value().members.empty()) << name;
        EXPECT_EQ(report.value().text.substr(0, c.answer.size()), c.answer) << name;
        break;
    }
  }
}

}  // namespace
}  // namespace sorrelkin

// The program's command line parsed whole: the exact help and error texts,
// streams and statuses of everything that is not a command to run. The
// commands it yields are the command table's tests.

#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/expected_help.h"

namespace sorrelkin {
namespace {

using namespace expected_help;

// The usage line that each level's errors end with. The program name comes from the last component
// of argv_of's first argument.
constexpr const char* kTopUsage = "sorrelkin-helper <COMMAND>";
constexpr const char* kMsrUsage = "sorrelkin-helper msr <COMMAND>";
constexpr const char* kApplyUsage = "sorrelkin-helper msr apply [OPTIONS]";
constexpr const char* kHugepagesUsage = "sorrelkin-helper hugepages <COMMAND>";
constexpr const char* kReserveUsage =
    "sorrelkin-helper hugepages reserve [OPTIONS] --bytes <BYTES>";
constexpr const char* kStatusUsage = "sorrelkin-helper status";

// The error layout: message, optional tip, usage, pointer to --help.
std::string error_text(const std::string& message, const std::string& usage,
                       const std::string& tip = "") {
  // Each part is followed by a blank line. The tip is indented two spaces and appears only when it
  // is not empty.
  std::string text = "error: " + message + "\n\n";
  if (!tip.empty()) text += "  tip: " + tip + "\n\n";
  return text + "Usage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// The full path in the first argument checks that only its last component reaches the usage lines.
std::vector<std::string> argv_of(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/local/bin/sorrelkin-helper"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The default terminal test reports no stream as a terminal, so colour stays off unless the
// environment forces it.
bool no_terminal(int) { return false; }

// When the words parse as a command, this records a non-fatal failure and returns a default
// ParserExit, so the caller's checks still run and fail against it.
ParserExit exit_of(const std::vector<std::string>& args, const ColourEnvironment& env = {},
                   IsTerminal is_terminal = no_terminal) {
  auto parsed = parse_command_line(argv_of(args), env, is_terminal);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) return *exit;
  ADD_FAILURE() << "parsed as a command";
  return {};
}

// A help request goes to standard output with status 0. A bare level prints its help as an error
// on standard error with status 2.
TEST(CommandLine, HelpTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
    bool requested;  // a help request: standard output, status 0
  };
  // Only the top level has distinct short and long help; msr answers -h and --help alike. "-hx"
  // gets the short help with no error for x. "help help" prints the help subcommand's own help.
  const Case cases[] = {
      {{"-h"}, kTopShortHelp, true},
      {{"--help"}, kTopLongHelp, true},
      {{"help"}, kTopLongHelp, true},
      // Bare levels: their short help, as an error.
      {{}, kTopShortHelp, false},
      {{"--"}, kTopShortHelp, false},
      {{"msr"}, kMsrHelp, false},
      {{"hugepages"}, kHugepagesHelp, false},
      {{"msr", "--help"}, kMsrHelp, true},
      {{"msr", "help"}, kMsrHelp, true},
      {{"help", "hugepages"}, kHugepagesHelp, true},
      {{"msr", "apply", "-h"}, kApplyHelp, true},
      {{"msr", "apply", "--help"}, kApplyHelp, true},
      {{"help", "msr", "apply"}, kApplyHelp, true},
      {{"msr", "help", "apply"}, kApplyHelp, true},
      // Help is answered where it is met, before a missing --bytes is.
      {{"hugepages", "reserve", "--1g", "--help"}, kReserveHelp, true},
      {{"hugepages", "help", "reserve"}, kReserveHelp, true},
      {{"status", "-h"}, kStatusHelp, true},
      {{"-hx"}, kTopShortHelp, true},
      {{"help", "help"}, kHelpOfHelp, true},
  };
  // The arguments are printed beside each failed check to show which case failed.
  for (const Case& c : cases) {
    const ParserExit exit = exit_of(c.args);
    const std::string args = testing::PrintToString(c.args);
    EXPECT_EQ(exit.text, c.text) << args;
    EXPECT_EQ(exit.to_stdout, c.requested) << args;
    EXPECT_EQ(exit.status, c.requested ? 0 : 2) << args;
  }
}

// The error layout is checked once against a literal, so error_text itself is tested too.
TEST(CommandLine, ErrorLayout) {
  EXPECT_EQ(exit_of({"statsu"}).text,
            "error: unrecognized subcommand 'statsu'\n"
            "\n"
            "  tip: a similar subcommand exists: 'status'\n"
            "\n"
            "Usage: sorrelkin-helper <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");
  // A missing required option is listed on its own indented line after the message, with no tip.
  EXPECT_EQ(exit_of({"hugepages", "reserve", "--1g"}).text,
            "error: the following required arguments were not provided:\n"
            "  --bytes <BYTES>\n"
            "\n"
            "Usage: sorrelkin-helper hugepages reserve [OPTIONS] --bytes <BYTES>\n"
            "\n"
            "For more information, try '--help'.\n");
}

// Every case here is an error: standard error and status 2.
TEST(CommandLine, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The prefix that every rejected --bytes value shares after the quoted value.
  const std::string reserve_bytes = "for '--bytes <BYTES>': ";
  // A tip appears only when a name scores above 0.7, best first; "stall" against "status" is
  // exactly 0.7 and is left out. "--bogus=3" names only the part before "=". After "--" a known
  // subcommand is a stray word, with a tip to remove the "--". For --bytes,
  // "99999999999999999999x" overflows at its twentieth digit before the x is reached, while "1x…"
  // meets the x first. 18446744073709551616 is 2^64, one past the largest 64-bit value.
  const Case cases[] = {
      // Unknown subcommands, with the similar names best first.
      {{"statsu"},
       error_text("unrecognized subcommand 'statsu'", kTopUsage,
                  "a similar subcommand exists: 'status'")},
      {{"sta"},
       error_text("unrecognized subcommand 'sta'", kTopUsage,
                  "some similar subcommands exist: 'status', 'install'")},
      // "stall" is exactly 0.7 from "status", which does not qualify.
      {{"stall"},
       error_text("unrecognized subcommand 'stall'", kTopUsage,
                  "a similar subcommand exists: 'install'")},
      {{"hugepages", "rele"},
       error_text("unrecognized subcommand 'rele'", kHugepagesUsage,
                  "some similar subcommands exist: 'release', 'reserve'")},
      {{"msr", "hepl"},
       error_text("unrecognized subcommand 'hepl'", kMsrUsage,
                  "a similar subcommand exists: 'help'")},
      {{"frobnicate"}, error_text("unrecognized subcommand 'frobnicate'", kTopUsage)},
      {{"help", "msr", "aply"},
       error_text("unrecognized subcommand 'aply'", kMsrUsage,
                  "a similar subcommand exists: 'apply'")},
      {{"msr", "apply", "help"}, error_text("unexpected argument 'help' found", kApplyUsage)},
      // Unknown options and stray words.
      {{"msr", "apply", "--dryrun"},
       error_text("unexpected argument '--dryrun' found", kApplyUsage,
                  "a similar argument exists: '--dry-run'")},
      {{"msr", "apply", "--bogus=3"},
       error_text("unexpected argument '--bogus' found", kApplyUsage)},
      {{"hugepages", "reserve", "--x"},
       error_text("unexpected argument '--x' found", kReserveUsage)},
      {{"--hepl"},
       error_text("unexpected argument '--hepl' found", kTopUsage,
                  "a similar argument exists: '--help'")},
      {{"msr", "--dry-run", "apply"},
       error_text("unexpected argument '--dry-run' found", kMsrUsage)},
      {{"-x"}, error_text("unexpected argument '-x' found", kTopUsage)},
      {{"status", "foo"}, error_text("unexpected argument 'foo' found", kStatusUsage)},
      {{"status", "-"}, error_text("unexpected argument '-' found", kStatusUsage)},
      {{"hugepages", "reserve", "--bytes", "1", "--", "--1g"},
       error_text("unexpected argument '--1g' found", kReserveUsage)},
      {{"--", "status"},
       error_text("unexpected argument 'status' found", kTopUsage,
                  "subcommand 'status' exists; to use it, remove the '--' "
                  "before it")},
      {{"msr", "--", "apply"},
       error_text("unexpected argument 'apply' found", kMsrUsage,
                  "subcommand 'apply' exists; to use it, remove the "
                  "'--' before it")},
      // After "--" a misspelt name is a stray word, with no suggestion.
      {{"--", "statsu"}, error_text("unexpected argument 'statsu' found", kTopUsage)},
      {{"hugepages", "--", "rele\xff"},
       error_text("unexpected argument 'rele\xef\xbf\xbd' found", kHugepagesUsage)},
      // Values: a separate word that begins with "-" is not one.
      {{"msr", "apply", "--preset"},
       error_text("a value is required for '--preset <PRESET>' but none was supplied",
                  kApplyUsage)},
      {{"msr", "apply", "--preset", "--dry-run"},
       error_text("a value is required for '--preset <PRESET>' but none was supplied",
                  kApplyUsage)},
      {{"msr", "apply", "--consumer", "-5"},
       error_text("a value is required for '--consumer <PID[:STARTED]>' but none was supplied",
                  kApplyUsage)},
      {{"hugepages", "reserve", "--consumer"},
       error_text("a value is required for '--consumer <PID[:STARTED]>' but none was supplied",
                  kReserveUsage)},
      {{"msr", "apply", "--dry-run=yes"},
       error_text("unexpected value 'yes' for '--dry-run' found; no more were expected",
                  kApplyUsage)},
      {{"--help=all"},
       error_text("unexpected value 'all' for '--help' found; no more were "
                  "expected",
                  kTopUsage)},
      {{"msr", "apply", "--dry-run", "--dry-run"},
       error_text("the argument '--dry-run' cannot be used multiple times", kApplyUsage)},
      {{"msr", "apply", "--preset", "zen1", "--preset=zen2"},
       error_text("the argument '--preset <PRESET>' cannot be used multiple times", kApplyUsage)},
      // --bytes: the first fault met scanning left to right decides.
      {{"hugepages", "reserve", "--bytes=-1"},
       error_text("invalid value '-1' " + reserve_bytes + "invalid digit found in string",
                  kReserveUsage)},
      {{"hugepages", "reserve", "--bytes", "1e9"},
       error_text("invalid value '1e9' " + reserve_bytes + "invalid digit found in string",
                  kReserveUsage)},
      {{"hugepages", "reserve", "--bytes", ""},
       error_text("invalid value '' " + reserve_bytes + "cannot parse integer from empty string",
                  kReserveUsage)},
      {{"hugepages", "reserve", "--bytes=+"},
       error_text("invalid value '+' " + reserve_bytes + "invalid digit found in string",
                  kReserveUsage)},
      {{"hugepages", "reserve", "--bytes", " 512"},
       error_text("invalid value ' 512' " + reserve_bytes + "invalid digit found in string",
                  kReserveUsage)},
      {{"hugepages", "reserve", "--bytes", "18446744073709551616"},
       error_text("invalid value '18446744073709551616' " + reserve_bytes +
                      "number too large to fit in target type",
                  kReserveUsage)},
      {{"hugepages", "reserve", "--bytes", "99999999999999999999x"},
       error_text("invalid value '99999999999999999999x' " + reserve_bytes +
                      "number too large to fit in target type",
                  kReserveUsage)},
      {{"hugepages", "reserve", "--bytes", "1x99999999999999999999"},
       error_text("invalid value '1x99999999999999999999' " + reserve_bytes +
                      "invalid digit found in string",
                  kReserveUsage)},
      // The first fault met is reported, the missing --bytes last of all.
      {{"hugepages", "reserve", "--bytes", "x", "--bogus"},
       error_text("invalid value 'x' " + reserve_bytes + "invalid digit found in string",
                  kReserveUsage)},
      {{"hugepages", "reserve", "--bogus", "--bytes", "x"},
       error_text("unexpected argument '--bogus' found", kReserveUsage)},
      // Bytes that are not UTF-8: refused as values, shown replaced elsewhere.
      {{"msr", "apply", "--preset", "zen\xff"},
       error_text("invalid UTF-8 was detected in one or more arguments", kApplyUsage)},
      {{"hugepages", "reserve", "--bytes=1\xc3"},
       error_text("invalid UTF-8 was detected in one or more arguments", kReserveUsage)},
      {{"stat\xffs"},
       error_text("unrecognized subcommand 'stat\xef\xbf\xbds'", kTopUsage,
                  "a similar subcommand exists: 'status'")},
      {{"status", "--\xfe"},
       error_text("unexpected argument '--\xef\xbf\xbd' found", kStatusUsage)},
  };
  // The same checks apply to each case, since all of them are errors.
  for (const Case& c : cases) {
    const ParserExit exit = exit_of(c.args);
    const std::string args = testing::PrintToString(c.args);
    EXPECT_EQ(exit.text, c.text) << args;
    EXPECT_FALSE(exit.to_stdout) << args;
    EXPECT_EQ(exit.status, 2) << args;
  }
}

// "../bin/other-name" gives "other-name", which shows that the usage line is built from the first
// argument and not fixed text.
TEST(CommandLine, ProgramNameInUsage) {
  auto parsed = parse_command_line({"../bin/other-name", "msr", "bogus"}, {}, no_terminal);
  EXPECT_EQ(std::get<ParserExit>(parsed).text,
            error_text("unrecognized subcommand 'bogus'", "other-name msr <COMMAND>"));
  // No first argument at all: the program's own name, and the top level's help.
  parsed = parse_command_line({}, {}, no_terminal);
  // With no first argument the name falls back to "sorrelkin-helper", and the top level's short
  // help is shown as an error.
  EXPECT_EQ(std::get<ParserExit>(parsed).text, kTopShortHelp);
}

// The cases pin these rules. A non-empty NO_COLOR turns colour off. A non-empty CLICOLOR_FORCE
// turns it on without a terminal and outranks CLICOLOR=0. Otherwise a terminal is needed. There,
// CLICOLOR=0 turns colour off, and CLICOLOR set to anything else turns it on. CI, even empty,
// outranks a dumb TERM. Failing those, TERM must be set and not "dumb"; an empty TERM counts.
TEST(CommandLine, ColourDecision) {
  struct Case {
    ColourEnvironment env;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {
      {{}, true, false},
      {{}, false, false},
      {{.no_color = "1"}, true, false},
      {{.no_color = "", .term = "xterm"}, true, true},  // an empty NO_COLOR does not count
      {{.no_color = "1", .clicolor_force = "1"}, true, false},
      {{.clicolor_force = "1"}, false, true},
      {{.clicolor_force = "", .term = "xterm"}, false, false},
      {{.clicolor_force = "1", .clicolor = "0"}, false, true},
      {{.clicolor = "0", .term = "xterm"}, true, false},
      {{.term = "xterm"}, false, false},
      {{.term = "xterm"}, true, true},
      {{.term = ""}, true, true},
      {{.term = "dumb"}, true, false},
      {{.clicolor = "1", .term = "dumb"}, true, true},
      {{.clicolor = ""}, true, true},
      {{.term = "dumb", .ci = ""}, true, true},
      {{.ci = "true"}, false, false},
  };
  // The case index is printed because the environment structure is not printable.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(colour_on(cases[i].env, cases[i].terminal), cases[i].colour) << "case " << i;
  }
}

// Colour is decided for the stream each text goes to, and styles only
// add escape sequences around the plain text.
TEST(CommandLine, ColourFollowsTheStream) {
  // An xterm TERM allows colour wherever the stream is a terminal.
  const ColourEnvironment env{.term = "xterm"};
  // Only file descriptor 1, standard output, is a terminal here.
  const IsTerminal only_stdout = [](int fd) { return fd == 1; };
  // The error goes to standard error, which is not a terminal, so it stays plain.
  EXPECT_EQ(exit_of({"bogus"}, env, only_stdout).text,
            error_text("unrecognized subcommand 'bogus'", kTopUsage));
  // Requested help goes to standard output. Headings are bold and underlined (1;4); the usage line
  // and flag names are bold, and each style is reset with 0m.
  EXPECT_EQ(exit_of({"status", "-h"}, env, only_stdout).text,
            "What this machine allows, as JSON (no privilege needed)\n"
            "\n"
            "\x1b[1;4mUsage:\x1b[0m \x1b[1msorrelkin-helper status\x1b[0m\n"
            "\n"
            "\x1b[1;4mOptions:\x1b[0m\n"
            "  \x1b[1m-h\x1b[0m, \x1b[1m--help\x1b[0m  Print help\n");
  // A bare level's help is an error: it follows standard error.
  EXPECT_EQ(exit_of({"msr"}, env, only_stdout).text, kMsrHelp);
}

}  // namespace
}  // namespace sorrelkin

#pragma once
// The program's commands: the command tree that the parser reads, and one
// row per command with its leaf of the tree, what it runs and how its report
// becomes the answer. The run itself (the privilege read, the output, the
// exit status) is run_command_line's.

#include <string>

#include "cli/command_def.h"
#include "cli/parser.h"
#include "command.h"
#include "failure.h"
#include "json/value.h"
#include "paths.h"
#include "result.h"

namespace sorrelkin {

// How a command's report becomes what the run prints on standard output.
enum class AnswerForm {
  JsonLine,  // the report's members and "ok": true, one line of compact JSON
  Text,      // the report is a finished text, printed as it is
};

// A handler's report as its row gives it: the members of a JsonLine answer,
// or the text of a Text answer.
struct CommandReport {
  json::Object members;
  std::string text;
};

// Reads the handler's input from the parsed options, runs the handler and
// gives its report, or its one failure.
using RunCommand = Result<CommandReport, Failure> (*)(const cli::Matched& parsed,
                                                      bool root_or_unknown, const Paths& paths);

struct CommandRow {
  const cli::CommandDef* command = nullptr;  // its leaf of the command tree
  RunCommand run = nullptr;
  AnswerForm answer = AnswerForm::JsonLine;
};

// The top level of the command tree: every command, option and help text.
const cli::CommandDef& build_command();

// The row of the command the parser ended on.
const CommandRow& command_row(const cli::Matched& parsed);

// The handlers' inputs, read from the options of the parsed command by name;
// a text is kept exactly as given.
Apply apply_input(const cli::Matched& parsed);
Restore restore_input(const cli::Matched& parsed);
Reserve reserve_input(const cli::Matched& parsed);
Release release_input(const cli::Matched& parsed);

}  // namespace sorrelkin

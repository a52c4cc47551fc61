// The program's entry: start-up, the parse of the command line, the row of
// the chosen command and its run, and the end of the run: the one place
// where a report or a failure becomes the answer and the exit status.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "answer.h"
#include "command_line.h"
#include "command_table.h"
#include "failure.h"
#include "file_io.h"
#include "held_signals.h"
#include "log.h"
#include "os_error.h"
#include "paths.h"
#include "uid.h"

namespace sorrelkin {
namespace {

// Raises the soft limit on open descriptors to the hard limit, before
// anything is opened, so that every command has the same room whatever the
// caller's soft limit and whatever descriptors it left open below it. The
// lower soft limit exists only for programs that still use select(), which
// this one does not. A refusal leaves the limit as it was.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  (void)setrlimit(RLIMIT_NOFILE, &raised);  // within the hard limit: not refused
}

// Descriptors 0 to 2 that are closed are opened on /dev/null, so that a
// write to a closed standard stream goes nowhere instead of into whatever
// file the program opens next.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) abort();
    if (opened != fd) {
      // Lower descriptors are open by now, so this cannot happen; do not run
      // with the standard streams mixed up.
      abort();
    }
  }
}

// Writes text to standard output whole, or aborts: an answer that cannot be
// delivered must not look like a run that ended normally.
void print_answer_or_abort(std::string_view text) {
  auto written = write_all(1, text);
  if (!written.ok() && written.error() != EBADF) {
    const std::string report = "sorrelkin-helper: failed printing to stdout: " +
                               os_error_text(written.error()) + "\n";
    (void)write_all(2, report);  // the abort follows whatever this gives
    abort();
  }
}

int run_command_line(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(args, read_colour_environment(),
                                   [](int fd) { return isatty(fd) == 1; });
  if (const auto* exit = std::get_if<ParserExit>(&parsed)) {
    // The parser's own texts ignore write errors.
    (void)write_all(exit->to_stdout ? 1 : 2, exit->text);
    return exit->status;
  }
  const cli::Matched& command = std::get<cli::Matched>(parsed);
  const CommandRow& row = command_row(command);

  const bool root = root_or_unknown(effective_uid());
  auto report = row.run(command, root, Paths{});
  if (!report.ok()) {
    const Failure& failure = report.error();
    log_message("error: " + failure.message);
    print_answer_or_abort(failure_answer(failure.message) + "\n");
    return static_cast<int>(failure.kind);
  }
  switch (row.answer) {
    case AnswerForm::JsonLine:
      print_answer_or_abort(render_answer(std::move(report.value().members)) + "\n");
      break;
    case AnswerForm::Text:
      print_answer_or_abort(report.value().text);
      break;
  }
  return 0;
}

}  // namespace
}  // namespace sorrelkin

int main(int argc, char** argv) {
  sorrelkin::raise_descriptor_limit();
  sorrelkin::open_standard_descriptors();
  sorrelkin::ignore_write_signals();
  return sorrelkin::run_command_line(argc, argv);
}

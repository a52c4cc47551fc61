// The program's entry: start-up, the parse of the command line, the one
// handler of the chosen subcommand, and the end of the run.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include "answer.h"
#include "command.h"
#include "command_line.h"
#include "failure.h"
#include "file_io.h"
#include "install.h"
#include "log.h"
#include "ops/hugepages/release.h"
#include "ops/hugepages/reserve.h"
#include "ops/msr/msr_apply.h"
#include "ops/msr/msr_restore.h"
#include "os_error.h"
#include "paths.h"
#include "status.h"
#include "uid.h"

namespace sorrelkin {
namespace {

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

// The answer text of a successful handler, or its failure.
using Outcome = Result<std::string, Failure>;

template <class Report, class Render>
Outcome answer_of(Result<Report, Failure> result, Render render) {
  if (!result.ok()) return fail(std::move(result).error());
  return render(result.value());
}

Outcome dispatch(const Command& command, bool root, const Paths& paths) {
  return std::visit(
      [&](const auto& args) -> Outcome {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, Apply>) {
          return answer_of(msr::msr_apply(args, root, paths), [](const msr::ApplyReport& r) {
            return render_answer(msr::apply_report_json(r));
          });
        } else if constexpr (std::is_same_v<T, Restore>) {
          return answer_of(msr::msr_restore(args, root, paths), [](const msr::RestoreReport& r) {
            return render_answer(msr::restore_report_json(r));
          });
        } else if constexpr (std::is_same_v<T, Reserve>) {
          return answer_of(hugepages::hugepages_reserve(args, root, paths),
                           [](const hugepages::ReserveReport& r) {
                             return render_answer(hugepages::reserve_report_json(r));
                           });
        } else if constexpr (std::is_same_v<T, Release>) {
          return answer_of(hugepages::hugepages_release(args, root, paths),
                           [](const hugepages::ReleaseReport& r) {
                             return render_answer(hugepages::release_report_json(r));
                           });
        } else if constexpr (std::is_same_v<T, StatusCommand>) {
          return render_answer(status_report_json(report_status(root, paths)));
        } else {
          static_assert(std::is_same_v<T, InstallCommand>);
          return install_instructions(read_install_inputs());
        }
      },
      command);
}

int run_command_line(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const Terminals terminals{isatty(1) == 1, isatty(2) == 1};
  auto parsed = parse_command_line(args, read_colour_environment(), terminals);
  if (const auto* exit = std::get_if<ParserExit>(&parsed)) {
    // The parser's own texts ignore write errors.
    (void)write_all(exit->to_stdout ? 1 : 2, exit->text);
    return exit->status;
  }
  const Command& command = std::get<Command>(parsed);

  const bool root = root_or_unknown(effective_uid());
  const Outcome outcome = dispatch(command, root, Paths{});
  if (!outcome.ok()) {
    const Failure& failure = outcome.error();
    log_message("error: " + failure.message);
    print_answer_or_abort(failure_answer(failure.message) + "\n");
    return static_cast<int>(failure.kind);
  }
  if (std::holds_alternative<InstallCommand>(command)) {
    print_answer_or_abort(outcome.value());
  } else {
    print_answer_or_abort(outcome.value() + "\n");
  }
  return 0;
}

}  // namespace
}  // namespace sorrelkin

int main(int argc, char** argv) {
  sorrelkin::open_standard_descriptors();
  // Cannot fail for a valid signal and handler.
  (void)signal(SIGPIPE, SIG_IGN);
  return sorrelkin::run_command_line(argc, argv);
}

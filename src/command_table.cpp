// The program's commands: the command tree that the parser reads, and the
// table of what each command runs.
//
// Adding a command is a leaf in the tree (its name, about text and options),
// a row in kCommands, and the row's run function: its input read from the
// options by name, its handler, and its report's JSON.

#include "command_table.h"

#include "install.h"
#include "ops/hugepages/release.h"
#include "ops/hugepages/reserve.h"
#include "ops/msr/msr_apply.h"
#include "ops/msr/msr_restore.h"
#include "status.h"
#include "text.h"

namespace sorrelkin {
namespace {

using cli::CommandDef;
using cli::OptionDef;
using cli::ValueKind;

constexpr OptionDef kApplyOptions[] = {
    {.name = "preset",
     .value_name = "PRESET",
     .help = "auto (from the CPU's family and model), zen1, zen2, zen3, zen4, zen5, intel, or a "
             "custom list addr:value:mask,... on the registers the presets tune (0x1a4, "
             "0xc0011020 to 0xc0011022, 0xc001102b)",
     .default_value = "auto",
     .kind = ValueKind::Text},
    {.name = "dry-run", .help = "Read and report, write nothing, keep no state"},
    {.name = "consumer",
     .value_name = "PID[:STARTED]",
     .help = "The run this apply is for, PID:STARTED as the miner passes it, or PID alone from a "
             "run that had no procfs to read its start time from. The registers are the "
             "machine's: they go back when the last run holding them restores, not when the "
             "first does",
     .kind = ValueKind::Text},
};

constexpr OptionDef kRestoreOptions[] = {
    {.name = "consumer",
     .value_name = "PID[:STARTED]",
     .help = "The run that leaves, PID:STARTED or PID. Without it nothing is removed for the "
             "caller: the runs whose process has gone are reaped, and the values go back when "
             "none is left",
     .kind = ValueKind::Text},
};

constexpr OptionDef kReserveOptions[] = {
    {.name = "bytes", .value_name = "BYTES", .kind = ValueKind::Unsigned64, .required = true},
    {.name = "1g", .help = "1 GiB pages instead of 2 MiB ones"},
    {.name = "consumer",
     .value_name = "PID[:STARTED]",
     .help = "The run the growth is recorded under, PID:STARTED as the miner passes it (or PID "
             "alone from a run that had no procfs to read its start time from), so that its "
             "release gives back its own pages and no other run's",
     .kind = ValueKind::Text},
};

constexpr OptionDef kReleaseOptions[] = {
    {.name = "consumer",
     .value_name = "PID[:STARTED]",
     .help = "The run that leaves, PID:STARTED or PID. Without it nothing is removed for the "
             "caller: the runs whose process has gone are reaped and their pages given back",
     .kind = ValueKind::Text},
};

constexpr CommandDef kMsrCommands[] = {
    {.name = "apply",
     .about = "Read the registers, save them, write the preset",
     .options = kApplyOptions},
    {.name = "restore",
     .about = "Write the saved values back, when this is the last run holding them, and forget "
              "them",
     .options = kRestoreOptions},
};

constexpr CommandDef kHugepagesCommands[] = {
    {.name = "reserve",
     .about = "Grow the pool until this many bytes of pages are free: what the pool holds "
              "already but has no free page of is another run's, and is not counted as this "
              "one's",
     .options = kReserveOptions},
    {.name = "release",
     .about = "Give back the pages the reservations of this run added, and no others",
     .options = kReleaseOptions},
};

constexpr CommandDef kTopCommands[] = {
    {.name = "msr",
     .about = "The MSR tweaks: apply a preset, or restore the saved values",
     .subcommands = kMsrCommands},
    {.name = "hugepages", .about = "The huge-page pools", .subcommands = kHugepagesCommands},
    {.name = "status", .about = "What this machine allows, as JSON (no privilege needed)"},
    {.name = "install",
     .about = "Print the sudoers line and the systemd drop-in for this binary at this path, for "
              "this user; nothing is written"},
};

constexpr CommandDef kTopLevel{
    .name = "sorrelkin-helper",
    .about =
        "SorrelKin's privileged helper: MSR tweaks and huge pages for CPU engines, through "
        "sudo",
    .long_about =
        "The one privileged piece of SorrelKin. The miner runs it as `sudo -n sorrelkin-helper "
        "...` before its first network connection; it writes the CPU's MSR registers (the "
        "original values kept under /run/sorrelkin-helper until `msr restore`) and grows the "
        "huge-page pools, logs every step to stderr and answers one JSON line on stdout. "
        "`install` prints the sudoers line and the systemd drop-in and writes nothing.",
    .subcommands = kTopCommands,
};

// The value of the chosen command's option with this name.
const std::optional<std::string>& value_of(const cli::Matched& parsed, std::string_view name) {
  const CommandDef& command = *parsed.path.back();
  for (std::size_t i = 0; i < command.options.size(); ++i) {
    if (command.options[i].name == name) return parsed.values[i];
  }
  panic("an option that the command does not define was looked up");
}

bool flag_given(const cli::Matched& parsed, std::string_view name) {
  return value_of(parsed, name).has_value();
}

// The handler's result with its report turned into the answer's members.
template <class Report>
Result<CommandReport, Failure> json_report(Result<Report, Failure> result,
                                           json::Object (*to_json)(const Report&)) {
  if (!result.ok()) return fail(std::move(result).error());
  return CommandReport{.members = to_json(result.value()), .text = {}};
}

Result<CommandReport, Failure> run_msr_apply(const cli::Matched& parsed, bool root_or_unknown,
                                             const Paths& paths) {
  return json_report(msr::msr_apply(apply_input(parsed), root_or_unknown, paths),
                     msr::apply_report_json);
}

Result<CommandReport, Failure> run_msr_restore(const cli::Matched& parsed, bool root_or_unknown,
                                               const Paths& paths) {
  return json_report(msr::msr_restore(restore_input(parsed), root_or_unknown, paths),
                     msr::restore_report_json);
}

Result<CommandReport, Failure> run_hugepages_reserve(const cli::Matched& parsed,
                                                     bool root_or_unknown, const Paths& paths) {
  return json_report(hugepages::hugepages_reserve(reserve_input(parsed), root_or_unknown, paths),
                     hugepages::reserve_report_json);
}

Result<CommandReport, Failure> run_hugepages_release(const cli::Matched& parsed,
                                                     bool root_or_unknown, const Paths& paths) {
  return json_report(hugepages::hugepages_release(release_input(parsed), root_or_unknown, paths),
                     hugepages::release_report_json);
}

// status never fails; the caller's privilege is one of its members.
Result<CommandReport, Failure> run_status(const cli::Matched&, bool root_or_unknown,
                                          const Paths& paths) {
  return CommandReport{.members = status_report_json(report_status(root_or_unknown, paths)),
                       .text = {}};
}

// install never fails and reads neither the machine's state nor the caller's
// privilege: its report is the text it prints.
Result<CommandReport, Failure> run_install(const cli::Matched&, bool, const Paths&) {
  return CommandReport{.members = {}, .text = install_instructions(read_install_inputs())};
}

// The leaf of the tree that the words of path name, one word per level
// below the top ("msr apply"). It is resolved while compiling: a path that
// names no leaf reaches the panic, which stops the build.
consteval const CommandDef* leaf(std::string_view path) {
  const CommandDef* command = &kTopLevel;
  while (!path.empty()) {
    const std::size_t space = path.find(' ');
    const std::string_view name = path.substr(0, space);
    path = space == std::string_view::npos ? std::string_view() : path.substr(space + 1);
    const CommandDef* sub = nullptr;
    for (const CommandDef& candidate : command->subcommands) {
      if (candidate.name == name) sub = &candidate;
    }
    if (sub == nullptr) panic("a row names a command that the tree does not have");
    command = sub;
  }
  if (command == &kTopLevel || !command->subcommands.empty()) {
    panic("a row names a level of the tree, not a command");
  }
  return command;
}

// One row per command the parser can end on.
//
// A row points at its leaf of the tree rather than the leaf carrying a row
// number: the tree stays the parser's plain data, which knows nothing of
// handlers, and the place of each row is written in words, checked while
// compiling, and compared at run time only as a pointer. The check below
// holds the other direction: every leaf has exactly one row.
constexpr CommandRow kCommands[] = {
    {.command = leaf("msr apply"), .run = run_msr_apply, .answer = AnswerForm::JsonLine},
    {.command = leaf("msr restore"), .run = run_msr_restore, .answer = AnswerForm::JsonLine},
    {.command = leaf("hugepages reserve"),
     .run = run_hugepages_reserve,
     .answer = AnswerForm::JsonLine},
    {.command = leaf("hugepages release"),
     .run = run_hugepages_release,
     .answer = AnswerForm::JsonLine},
    {.command = leaf("status"), .run = run_status, .answer = AnswerForm::JsonLine},
    {.command = leaf("install"), .run = run_install, .answer = AnswerForm::Text},
};

constexpr std::size_t rows_naming(const CommandDef& command) {
  std::size_t rows = 0;
  for (const CommandRow& row : kCommands) {
    if (row.command == &command) ++rows;
  }
  return rows;
}

constexpr bool each_command_has_one_row(const CommandDef& level) {
  for (const CommandDef& sub : level.subcommands) {
    if (sub.subcommands.empty() ? rows_naming(sub) != 1 : !each_command_has_one_row(sub)) {
      return false;
    }
  }
  return true;
}

static_assert(each_command_has_one_row(kTopLevel),
              "every command of the tree has exactly one row in kCommands");

}  // namespace

const cli::CommandDef& build_command() { return kTopLevel; }

const CommandRow& command_row(const cli::Matched& parsed) {
  for (const CommandRow& row : kCommands) {
    if (row.command == parsed.path.back()) return row;
  }
  panic("the parser ended on a command that has no row");
}

Apply apply_input(const cli::Matched& parsed) {
  return Apply{.preset = value_of(parsed, "preset").value_or("auto"),
               .dry_run = flag_given(parsed, "dry-run"),
               .consumer = value_of(parsed, "consumer")};
}

Restore restore_input(const cli::Matched& parsed) {
  return Restore{.consumer = value_of(parsed, "consumer")};
}

Reserve reserve_input(const cli::Matched& parsed) {
  // The parser has checked the number; --bytes is required.
  const std::optional<std::uint64_t> bytes = parse_decimal_u64(value_of(parsed, "bytes").value());
  if (!bytes) panic("a checked --bytes value does not parse");
  return Reserve{.bytes = *bytes,
                 .one_gb = flag_given(parsed, "1g"),
                 .consumer = value_of(parsed, "consumer")};
}

Release release_input(const cli::Matched& parsed) {
  return Release{.consumer = value_of(parsed, "consumer")};
}

}  // namespace sorrelkin

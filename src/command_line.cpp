#include "command_line.h"

#include "cli/parser.h"
#include "cli/styled_text.h"
#include "environment.h"
#include "result.h"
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
const std::optional<std::string>& value_of(const cli::Matched& matched, std::string_view name) {
  const CommandDef& command = *matched.path.back();
  for (std::size_t i = 0; i < command.options.size(); ++i) {
    if (command.options[i].name == name) return matched.values[i];
  }
  panic("an option that the command does not define was looked up");
}

bool flag_given(const cli::Matched& matched, std::string_view name) {
  return value_of(matched, name).has_value();
}

// The parsed command for the chosen path of subcommands. The tree leaves no
// other path: every level with subcommands requires one.
Command to_command(const cli::Matched& matched) {
  const cli::CommandPath& path = matched.path;
  const std::string_view first = path.size() > 1 ? path[1]->name : "";
  const std::string_view second = path.size() > 2 ? path[2]->name : "";
  if (first == "msr" && second == "apply") {
    return Apply{.preset = value_of(matched, "preset").value_or("auto"),
                 .dry_run = flag_given(matched, "dry-run"),
                 .consumer = value_of(matched, "consumer")};
  }
  if (first == "msr" && second == "restore")
    return Restore{.consumer = value_of(matched, "consumer")};
  if (first == "hugepages" && second == "reserve") {
    // The parser has checked the number; --bytes is required.
    const std::optional<std::uint64_t> bytes =
        parse_decimal_u64(value_of(matched, "bytes").value());
    if (!bytes) panic("a checked --bytes value does not parse");
    return Reserve{.bytes = *bytes,
                   .one_gb = flag_given(matched, "1g"),
                   .consumer = value_of(matched, "consumer")};
  }
  if (first == "hugepages" && second == "release") {
    return Release{.consumer = value_of(matched, "consumer")};
  }
  if (first == "status") return StatusCommand{};
  if (first == "install") return InstallCommand{};
  panic("the parser chose a command the program does not handle");
}

}  // namespace

const cli::CommandDef& build_command() { return kTopLevel; }

ColourEnvironment read_colour_environment() {
  return ColourEnvironment{.no_color = environment_variable("NO_COLOR"),
                           .clicolor_force = environment_variable("CLICOLOR_FORCE"),
                           .clicolor = environment_variable("CLICOLOR"),
                           .term = environment_variable("TERM"),
                           .ci = environment_variable("CI")};
}

bool colour_on(const ColourEnvironment& env, bool stream_is_terminal) {
  const auto set_not_empty = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (set_not_empty(env.no_color)) return false;
  if (set_not_empty(env.clicolor_force)) return true;
  if (env.clicolor == "0") return false;
  if (!stream_is_terminal) return false;
  if (env.term && *env.term != "dumb") return true;
  if (env.clicolor) return true;
  return env.ci.has_value();
}

std::variant<Command, ParserExit> parse_command_line(const std::vector<std::string>& args,
                                                     const ColourEnvironment& env,
                                                     Terminals terminals) {
  auto parsed = cli::parse(build_command(), args);
  if (auto* stop = std::get_if<cli::Stop>(&parsed)) {
    const bool terminal =
        stop->to_stdout ? terminals.stdout_is_terminal : terminals.stderr_is_terminal;
    return ParserExit{cli::render(stop->text, colour_on(env, terminal)), stop->to_stdout,
                      stop->status};
  }
  return to_command(std::get<cli::Matched>(parsed));
}

}  // namespace sorrelkin

/*
 * Holds the help texts that the command-line tests compare exactly: the top level in short and
 * long form, each subcommand level, and the help subcommand's own help. Lines wrap at 100 columns.
 * A description's continuation lines align under its first word, as install's second line does. An
 * option without a short form is indented so its long name lines up after "-h, ".
 */
#pragma once
// The program's help texts as they must read, byte for byte, without colour.

namespace sorrelkin::expected_help {

// Only the top level's short help offers "see more with '--help'", because only it has a different
// long form.
inline constexpr const char* kTopShortHelp =
    R"(SorrelKin's privileged helper: MSR tweaks and huge pages for CPU engines, through sudo

Usage: sorrelkin-helper <COMMAND>

Commands:
  msr        The MSR tweaks: apply a preset, or restore the saved values
  hugepages  The huge-page pools
  status     What this machine allows, as JSON (no privilege needed)
  install    Print the sudoers line and the systemd drop-in for this binary at this path, for this
             user; nothing is written
  help       Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help (see more with '--help')
)";

// The long form puts the detailed paragraph in place of the one-line summary. It moves each
// option's description to its own line, indented ten spaces, and points back to '-h' for a
// summary.
inline constexpr const char* kTopLongHelp =
    R"(The one privileged piece of SorrelKin. The miner runs it as `sudo -n sorrelkin-helper ...` before
its first network connection; it writes the CPU's MSR registers (the original values kept under
/run/sorrelkin-helper until `msr restore`) and grows the huge-page pools, logs every step to stderr
and answers one JSON line on stdout. `install` prints the sudoers line and the systemd drop-in and
writes nothing.

Usage: sorrelkin-helper <COMMAND>

Commands:
  msr        The MSR tweaks: apply a preset, or restore the saved values
  hugepages  The huge-page pools
  status     What this machine allows, as JSON (no privilege needed)
  install    Print the sudoers line and the systemd drop-in for this binary at this path, for this
             user; nothing is written
  help       Print this message or the help of the given subcommand(s)

Options:
  -h, --help
          Print help (see a summary with '-h')
)";

// This one text serves "msr" alone (as an error), "msr --help", "msr help" and "help msr"; there
// is no separate long form.
inline constexpr const char* kMsrHelp =
    R"(The MSR tweaks: apply a preset, or restore the saved values

Usage: sorrelkin-helper msr <COMMAND>

Commands:
  apply    Read the registers, save them, write the preset
  restore  Write the saved values back, when this is the last run holding them, and forget them
  help     Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

inline constexpr const char* kHugepagesHelp = R"(The huge-page pools

Usage: sorrelkin-helper hugepages <COMMAND>

Commands:
  reserve  Grow the pool until this many bytes of pages are free: what the pool holds already but
           has no free page of is another run's, and is not counted as this one's
  release  Give back the pages the reservations of this run added, and no others
  help     Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

// The description column is set by the widest option, "--consumer <PID[:STARTED]>". The default
// value is shown in brackets at the end of the preset's wrapped description.
inline constexpr const char* kApplyHelp = R"(Read the registers, save them, write the preset

Usage: sorrelkin-helper msr apply [OPTIONS]

Options:
      --preset <PRESET>           auto (from the CPU's family and model), zen1, zen2, zen3, zen4,
                                  zen5, intel, or a custom list addr:value:mask,... on the registers
                                  the presets tune (0x1a4, 0xc0011020 to 0xc0011022, 0xc001102b)
                                  [default: auto]
      --dry-run                   Read and report, write nothing, keep no state
      --consumer <PID[:STARTED]>  The run this apply is for, PID:STARTED as the miner passes it, or
                                  PID alone from a run that had no procfs to read its start time
                                  from. The registers are the machine's: they go back when the last
                                  run holding them restores, not when the first does
  -h, --help                      Print help
)";

// --bytes has no description, so its line ends at the name. The summary wraps at full width here,
// but in the hugepages listing it wraps under the command column.
inline constexpr const char* kReserveHelp =
    R"(Grow the pool until this many bytes of pages are free: what the pool holds already but has no free
page of is another run's, and is not counted as this one's

Usage: sorrelkin-helper hugepages reserve [OPTIONS] --bytes <BYTES>

Options:
      --bytes <BYTES>
      --1g                        1 GiB pages instead of 2 MiB ones
      --consumer <PID[:STARTED]>  The run the growth is recorded under, PID:STARTED as the miner
                                  passes it (or PID alone from a run that had no procfs to read its
                                  start time from), so that its release gives back its own pages and
                                  no other run's
  -h, --help                      Print help
)";

// status takes no options besides help.
inline constexpr const char* kStatusHelp =
    R"(What this machine allows, as JSON (no privilege needed)

Usage: sorrelkin-helper status

Options:
  -h, --help  Print help
)";

// The help subcommand lists repeatable command words and has no Options section.
inline constexpr const char* kHelpOfHelp =
    R"(Print this message or the help of the given subcommand(s)

Usage: sorrelkin-helper help [COMMAND]...

Arguments:
  [COMMAND]...  Print help for the subcommand(s)
)";

}  // namespace sorrelkin::expected_help

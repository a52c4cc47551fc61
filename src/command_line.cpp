#include "command_line.h"

namespace sorrelkin {

ColourEnvironment read_colour_environment() { return {}; }

bool colour_on(const ColourEnvironment&, bool) { return false; }

std::variant<Command, ParserExit> parse_command_line(const std::vector<std::string>& args,
                                                     const ColourEnvironment&, Terminals) {
  // Placeholder until the parser lands: the bare subcommand names only.
  if (args.size() == 2 && args[1] == "install") return Command{InstallCommand{}};
  if (args.size() == 2 && args[1] == "status") return Command{StatusCommand{}};
  return ParserExit{"error: the command line parser is not built yet\n", false, 2};
}

}  // namespace sorrelkin

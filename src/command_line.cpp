/*
 * Gathers the colour variables, decides colour for each output stream, and parses the arguments
 * against the command tree. A parse that matches a command comes back unchanged. A Stop is
 * rendered for the stream it goes to, so the terminal check runs only when there is text to print.
 */
#include "command_line.h"

#include "cli/styled_text.h"
#include "command_table.h"
#include "environment.h"

namespace sorrelkin {

ColourEnvironment read_colour_environment() {
  return ColourEnvironment{.no_color = environment_variable("NO_COLOR"),
                           .clicolor_force = environment_variable("CLICOLOR_FORCE"),
                           .clicolor = environment_variable("CLICOLOR"),
                           .term = environment_variable("TERM"),
                           .ci = environment_variable("CI")};
}

bool colour_on(const ColourEnvironment& env, bool stream_is_terminal) {
  const auto set_not_empty = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  // NO_COLOR beats CLICOLOR_FORCE, and CLICOLOR=0 beats everything after it. Past those, only a
  // terminal turns colour on: through a TERM other than dumb, through any other CLICOLOR value, or
  // through CI being set, even to the empty text.
  if (set_not_empty(env.no_color)) return false;
  if (set_not_empty(env.clicolor_force)) return true;
  if (env.clicolor == "0") return false;
  if (!stream_is_terminal) return false;
  if (env.term && *env.term != "dumb") return true;
  if (env.clicolor) return true;
  return env.ci.has_value();
}

std::variant<cli::Matched, ParserExit> parse_command_line(const std::vector<std::string>& args,
                                                          const ColourEnvironment& env,
                                                          IsTerminal is_terminal) {
  auto parsed = cli::parse(build_command(), args);
  if (auto* stop = std::get_if<cli::Stop>(&parsed)) {
    const bool terminal = is_terminal(stop->to_stdout ? 1 : 2);
    return ParserExit{cli::render(stop->text, colour_on(env, terminal)), stop->to_stdout,
                      stop->status};
  }
  return std::get<cli::Matched>(std::move(parsed));
}

}  // namespace sorrelkin

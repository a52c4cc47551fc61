#include "cli/parser.h"

#include <cstdint>

#include "cli/suggest.h"
#include "result.h"
#include "text.h"

namespace sorrelkin::cli {
namespace {

struct Context {
  std::string program;
  CommandPath path;
};

// "--name" or "--name <VALUE>": the option as messages name it.
std::string shown_option(const OptionDef& option) {
  std::string shown = std::string("--").append(option.name);
  if (!option.value_name.empty()) shown.append(" <").append(option.value_name).append(">");
  return shown;
}

void append_quoted(StyledText& out, std::string_view text, Style style) {
  append(out, "'");
  append(out, text, style);
  append(out, "'");
}

// error: {message}, the tip when there is one, the usage of the command being
// parsed and the pointer to --help.
Stop error_stop(const Context& context, const StyledText& message,
                const std::optional<StyledText>& tip = std::nullopt) {
  StyledText text;
  append(text, "error:", Style::Error);
  append(text, " ");
  append(text, message);
  if (tip) {
    append(text, "\n\n  ");
    append(text, "tip:", Style::Tip);
    append(text, " ");
    append(text, *tip);
  }
  append(text, "\n\n");
  append(text, "Usage:", Style::Heading);
  append(text, " ");
  append(text, usage_line(context.path, context.program));
  append(text, "\n\nFor more information, try '");
  append(text, "--help", Style::Literal);
  append(text, "'.\n");
  return Stop{std::move(text), false, 2};
}

// A help request goes to standard output with status 0; the help that
// answers a bare level is an error: standard error, status 2.
Stop help_stop(const Context& context, bool long_form, bool requested) {
  return Stop{help_text(context.path, context.program, long_form), requested, requested ? 0 : 2};
}

Stop unexpected_argument(const Context& context, std::string_view word,
                         const std::optional<StyledText>& tip = std::nullopt) {
  StyledText message;
  append(message, "unexpected argument ");
  append_quoted(message, word, Style::Invalid);
  append(message, " found");
  return error_stop(context, message, tip);
}

// The names a mistyped subcommand is compared with: the command's
// subcommands and its `help`.
std::vector<std::string_view> subcommand_names(const CommandDef& command) {
  std::vector<std::string_view> names;
  if (command.subcommands.empty()) return names;
  for (const CommandDef& sub : command.subcommands) names.push_back(sub.name);
  names.push_back(kHelpSubcommand.name);
  return names;
}

Stop unrecognized_subcommand(const Context& context, std::string_view word) {
  StyledText message;
  append(message, "unrecognized subcommand ");
  append_quoted(message, word, Style::Invalid);
  const std::vector<std::string> similar =
      similar_names(word, subcommand_names(*context.path.back()));
  if (similar.empty()) return error_stop(context, message);
  StyledText tip;
  append(tip, similar.size() == 1 ? "a similar subcommand exists: "
                                  : "some similar subcommands exist: ");
  for (std::size_t i = 0; i < similar.size(); ++i) {
    if (i != 0) append(tip, ", ");
    append_quoted(tip, similar[i], Style::Valid);
  }
  return error_stop(context, message, tip);
}

// An unknown long option, named without its "--" and any "=value"; the tip
// names the most similar option of the command, --help included.
Stop unknown_option(const Context& context, std::string_view name) {
  const std::string shown_name = lossy_utf8(name);
  std::vector<std::string_view> names;
  for (const OptionDef& option : context.path.back()->options) names.push_back(option.name);
  names.push_back("help");
  const std::vector<std::string> similar = similar_names(shown_name, names);
  std::optional<StyledText> tip;
  if (!similar.empty()) {
    tip.emplace();
    append(*tip, "a similar argument exists: ");
    append_quoted(*tip, "--" + similar.front(), Style::Valid);
  }
  return unexpected_argument(context, "--" + shown_name, tip);
}

Stop value_required(const Context& context, const OptionDef& option) {
  StyledText message;
  append(message, "a value is required for ");
  append_quoted(message, shown_option(option), Style::Invalid);
  append(message, " but none was supplied");
  return error_stop(context, message);
}

Stop unexpected_value(const Context& context, std::string_view shown, std::string_view value) {
  StyledText message;
  append(message, "unexpected value ");
  append_quoted(message, lossy_utf8(value), Style::Invalid);
  append(message, " for ");
  append_quoted(message, shown, Style::Literal);
  append(message, " found; no more were expected");
  return error_stop(context, message);
}

Stop used_twice(const Context& context, const OptionDef& option) {
  StyledText message;
  append(message, "the argument ");
  append_quoted(message, shown_option(option), Style::Literal);
  append(message, " cannot be used multiple times");
  return error_stop(context, message);
}

Stop invalid_utf8(const Context& context) {
  StyledText message;
  append(message, "invalid UTF-8 was detected in one or more arguments");
  return error_stop(context, message);
}

// Checks and stores an option's value; the error when it is not acceptable.
std::optional<Stop> take_value(const Context& context, const OptionDef& option,
                               std::string_view value, std::optional<std::string>& slot) {
  if (!is_valid_utf8(value)) return invalid_utf8(context);
  switch (option.kind) {
    case ValueKind::None:
      panic("a flag was given a value to store");
    case ValueKind::Text:
      break;
    case ValueKind::Unsigned64:
      if (!parse_decimal_u64(value)) {
        StyledText message;
        append(message, "invalid value ");
        append_quoted(message, value, Style::Invalid);
        append(message, " for ");
        append_quoted(message, shown_option(option), Style::Literal);
        append(message, ": ");
        append(message, unsigned_parse_failure(value));
        return error_stop(context, message);
      }
      break;
  }
  slot = std::string(value);
  return std::nullopt;
}

// The subcommand of command named exactly name, the added `help` included;
// null when there is none.
const CommandDef* find_subcommand(const CommandDef& command, std::string_view name) {
  if (command.subcommands.empty()) return nullptr;
  for (const CommandDef& sub : command.subcommands) {
    if (sub.name == name) return &sub;
  }
  if (name == kHelpSubcommand.name) return &kHelpSubcommand;
  return nullptr;
}

// The parser keeps the option values of the chosen command only, so a level
// that leads to subcommands must not define options of its own.
void check_definition(const CommandDef& command) {
  if (!command.subcommands.empty() && !command.options.empty()) {
    panic("a command with subcommands was given options");
  }
}

// `help` followed by a path of subcommand names: the long help of the command
// the path names, or an error at the first name that is not a subcommand.
Stop help_path(Context context, const std::vector<std::string>& args, std::size_t from) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const CommandDef* sub = find_subcommand(*context.path.back(), args[i]);
    if (sub == nullptr) return unrecognized_subcommand(context, lossy_utf8(args[i]));
    context.path.push_back(sub);
  }
  return help_stop(context, true, true);
}

// The first character of a short option's letters, or the letters with
// their invalid bytes replaced when they do not start with a character.
std::string first_character(std::string_view letters) {
  for (std::size_t length = 1; length <= 4 && length <= letters.size(); ++length) {
    if (is_valid_utf8(letters.substr(0, length))) return std::string(letters.substr(0, length));
  }
  return lossy_utf8(letters);
}

}  // namespace

std::string_view unsigned_parse_failure(std::string_view text) {
  constexpr std::string_view kEmpty = "cannot parse integer from empty string";
  constexpr std::string_view kInvalidDigit = "invalid digit found in string";
  constexpr std::string_view kTooLarge = "number too large to fit in target type";
  if (text.empty()) return kEmpty;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kInvalidDigit;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kInvalidDigit;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kTooLarge;
    value = value * 10 + digit;
  }
  panic("unsigned_parse_failure called on a number that parses");
}

std::string program_name(const std::vector<std::string>& args, std::string_view fallback) {
  if (args.empty()) return std::string(fallback);
  // The last component that is neither empty nor ".": "a/b/" and "a/b/."
  // name b, while ".", "/" and anything ending in ".." name nothing.
  std::string_view path = args.front();
  std::string_view last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return std::string(fallback);
  return std::string(last);
}

std::variant<Matched, Stop> parse(const CommandDef& top, const std::vector<std::string>& args) {
  check_definition(top);
  Context context{program_name(args, top.name), {&top}};
  std::vector<std::optional<std::string>> values(top.options.size());
  // The option whose value is the next argument.
  const OptionDef* pending = nullptr;
  std::size_t pending_index = 0;
  // After "--" no word is an option or a subcommand.
  bool trailing = false;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const CommandDef& command = *context.path.back();
    const std::string_view arg = args[i];

    // A separate value never begins with "-": such a word is an option, and
    // the option before it was left without its value.
    if (pending != nullptr) {
      if (arg.starts_with("-")) return value_required(context, *pending);
      if (auto stop = take_value(context, *pending, arg, values[pending_index])) return *stop;
      pending = nullptr;
      continue;
    }

    if (!trailing) {
      if (const CommandDef* sub = find_subcommand(command, arg)) {
        if (sub == &kHelpSubcommand) return help_path(context, args, i + 1);
        check_definition(*sub);
        context.path.push_back(sub);
        values.assign(sub->options.size(), std::nullopt);
        continue;
      }
      if (arg == "--") {
        trailing = true;
        continue;
      }
      if (arg.starts_with("--")) {
        const std::string_view body = arg.substr(2);
        const std::size_t equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos) attached = body.substr(equals + 1);

        if (name == "help") {
          if (attached) return unexpected_value(context, "--help", *attached);
          return help_stop(context, true, true);
        }
        std::size_t index = 0;
        while (index < command.options.size() && command.options[index].name != name) ++index;
        if (index == command.options.size()) return unknown_option(context, name);
        const OptionDef& option = command.options[index];
        if (values[index]) return used_twice(context, option);
        if (option.kind == ValueKind::None) {
          if (attached) return unexpected_value(context, shown_option(option), *attached);
          values[index] = std::string();
        } else if (attached) {
          if (auto stop = take_value(context, option, *attached, values[index])) return *stop;
        } else {
          pending = &option;
          pending_index = index;
        }
        continue;
      }
      if (arg.size() > 1 && arg.front() == '-') {
        // -h is the only short option; letters after it are not looked at.
        if (arg[1] == 'h') return help_stop(context, false, true);
        return unexpected_argument(context, "-" + first_character(arg.substr(1)));
      }
    }

    // A word in the place of a subcommand or at a command that takes none.
    if (command.subcommands.empty()) return unexpected_argument(context, lossy_utf8(arg));
    // After "--" a word is a stray word, never a subcommand, so it gets no
    // suggestion of a similar one; only the exact name earns a tip.
    if (trailing) {
      if (find_subcommand(command, arg) == nullptr) {
        return unexpected_argument(context, lossy_utf8(arg));
      }
      StyledText tip;
      append(tip, "subcommand ");
      append_quoted(tip, arg, Style::Valid);
      append(tip, " exists; to use it, remove the ");
      append_quoted(tip, "--", Style::Valid);
      append(tip, " before it");
      return unexpected_argument(context, arg, tip);
    }
    return unrecognized_subcommand(context, lossy_utf8(arg));
  }

  if (pending != nullptr) return value_required(context, *pending);
  const CommandDef& command = *context.path.back();
  if (!command.subcommands.empty()) return help_stop(context, false, false);

  StyledText missing;
  for (std::size_t i = 0; i < command.options.size(); ++i) {
    if (!command.options[i].required || values[i]) continue;
    append(missing, "\n  ");
    append(missing, shown_option(command.options[i]), Style::Valid);
  }
  if (!missing.spans.empty()) {
    StyledText message;
    append(message, "the following required arguments were not provided:");
    append(message, missing);
    return error_stop(context, message);
  }
  return Matched{std::move(context.path), std::move(values)};
}

}  // namespace sorrelkin::cli

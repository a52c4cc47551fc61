// Fuzz target: any argument vector parses into a command that has its row in
// the command table and whose input reads from its options, or into the text
// that ends the run, never crashes; help goes to standard output with status
// 0 and every other refusal to standard error with status 2. The input is
// split at NUL bytes into the arguments; its first byte, when there is one,
// picks the colour environment and which streams are terminals, so that the
// styled texts are covered too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_line.h"
#include "command_table.h"
#include "result.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sorrelkin::ColourEnvironment env;
  // Neither stream a terminal, standard output, standard error, or both.
  constexpr sorrelkin::IsTerminal kTerminals[] = {
      [](int) { return false; },
      [](int fd) { return fd == 1; },
      [](int fd) { return fd == 2; },
      [](int) { return true; },
  };
  sorrelkin::IsTerminal is_terminal = kTerminals[0];
  if (size > 0) {
    const std::uint8_t flags = data[0];
    if (flags & 0x01) env.clicolor_force = "1";
    if (flags & 0x02) env.no_color = "1";
    if (flags & 0x04) env.clicolor = "0";
    if (flags & 0x08) env.term = "dumb";
    if (flags & 0x10) env.ci = "true";
    is_terminal = kTerminals[(flags >> 5) & 3];
    ++data;
    --size;
  }
  std::vector<std::string> args = {"sorrelkin-helper"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(current);

  const auto parsed = sorrelkin::parse_command_line(args, env, is_terminal);
  if (const auto* exit = std::get_if<sorrelkin::ParserExit>(&parsed)) {
    const bool help = exit->status == 0 && exit->to_stdout;
    const bool error = exit->status == 2 && !exit->to_stdout;
    if (!help && !error) sorrelkin::panic("a parser exit with a stream and status out of pair");
    if (exit->text.empty()) sorrelkin::panic("a parser exit without a text");
    return 0;
  }
  const auto& matched = std::get<sorrelkin::cli::Matched>(parsed);
  const sorrelkin::CommandRow& row = sorrelkin::command_row(matched);
  // Each reader panics on an option its command does not define or on a
  // --bytes value that the parser passed and the reader cannot parse.
  const std::string_view name = row.command->name;
  if (name == "apply") (void)sorrelkin::apply_input(matched);
  if (name == "restore") (void)sorrelkin::restore_input(matched);
  if (name == "reserve") (void)sorrelkin::reserve_input(matched);
  if (name == "release") (void)sorrelkin::release_input(matched);
  return 0;
}

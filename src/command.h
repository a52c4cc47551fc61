#pragma once
// The parsed command: one record per subcommand, its texts kept exactly as
// given (the handlers judge them).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sorrelkin {

struct Apply {
  std::string preset = "auto";
  bool dry_run = false;
  std::optional<std::string> consumer;
};

struct Restore {
  std::optional<std::string> consumer;
};

struct Reserve {
  std::uint64_t bytes = 0;
  bool one_gb = false;
  std::optional<std::string> consumer;
};

struct Release {
  std::optional<std::string> consumer;
};

struct StatusCommand {};
struct InstallCommand {};

using Command = std::variant<Apply, Restore, Reserve, Release, StatusCommand, InstallCommand>;

}  // namespace sorrelkin

#pragma once
// The inputs of the handlers that take options: one record per command,
// its texts kept exactly as given (the handlers judge them).

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace sorrelkin

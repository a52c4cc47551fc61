#pragma once
// install: the sudoers rule and the systemd drop-in, printed; nothing written.

#include <optional>
#include <string>

namespace sorrelkin {

inline constexpr const char* kInstallPath = "/usr/local/bin/sorrelkin-helper";

struct InstallInputs {
  std::optional<std::string> sudo_user;  // SUDO_USER as bytes, absent when unset
  std::optional<std::string> user;       // USER as bytes, absent when unset
  std::optional<std::string> running_path;  // target of /proc/self/exe, absent when unreadable
};

// Reads SUDO_USER, USER and /proc/self/exe.
InstallInputs read_install_inputs();

// The whole printed text.
std::string install_instructions(const InstallInputs& inputs);

}  // namespace sorrelkin

#pragma once
// Where the program looks. Every kernel path is a relative path joined onto
// root; the state files live in state_dir. Production uses the defaults; the
// tests pass temporary trees.

#include <string>

namespace sorrelkin {

struct Paths {
  std::string root = "/";
  std::string state_dir = "/run/sorrelkin-helper";
};

inline std::string msr_state_path(const Paths& paths) { return paths.state_dir + "/msr.json"; }
inline std::string hugepage_state_path(const Paths& paths) {
  return paths.state_dir + "/hugepages.json";
}

}  // namespace sorrelkin

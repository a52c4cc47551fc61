#pragma once
// The process's environment, read where a command needs it and passed down.

#include <optional>
#include <string>

namespace sorrelkin {

// The variable's value as bytes; absent when it is not set. A variable set to
// the empty text is set.
std::optional<std::string> environment_variable(const char* name);

}  // namespace sorrelkin

/*
 * Wraps getenv, copying a set variable's bytes and reporting an unset one as absent.
 */
#include "environment.h"

#include <stdlib.h>

namespace sorrelkin {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace sorrelkin

#pragma once
// Reading a state file whole, as the JSON reader needs it: UTF-8 text.

#include <optional>
#include <string>

#include "result.h"

namespace sorrelkin::json {

// The file's whole text, or nothing when it does not exist (ENOENT; any other
// error, a path through a regular file included, is a failure): "cannot read
// {}: {}" with the system's error text, or with "stream did not contain valid
// UTF-8" when the bytes are not UTF-8.
Result<std::optional<std::string>> read_json_file(const std::string& path);

}  // namespace sorrelkin::json

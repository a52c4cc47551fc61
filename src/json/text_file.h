#pragma once
// Reading a state file whole, as the JSON reader needs it: UTF-8 text.

#include <optional>
#include <string>

#include "result.h"

namespace sorrelkin::json {

// The file's whole text, or nothing when it does not exist (ENOENT; any other
// error, a path through a regular file included, is a failure): "cannot read
// {}: {}" with the system's error text, or with "a symbolic link, never
// followed" (whether or not it leads anywhere), "not a regular file",
// "larger than 64 MiB" or "stream did not contain valid UTF-8". Every
// command that reads a state file fails with these same words.
Result<std::optional<std::string>> read_json_file(const std::string& path);

}  // namespace sorrelkin::json

#include "json/text_file.h"

#include <cerrno>

#include "file_io.h"
#include "os_error.h"
#include "text.h"

namespace sorrelkin::json {

Result<std::optional<std::string>> read_json_file(const std::string& path) {
  Result<std::string, int> bytes = read_file(path);
  if (!bytes.ok()) {
    if (bytes.error() == ENOENT) return std::optional<std::string>();
    return fail("cannot read " + path + ": " + os_error_text(bytes.error()));
  }
  if (!is_valid_utf8(bytes.value())) {
    return fail("cannot read " + path + ": stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(bytes).value());
}

}  // namespace sorrelkin::json

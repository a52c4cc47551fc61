#include "json/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "file_io.h"
#include "os_error.h"
#include "text.h"

// A state file is read by root from a directory that only root may write,
// yet what stands at its path is still looked at before it is read, so that
// nothing but a plain file of a sane size ever reaches the JSON reader:
//
// 1. The path is opened without following a symbolic link, so a link to
//    /dev/zero or to some other file, or one that leads nowhere, is refused
//    instead of read, and the refusal says that a link stands there.
// 2. The open does not wait (O_NONBLOCK): a FIFO opens at once instead of
//    holding the lock until some writer comes, and no device at the path can
//    make it hang or become the controlling terminal (O_NOCTTY).
// 3. Only a regular file is read, as told by the open descriptor itself, so
//    nothing can be swapped in between the check and the read.
// 4. At most kStateFileLimit bytes are read, far above any real record (a
//    few kilobytes), so that a file that keeps growing cannot exhaust memory.

namespace sorrelkin::json {
namespace {

constexpr std::size_t kStateFileLimit = std::size_t{64} * 1024 * 1024;
constexpr std::string_view kTooLarge = "larger than 64 MiB";

}  // namespace

Result<std::optional<std::string>> read_json_file(const std::string& path) {
  const auto cannot_read = [&](std::string_view why) -> Result<std::optional<std::string>> {
    return fail("cannot read " + path + ": " + std::string(why));
  };
  auto fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) {
    if (fd.error() == ENOENT) return std::optional<std::string>();
    // A link at the path is refused in words of its own; whatever else
    // the open refuses (a socket) is told by the open's error.
    if (fd.error() == ELOOP) {
      if (const auto type = refused_file_type(path)) return cannot_read(*type);
    }
    return cannot_read(os_error_text(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd.value().get(), &st) != 0) {
    const int saved = errno;
    return cannot_read(os_error_text(saved));
  }
  if (!S_ISREG(st.st_mode)) return cannot_read(kNotRegularFile);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kStateFileLimit) {
    return cannot_read(kTooLarge);
  }
  Result<std::string, int> bytes =
      read_all(fd.value().get(), kStateFileLimit, static_cast<std::size_t>(st.st_size));
  if (!bytes.ok()) {
    return cannot_read(bytes.error() == EFBIG ? std::string(kTooLarge)
                                              : os_error_text(bytes.error()));
  }
  if (!is_valid_utf8(bytes.value())) return cannot_read("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(bytes).value());
}

}  // namespace sorrelkin::json

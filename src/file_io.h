#pragma once
// Descriptors tied to scope, and the loops that read or write whole buffers.
// Every file the program touches goes through these; an error is the errno
// value (or one of the pseudo numbers of os_error.h), turned into words by
// os_error_text at the place that names the file.

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace sorrelkin {

// Owns one open descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  // Checked here, so that the many moved-from descriptors cost no call.
  ~UniqueFd() {
    if (fd_ >= 0) reset();
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes the descriptor now; returns the errno of close, or 0.
  int reset();

 private:
  int fd_ = -1;
};

// open(2) repeated while interrupted; O_CLOEXEC is always added.
Result<UniqueFd, int> open_file(const std::string& path, int flags, mode_t mode = 0);

// Writes every byte, repeating interrupted writes and continuing short ones;
// a write that accepts nothing fails with kWriteZero.
Result<void, int> write_all(int fd, std::string_view bytes);

// The same at offset, in one call per write instead of a seek and a write.
Result<void, int> write_all_at(int fd, std::string_view bytes, off_t offset);

// Reads the whole rest of the descriptor; more than limit bytes fail with
// EFBIG (a kernel file that never ends must not hang a root process).
// expected is the size the caller knows the file to have (0 for none): its
// bytes then arrive in one read instead of one per 8 KiB.
Result<std::string, int> read_all(int fd, std::size_t limit = SIZE_MAX,
                                  std::size_t expected = 0);

// Reads exactly size bytes at offset; fewer fail with kUnexpectedEof.
Result<void, int> read_exact_at(int fd, void* buffer, std::size_t size, off_t offset);

// Reads the whole file at path (following symbolic links), at most limit bytes.
Result<std::string, int> read_file(const std::string& path, std::size_t limit = SIZE_MAX);

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// An open directory listing, closed at scope end; null when it cannot be opened.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

UniqueDir open_directory(const std::string& path);

// The next name of an open listing, "." and ".." left out; nothing at its
// end. readdir reports a failing entry only by ending the listing, so an
// error ends the walk as the end does, after the names delivered before it.
std::optional<std::string> next_directory_name(const UniqueDir& listing);

// The names in a directory but "." and "..", in the order the listing
// delivers them; empty when it cannot be opened. An error part way ends the
// listing, keeping the names delivered before it.
std::vector<std::string> directory_names(const std::string& path);

// What stands at path, looked at without following a symbolic link, for an
// open that follows none and was refused there: "a symbolic link, never
// followed" for a link (O_NOFOLLOW fails on one with ELOOP, as on a loop of
// links in the directories above it, which this tells apart), "not a
// regular file" for a directory, FIFO, socket or device. Nothing for a
// plain file, for no file at all, or when the path cannot be looked at: the
// open's own error says more then.
std::optional<std::string_view> refused_file_type(const std::string& path);

inline constexpr std::string_view kSymbolicLinkNeverFollowed = "a symbolic link, never followed";
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Joins a relative path onto a root directory: ("/", "proc/cpuinfo") gives
// "/proc/cpuinfo", ("/tmp/t", "proc/cpuinfo") gives "/tmp/t/proc/cpuinfo".
std::string join_path(std::string_view root, std::string_view relative);

}  // namespace sorrelkin

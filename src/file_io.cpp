/*
 * Wraps POSIX descriptor and directory calls in Result-returning helpers that retry on EINTR.
 * UniqueFd owns one descriptor, closing it on reset and giving it up on release or move. open_file
 * adds O_CLOEXEC to each open. Writes loop until every byte is out. Reads either fill a string
 * bounded by a limit or fill an exact span at an offset. The directory helpers skip the dot
 * entries.
 */
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "os_error.h"

namespace sorrelkin {

namespace {

// The one write loop: at the file position, or at the offset given (which
// leaves the position alone).
Result<void, int> write_everything(int fd, std::string_view bytes, std::optional<off_t> offset) {
  while (!bytes.empty()) {
    // pwrite leaves the file position untouched, so the offset itself must advance after each
    // partial write.
    const ssize_t n = offset ? ::pwrite(fd, bytes.data(), bytes.size(), *offset)
                             : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      const int saved = errno;
      if (saved == EINTR) continue;
      return fail(saved);
    }
    // A zero-byte write with bytes still left would make this loop spin forever, so it ends the
    // loop as its own error.
    if (n == 0) return fail(kWriteZero);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (offset) *offset += n;
  }
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    // reset closes the held descriptor first; a self-move is skipped because reset would close the
    // very descriptor about to be taken.
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::reset() {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_);
  const int saved = errno;
  fd_ = -1;
  // After an interrupted close the descriptor is gone on Linux; never retry.
  return result == 0 || saved == EINTR ? 0 : saved;
}

Result<UniqueFd, int> open_file(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    const int saved = errno;
    if (saved != EINTR) return fail(saved);
  }
}

Result<void, int> write_all(int fd, std::string_view bytes) {
  return write_everything(fd, bytes, std::nullopt);
}

Result<void, int> write_all_at(int fd, std::string_view bytes, off_t offset) {
  return write_everything(fd, bytes, offset);
}

// Fails with EFBIG once more than limit bytes arrive. For example, with limit 10 and expected 4,
// the string gets 5 bytes of room, one read fills 4 of them, and the loop's next read sees the end
// of the file.
Result<std::string, int> read_all(int fd, std::size_t limit, std::size_t expected) {
  std::string content;
  if (expected > 0) {
    // A file of known size is read straight into a string with room for
    // all of it and one byte more (limit + 1 at most, the byte that shows
    // it is too large), so that it arrives in one read and the next read
    // sees its end.
    content.resize(std::min(expected, limit) + 1);
    ssize_t n;
    do {
      n = ::read(fd, content.data(), content.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    content.resize(static_cast<std::size_t>(n));
  }
  char buffer[8192];
  for (;;) {
    // The size is checked before each read, so the content can grow up to one buffer past limit
    // before this fails.
    if (content.size() > limit) return fail(EFBIG);
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      const int saved = errno;
      if (saved == EINTR) continue;
      return fail(saved);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<void, int> read_exact_at(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      const int saved = errno;
      if (saved == EINTR) continue;
      return fail(saved);
    }
    // A file that ends early fails with kUnexpectedEof instead of returning partial data.
    if (n == 0) return fail(kUnexpectedEof);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string, int> read_file(const std::string& path, std::size_t limit) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd.ok()) return fail(fd.error());
  return read_all(fd.value().get(), limit);
}

UniqueDir open_directory(const std::string& path) { return UniqueDir(::opendir(path.c_str())); }

std::optional<std::string> next_directory_name(const UniqueDir& listing) {
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
  return std::nullopt;
}

std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  const UniqueDir dir = open_directory(path);
  // A directory that cannot be opened gives an empty list, the same as an empty directory.
  if (!dir) return names;
  while (auto name = next_directory_name(dir)) names.push_back(std::move(*name));
  return names;
}

std::optional<std::string_view> refused_file_type(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a regular file is refused; a path that
  // cannot be stat'd is not refused here.
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return S_ISLNK(st.st_mode) ? kSymbolicLinkNeverFollowed : kNotRegularFile;
}

std::string join_path(std::string_view root, std::string_view relative) {
  std::string path(root);
  // A slash is added unless root already ends in one; an empty root gives "/" followed by the
  // relative path.
  if (path.empty() || path.back() != '/') path += '/';
  path.append(relative);
  return path;
}

}  // namespace sorrelkin

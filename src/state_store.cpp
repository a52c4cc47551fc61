#include "state_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_error.h"
#include "text.h"
#include "uid.h"

// The state files decide what is written back to the machine's registers and
// pools by a process running as root, so this file keeps them out of reach
// of everyone else and never lets a reader see half of one:
//
// 1. The state directory must belong to root and be writable by root alone.
//    It is looked at without following a symbolic link, and refused BEFORE
//    anything is changed: tightening the mode first would hand a directory
//    that someone else prepared (or a link to one) to root as if it were
//    root's own. Its mode is then set through a descriptor opened with
//    O_NOFOLLOW, so a link swapped in cannot redirect the change.
// 2. Each state file has a separate lock file, never replaced and never
//    written, because the state file itself is replaced by rename: a lock on
//    it would stay with the old inode while the next process locks the new
//    one. The lock file is opened with O_NOFOLLOW and its mode set through the
//    descriptor, for the same reason as above. The open does not wait
//    (O_NONBLOCK), so a FIFO standing there cannot hang it, and the file is
//    accepted only when the descriptor shows a regular file with one link:
//    a hard link to some other file would otherwise have that file's mode
//    set to 0600 (a set-uid program losing its bits) and the lock taken on
//    it. The check comes before the mode is set. Once the lock is granted,
//    the lock path must still name the locked file: a lock file removed or
//    replaced while runs waited on it would otherwise let the waiting runs
//    and the runs that came later, which lock the new file, change the state
//    file side by side. A lock on a file that stands there no more is let go
//    and taken again on what stands there now.
// 3. A new state file is written under a temporary name, flushed with fsync
//    and only then renamed over the old one, so that after a crash the file
//    holds either the old text or the new one, never a mix or nothing. Every
//    failure removes the temporary file and leaves the old file untouched.

namespace sorrelkin {
namespace {

// The directory part of path, or nothing for a bare file name.
std::optional<std::string> parent_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

// path with the extension of its last component replaced by extension
// ("msr.json" -> "msr.lock"); a name without one gets "." and the extension.
std::string with_extension(const std::string& path, std::string_view extension) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  std::string base = path;
  // A dot that is the name's first character starts a hidden name, not an
  // extension.
  if (dot != std::string::npos && dot > name_start) base.resize(dot);
  return base + "." + std::string(extension);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir(path, mode), creating missing parents with 0777 less the umask first.
// An existing directory (or a link to one) is no failure; returns 0 or errno.
int create_directory_tree(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  int saved = errno;
  if (saved == ENOENT) {
    const auto parent = parent_directory(path);
    if (!parent || *parent == path) return saved;
    if (const int parent_error = create_directory_tree(*parent, 0777); parent_error != 0) {
      return parent_error;
    }
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    saved = errno;
  }
  return is_directory(path) ? 0 : saved;
}

// Only uid 0 may own the directory, and nobody else may write into it.
bool is_root_only_directory(const struct stat& st) {
  return st.st_uid == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Sets the directory to 0700 without following a symbolic link; a failure is
// ignored because the ownership check, not the mode, is what guards it.
void restrict_directory_mode(const std::string& directory) {
  auto fd = open_file(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd.ok()) (void)::fchmod(fd.value().get(), 0700);
}

// Creates the state directory, checks it when asked, then sets it to 0700.
Result<void> prepare_directory(const std::string& state_file, bool check_ownership) {
  const auto directory = parent_directory(state_file);
  if (!directory) return {};
  if (const int error = create_directory_tree(*directory, 0700); error != 0) {
    return fail("cannot create " + *directory + ": " + os_error_text(error));
  }
  if (check_ownership) {
    struct stat st {};
    if (::lstat(directory->c_str(), &st) != 0) {
      const int saved = errno;
      return fail("cannot read " + *directory + ": " + os_error_text(saved));
    }
    if (!is_root_only_directory(st)) {
      return fail(*directory +
                  " must be a directory owned by root and writable by root alone (uid " +
                  std::to_string(st.st_uid) + ", mode " + format_octal(st.st_mode & 07777) +
                  "); refused");
    }
  }
  restrict_directory_mode(*directory);
  return {};
}

// A lock taken, and the file it was taken on.
struct LockedFile {
  StateLock lock;
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens the lock file at lock_path, creating it, refuses what is not a
// plain file of its own, and waits for its exclusive lock: "cannot open {}:
// {}" or "cannot lock {}: {}".
Result<LockedFile> open_and_lock(const std::string& lock_path) {
  // No O_TRUNC: the file is never written, and truncating would be a write.
  // O_NONBLOCK concerns the open and reads only: the flock below still waits.
  auto fd = open_file(lock_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  const auto cannot_open = [&](std::string_view why) -> Result<LockedFile> {
    return fail("cannot open " + lock_path + ": " + std::string(why));
  };
  if (!fd.ok()) {
    // A link, a directory or a FIFO without a reader fails the open itself;
    // the refusal says what stands there, as for the state files.
    if (const auto type = refused_file_type(lock_path)) return cannot_open(*type);
    return cannot_open(os_error_text(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd.value().get(), &st) != 0) {
    const int saved = errno;
    return cannot_open(os_error_text(saved));
  }
  if (!S_ISREG(st.st_mode)) return cannot_open(kNotRegularFile);
  if (st.st_nlink > 1) return cannot_open("has more than one link");
  (void)::fchmod(fd.value().get(), 0600);  // an existing file of another mode; may fail harmlessly
  if (::flock(fd.value().get(), LOCK_EX) != 0) {
    const int saved = errno;
    return fail("cannot lock " + lock_path + ": " + os_error_text(saved));
  }
  return LockedFile{StateLock{std::move(fd).value()}, st.st_dev, st.st_ino};
}

}  // namespace

Result<StateLock> lock_state_file(const std::string& state_file) {
  // A caller whose uid was read and is not root cannot have its own files
  // trusted by root anyway; everyone else must find the directory root's.
  const bool check_ownership = root_or_unknown(effective_uid());
  if (auto prepared = prepare_directory(state_file, check_ownership); !prepared.ok()) {
    return fail(std::move(prepared).error());
  }
  const std::string lock_path = with_extension(state_file, "lock");
  // A lock on a file that no longer stands at the lock path guards nothing:
  // runs that come later lock what stands there now. So the lock holds only
  // once the path still names the locked file; otherwise it is let go and
  // taken again on what the path names now.
  for (;;) {
    auto locked = open_and_lock(lock_path);
    if (!locked.ok()) return fail(std::move(locked).error());
    struct stat now {};
    if (::lstat(lock_path.c_str(), &now) == 0) {
      if (now.st_dev == locked.value().device && now.st_ino == locked.value().inode) {
        return std::move(locked).value().lock;
      }
    } else if (const int saved = errno; saved != ENOENT) {
      return fail("cannot lock " + lock_path + ": " + os_error_text(saved));
    }
    // Nothing stands there, or another file does: closing this one lets the
    // lock go before the next try.
  }
}

Result<void> write_file_atomically(const std::string& state_file, std::string_view content) {
  if (auto prepared = prepare_directory(state_file, false); !prepared.ok()) {
    return fail(std::move(prepared).error());
  }
  const std::string temporary = with_extension(state_file, "tmp-" + std::to_string(::getpid()));
  // A leftover of an earlier process that had this pid; O_EXCL below would
  // fail on it otherwise.
  (void)::unlink(temporary.c_str());

  auto cannot_write = [&](int errnum) -> Result<void> {
    (void)::unlink(temporary.c_str());
    return fail("cannot write " + state_file + ": " + os_error_text(errnum));
  };

  auto fd = open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.ok()) return cannot_write(fd.error());
  if (auto written = write_all(fd.value().get(), content); !written.ok()) {
    fd.value().reset();
    return cannot_write(written.error());
  }
  // The content must be on disk before the rename makes it the state file.
  while (::fsync(fd.value().get()) != 0) {
    const int saved = errno;
    if (saved == EINTR) continue;
    fd.value().reset();
    return cannot_write(saved);
  }
  if (::rename(temporary.c_str(), state_file.c_str()) != 0) {
    const int saved = errno;
    fd.value().reset();
    return cannot_write(saved);
  }
  // The umask may have taken bits from 0600 at creation. Set through the
  // descriptor, which is the renamed file, so no link can redirect it.
  (void)::fchmod(fd.value().get(), 0600);
  return {};
}

Result<Presence> path_exists(const std::string& path) {
  struct stat st {};
  // A state file is never read through a link, so a link that leads nowhere
  // is no absent file: answered Absent, it would let a release or restore
  // report nothing to do where a reserve or apply fails on the same path.
  if (::lstat(path.c_str(), &st) == 0) return Presence::Present;
  const int saved = errno;
  if (saved == ENOENT) return Presence::Absent;
  return fail("cannot look at " + path + ": " + os_error_text(saved));
}

Result<Presence, Failure> state_file_presence(const std::string& state_file,
                                              bool root_or_unknown, std::string_view cannot_tell) {
  auto presence = path_exists(state_file);
  if (!presence.ok()) {
    if (!root_or_unknown) {
      return fail(Failure{FailureKind::NotRoot, presence.error() + ": " + std::string(cannot_tell)});
    }
    return fail(failed(std::move(presence).error()));
  }
  if (presence.value() == Presence::Present && !root_or_unknown) return fail(not_root());
  return presence.value();
}

}  // namespace sorrelkin

/*
 * Exercises lock_state_file, write_file_atomically, path_exists and state_file_presence on real
 * paths under a TempDir. The StateStore fixture skips unless run as root, because its tests chown
 * directories and rely on the ownership check. For a state file such as msr.json, the lock sits
 * beside it as msr.lock and the temporary as msr.tmp-<pid>. Forked children, through in_child or
 * start_second_process, drop privilege, limit file size or contend for a lock, and report back as
 * text over a pipe.
 */
#include "state_store.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/run_helper.h"

namespace sorrelkin {
namespace {

using testing::file_exists;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

// The permission bits of path, not following a symbolic link.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  // (mode_t)-1 matches none of the expected modes, so a missing path fails its comparison.
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  // 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so a mode such as
  // 01777 can be checked.
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs body in a forked child and gives back the text it returned.
std::string in_child(const std::function<std::string()>& body) {
  // The child's changes, such as its uid or file size limit, never reach the test process. The
  // parent reads until EOF, which comes once the child exits, since the parent has closed its own
  // write end.
  int fds[2];
  if (::pipe(fds) != 0) abort();
  const pid_t pid = ::fork();
  if (pid < 0) abort();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    // _exit leaves without running exit handlers or gtest's teardown in the child.
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// Turns a result into "ok" or its error text so expectations compare plain strings.
std::string outcome(const Result<void>& result) { return result.ok() ? "ok" : result.error(); }
std::string outcome(const Result<StateLock>& result) { return result.ok() ? "ok" : result.error(); }

class StateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root to own and chown directories";
  }
  TempDir tmp;
  std::string dir = tmp / "run/sorrelkin-helper";
  std::string state = dir + "/msr.json";
};

TEST_F(StateStore, CreatesTheDirectoryAndFilesWithTheirModesWhateverTheUmask) {
  // For each mask, run/ is made with 0777 & ~mask (022 gives 0755, 0277 gives 0500). The state
  // directory is always 0700 and the lock and state files always 0600.
  for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0277}}) {
    // Shadows the fixture's tmp so each mask starts from an empty tree.
    const TempDir tmp;
    const std::string dir = tmp / "run/sorrelkin-helper";
    const ScopedUmask umask(mask);
    {
      const auto lock = lock_state_file(dir + "/msr.json");
      ASSERT_TRUE(lock.ok()) << lock.error();
      EXPECT_EQ(mode_of(tmp / "run"), 0777 & ~mask) << mask;
      EXPECT_EQ(mode_of(dir), 0700u) << mask;
      EXPECT_EQ(mode_of(dir + "/msr.lock"), 0600u) << mask;
      EXPECT_EQ(read_text_file(dir + "/msr.lock"), "");
      ASSERT_EQ(outcome(write_file_atomically(dir + "/msr.json", "{\n  \"a\": 1\n}")), "ok");
    }
    EXPECT_EQ(read_text_file(dir + "/msr.json"), "{\n  \"a\": 1\n}");
    EXPECT_EQ(mode_of(dir + "/msr.json"), 0600u) << mask;
    // A successful write leaves no temporary behind.
    EXPECT_FALSE(file_exists(dir + "/msr.tmp-" + std::to_string(getpid())));
  }
}

// An existing lock file keeps its content "keep" but is tightened from 0666 to 0600.
TEST_F(StateStore, ExistingLockFileIsNeitherTruncatedNorLeftOpenToOthers) {
  write_text_file(dir + "/hugepages.lock", "keep");
  ASSERT_EQ(::chmod((dir + "/hugepages.lock").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const auto lock = lock_state_file(dir + "/hugepages.json");
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_EQ(read_text_file(dir + "/hugepages.lock"), "keep");
  EXPECT_EQ(mode_of(dir + "/hugepages.lock"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);  // a root-owned 0755 directory is accepted, then tightened
}

// Each refusal names the uid and mode found, leaves the directory's mode as it was, and creates no
// lock file.
TEST_F(StateStore, RefusesADirectoryNotRootsAloneBeforeChangingIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& elsewhere)> make;
    std::string found;  // "uid U, mode M" of the message
    mode_t mode_after;
  };
  const Case cases[] = {
      {"owned by uid 1000",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
         ASSERT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
       },
       "uid 1000, mode 755", 0755},
      {"root-owned and sticky, writable by all",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
       },
       "uid 0, mode 1777", 01777},
      {"root-owned, writable by its group",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
       },
       "uid 0, mode 770", 0770},
      {"a symbolic link to a root-owned directory",
       [](const std::string& dir, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
       },
       "uid 0, mode 777", 0777},
  };
  for (const Case& c : cases) {
    const TempDir tmp;
    const std::string dir = tmp / "sorrelkin-helper";
    const std::string elsewhere = tmp / "elsewhere";
    c.make(dir, elsewhere);
    const auto lock = lock_state_file(dir + "/msr.json");
    ASSERT_FALSE(lock.ok()) << c.what;
    EXPECT_EQ(lock.error(), dir +
                                " must be a directory owned by root and writable by root alone (" +
                                c.found + "); refused")
        << c.what;
    // mode_of does not follow links, so the link case sees the link's own 0777, which is also what
    // the message reports.
    EXPECT_EQ(mode_of(dir), c.mode_after) << c.what;
    EXPECT_FALSE(file_exists(dir + "/msr.lock")) << c.what;
    // Only the link case makes elsewhere. Its unchanged 0755 shows nothing was tightened through
    // the link.
    if (file_exists(elsewhere)) {
      EXPECT_EQ(mode_of(elsewhere), 0755u) << c.what;
    }
  }
}

// A directory owned by uid 1000 is accepted from a caller running as uid 1000, and is still
// tightened to 0700.
TEST_F(StateStore, CallerThatIsNotRootSkipsTheOwnershipCheck) {
  ASSERT_EQ(::mkdir((tmp / "run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
  const std::string result = in_child([&] {
    // The group is dropped before the user, since after setresuid the process could no longer
    // change its group. "setuid" marks a failed drop.
    if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) return std::string("setuid");
    return outcome(lock_state_file(state));
  });
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(file_exists(dir + "/msr.lock"));
}

// A regular file at the directory path makes both calls fail with EEXIST and leaves the file's
// content alone.
TEST_F(StateStore, FileStandingAtTheDirectoryPathCannotBeCreated) {
  write_text_file(dir, "not a directory");
  const std::string expected = "cannot create " + dir + ": File exists (os error 17)";
  EXPECT_EQ(outcome(lock_state_file(state)), expected);
  EXPECT_EQ(outcome(write_file_atomically(state, "x")), expected);
  EXPECT_EQ(read_text_file(dir), "not a directory");
}

TEST_F(StateStore, StaleTemporaryFromAnEarlierProcessIsReplaced) {
  // This process's own temporary name, as a crashed earlier run with the same PID would have left
  // it.
  const std::string temporary = dir + "/msr.tmp-" + std::to_string(getpid());
  write_text_file(temporary, "left over by a crash, longer than the new text");
  ASSERT_EQ(outcome(write_file_atomically(state, "new")), "ok");
  // "new" with no trailing leftover shows the longer stale text did not survive.
  EXPECT_EQ(read_text_file(state), "new");
  EXPECT_FALSE(file_exists(temporary));
}

// The names in dir that hold "tmp-".
std::vector<std::string> temporaries_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).find("tmp-") != std::string_view::npos) names.push_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

TEST_F(StateStore, FailedReplacementLeavesTheOldFileByteForByte) {
  // Non-ASCII bytes make the byte-for-byte check cover more than plain text.
  const std::string old_text = "{\n  \"old\": \"\xc3\xa9\"\n}";
  ASSERT_EQ(outcome(write_file_atomically(state, old_text)), "ok");

  // The write itself fails: the file size limit stops it half way.
  const std::string too_large = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 4-byte limit stops the 100-byte write with EFBIG (27). SIGXFSZ is ignored just before, so
    // the child gets the error instead of being killed.
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit");
    return outcome(write_file_atomically(state, std::string(100, 'x')));
  });
  EXPECT_EQ(too_large, "cannot write " + state + ": File too large (os error 27)");
  EXPECT_EQ(read_text_file(state), old_text);
  // The failed write removed its own temporary.
  EXPECT_EQ(temporaries_in(dir), std::vector<std::string>{});

  // The temporary cannot even be created: a directory stands at its name.
  const std::string temporary = dir + "/msr.tmp-" + std::to_string(getpid());
  // A directory at the temporary's name stops the write before any byte goes out, and the old file
  // keeps its text and 0600 mode.
  ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
  EXPECT_EQ(outcome(write_file_atomically(state, "new")),
            "cannot write " + state + ": File exists (os error 17)");
  EXPECT_EQ(read_text_file(state), old_text);
  EXPECT_EQ(mode_of(state), 0600u);
}

TEST(PathExists, PresentAbsentOrWhyNot) {
  const TempDir tmp;
  write_text_file(tmp / "msr.json", "{}");
  // One link points nowhere and one points at the state file, so both link cases can be checked.
  ASSERT_EQ(::symlink((tmp / "missing").c_str(), (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "msr.json").c_str(), (tmp / "link").c_str()), 0);

  struct Case {
    std::string path;
    std::string outcome;
  };
  // A missing parent counts as absent, but a file used as a directory is a failure carrying
  // ENOTDIR.
  const Case cases[] = {
      {tmp / "msr.json", "present"},
      {tmp / "link", "present"},
      {tmp / "hugepages.json", "absent"},
      {tmp / "dangling", "present"},  // a link is never followed, so it is there
      {tmp / "nothing/msr.json", "absent"},
      {tmp / "msr.json/x", "cannot look at " + tmp / "msr.json/x" + ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    const auto presence = path_exists(c.path);
    std::string got = presence.ok() ? "" : presence.error();
    if (presence.ok()) {
      switch (presence.value()) {
        case Presence::Present: got = "present"; break;
        case Presence::Absent: got = "absent"; break;
      }
    }
    EXPECT_EQ(got, c.outcome) << c.path;
  }
}

// Absence is reported whatever the privilege. Presence needs root_or_unknown, otherwise it fails
// with the not-root message. A failed lookup is kind 1 for root and kind 3 with the given suffix
// for any other caller.
TEST(StateFilePresence, AbsentBeforePrivilegeTheRestByIt) {
  const TempDir tmp;
  write_text_file(tmp / "msr.json", "{}");
  const std::string unseen = tmp / "msr.json/x";
  const std::string look = "cannot look at " + unseen + ": Not a directory (os error 20)";
  constexpr std::string_view kCannotTell = "cannot be told";

  struct Case {
    std::string path;
    bool root_or_unknown;
    std::string outcome;  // "absent", "present", or the failure's status and message
  };
  const Case cases[] = {
      {tmp / "none.json", false, "absent"},
      {tmp / "none.json", true, "absent"},
      {tmp / "msr.json", true, "present"},
      {tmp / "msr.json", false, "3 " + std::string(kNotRootMessage)},
      {unseen, false, "3 " + look + ": cannot be told"},
      {unseen, true, "1 " + look},
  };
  for (const Case& c : cases) {
    const auto presence = state_file_presence(c.path, c.root_or_unknown, kCannotTell);
    std::string got;
    if (!presence.ok()) {
      // The kind is compared as its integer value.
      got = std::to_string(static_cast<int>(presence.error().kind)) + " " +
            presence.error().message;
    } else {
      switch (presence.value()) {
        case Presence::Present: got = "present"; break;
        case Presence::Absent: got = "absent"; break;
      }
    }
    EXPECT_EQ(got, c.outcome) << c.path << " " << c.root_or_unknown;
  }
}

// Whether fd becomes readable within milliseconds.
bool readable_within(int fd, int milliseconds) {
  // With one descriptor, poll returns 1 when there is data or the writer has hung up, and 0 on
  // timeout.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

// A second process, started while this one holds a lock: it writes what
// answer() gives into a pipe, whose reading end the parent gets.
struct SecondProcess {
  pid_t pid = -1;
  int answer_fd = -1;
};
SecondProcess start_second_process(const StateLock& held,
                                   const std::function<std::string()>& answer) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // The inherited copy shares the parent's lock; only the parent's close
    // is to release it.
    ::close(held.fd.get());
    ::close(fds[0]);
    const std::string text = answer();
    (void)!::write(fds[1], text.data(), text.size());
    _exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end, so answer_fd reaches EOF once the child exits.
  return {pid, fds[0]};
}

// The second process blocks on msr.json's lock for at least 300 ms, until the parent releases it.
// It takes hugepages.json's lock at once. Both answer "L".
TEST_F(StateStore, SecondProcessWaitsOnTheSameLockOnly) {
  struct Case {
    std::string other_file;
    bool waits;
  };
  const Case cases[] = {{dir + "/msr.json", true}, {dir + "/hugepages.json", false}};
  for (const Case& c : cases) {
    auto held = lock_state_file(state);
    ASSERT_TRUE(held.ok()) << held.error();
    const SecondProcess second = start_second_process(held.value(), [&] {
      return std::string(lock_state_file(c.other_file).ok() ? "L" : "E");
    });
    if (c.waits) {
      EXPECT_FALSE(readable_within(second.answer_fd, 300)) << "the second process did not wait";
      // Resetting the descriptor closes it, which releases the lock.
      held.value().fd.reset();
    }
    // 10 s is a generous upper bound, so a slow machine does not fail the wait.
    ASSERT_TRUE(readable_within(second.answer_fd, 10000)) << c.other_file;
    char got = 0;
    EXPECT_EQ(::read(second.answer_fd, &got, 1), 1);
    EXPECT_EQ(got, 'L');
    ::close(second.answer_fd);
    int status = 0;
    ::waitpid(second.pid, &status, 0);
  }
}

// While a second process waits for the lock, the lock path is removed or
// something else is put there: once granted, the process locks what stands
// there now, or refuses it as it would have at the first try.
TEST_F(StateStore, ALockFileGoneOrReplacedWhileWaitingIsTakenAgainAsItStandsNow) {
  const std::string lock_path = dir + "/msr.lock";
  const std::string elsewhere = tmp / "elsewhere";
  struct Case {
    std::string what;
    std::function<void()> change;  // run on the lock path while the process waits
    std::string outcome;           // the refusal; empty when the lock is taken
  };
  const Case cases[] = {
      {"removed", [&] { ASSERT_EQ(::unlink(lock_path.c_str()), 0); }, ""},
      {"replaced by a new file",
       [&] {
         write_text_file(elsewhere, "");
         ASSERT_EQ(::rename(elsewhere.c_str(), lock_path.c_str()), 0);
       },
       ""},
      {"replaced by a symbolic link",
       [&] {
         ASSERT_EQ(::unlink(lock_path.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), lock_path.c_str()), 0);
       },
       "cannot open " + lock_path + ": a symbolic link, never followed"},
      {"replaced by a directory",
       [&] {
         ASSERT_EQ(::unlink(lock_path.c_str()), 0);
         ASSERT_EQ(::mkdir(lock_path.c_str(), 0700), 0);
       },
       "cannot open " + lock_path + ": not a regular file"},
      {"replaced by a hard link",
       [&] {
         write_text_file(elsewhere, "");
         ASSERT_EQ(::unlink(lock_path.c_str()), 0);
         ASSERT_EQ(::link(elsewhere.c_str(), lock_path.c_str()), 0);
       },
       "cannot open " + lock_path + ": has more than one link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the directory or elsewhere, so the lock file is created fresh.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(elsewhere);
    auto held = lock_state_file(state);
    ASSERT_TRUE(held.ok()) << held.error();
    // The inode of the file locked, or the refusal.
    const SecondProcess second = start_second_process(held.value(), [&]() -> std::string {
      const auto lock = lock_state_file(state);
      if (!lock.ok()) return lock.error();
      struct stat st {};
      if (::fstat(lock.value().fd.get(), &st) != 0) return "fstat failed";
      return "inode " + std::to_string(st.st_ino);
    });
    // The change must come only after the child has begun waiting, or the child would just see the
    // changed path on its first try.
    EXPECT_TRUE(testing::comes_to_wait_for_lock(second.pid)) << "the second process never waited";
    c.change();
    // Releasing the lock lets the waiting child go on and look at the lock path again.
    held.value().fd.reset();
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(second.answer_fd, buffer, sizeof buffer)) > 0;) {
      answer.append(buffer, n);
    }
    ::close(second.answer_fd);
    int status = 0;
    ::waitpid(second.pid, &status, 0);
    // On success, the child must have locked the inode that stands at the lock path now. For
    // "removed" that is a file it recreated, and for "replaced by a new file" it is the renamed
    // one.
    if (c.outcome.empty()) {
      struct stat st {};
      ASSERT_EQ(::lstat(lock_path.c_str(), &st), 0);
      EXPECT_EQ(answer, "inode " + std::to_string(st.st_ino));
    } else {
      EXPECT_EQ(answer, c.outcome);
    }
  }
}

}  // namespace
}  // namespace sorrelkin

#pragma once
// The test kit: runs the built binary as a subprocess and gives back its
// standard output, standard error and exit status as bytes. As root it can
// run it in a private mount namespace with fake files and trees mounted over
// system paths, and as the unprivileged user 65534 wherever the build
// directory lies (the program is run through a descriptor opened as root).

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorrelkin::testing {

struct RunResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when the process ended by a signal
  int signal = 0;        // the signal that ended it, or 0
};

// One mount made in the child's private mount namespace, in list order.
struct Mount {
  std::string source;  // a file or directory bound over target, or "tmpfs"
  std::string target;
};

enum class Stdout { Pipe, ClosedPipe, Closed };

struct Run {
  std::vector<std::string> args;  // after the program's name
  // The whole environment of the child; empty by default, so that the
  // caller's variables (colour, SUDO_USER, USER) never leak in.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<Mount> mounts;  // needs root
  bool as_nobody = false;     // uid and gid 65534, no supplementary groups
  std::string program = SORRELKIN_BINARY;
  std::optional<std::string> argv0;  // defaults to program
  Stdout stdout_mode = Stdout::Pipe;
  bool close_stderr = false;
  // A limit on open descriptors set just before the exec, as prlimit
  // --nofile=SOFT:HARD would: nofile is the soft limit, and the hard limit
  // too unless nofile_hard is given.
  std::optional<unsigned> nofile;
  std::optional<unsigned> nofile_hard;
  // Descriptors left open across the exec, each on /dev/null, as a parent
  // that does not close its own leaves them to the program.
  std::vector<int> left_open;
  // 0: wait for the run however long it takes. Otherwise a run still going
  // after that many seconds is killed (SIGKILL, reported in signal), so that
  // a run that hangs fails its test instead of hanging the suite.
  int timeout_seconds = 0;
};

RunResult run_helper(const Run& run);

// Starts the run as run_helper does, but with its standard output on
// /dev/null and its standard error on err_fd, or on /dev/null when err_fd is
// -1 (stdout_mode and close_stderr are not used), and returns its pid at
// once. The caller waits for it.
pid_t start_helper(const Run& run, int err_fd = -1);

bool running_as_root();

// Whether the tests are built under AddressSanitizer. A run of that build's
// program costs twenty to forty times one of the release build's (the
// runtimes' start, and the leak check at its exit), so a test that runs the
// program hundreds of times may try fewer cases there; the release build
// tries them all.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// Whether the process comes to wait for a lock within ten seconds:
// /proc/locks, looked at every 5 ms, shows each waiter as
// "-> FLOCK ... <pid> ...".
bool comes_to_wait_for_lock(pid_t pid);

// A fresh directory under /tmp, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Creates the parent directories and writes content (mode 0644).
void write_text_file(const std::string& path, const std::string& content);

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);

bool file_exists(const std::string& path);  // lstat succeeds

// A live child process (sleep) for liveness tests, killed and reaped at scope end.
class LiveProcess {
 public:
  LiveProcess();
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Field 22 of /proc/<pid>/stat.
  std::string started() const;
  // "PID:STARTED".
  std::string consumer() const;

 private:
  pid_t pid_ = -1;
};

}  // namespace sorrelkin::testing

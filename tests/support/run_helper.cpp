#include "support/run_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <sched.h>

namespace sorrelkin::testing {
namespace {

[[noreturn]] void child_fail(const char* what) {
  const int saved = errno;
  dprintf(2, "test kit: %s: %s\n", what, strerror(saved));
  _exit(127);
}

// Reads both pipes to their end. With a timeout, the child pid is killed
// once it has passed; its pipes then end with it.
void drain(int out_fd, int err_fd, std::string& out, std::string& err, pid_t pid,
           int timeout_seconds) {
  std::vector<pollfd> fds;
  if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
  if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout_seconds > 0) deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  while (!fds.empty()) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        deadline.reset();
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (fds[i].fd == out_fd ? out : err).append(buffer, static_cast<std::size_t>(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

// The sanitizer build's runtime notes on standard error that it cannot find
// the executable when /proc is hidden; the program itself wrote nothing.
void drop_sanitizer_notices(std::string& err) {
  static constexpr std::string_view kNotice =
      "WARNING: reading executable name failed with errno 2, some stack frames may not be "
      "symbolized\n";
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + start, end - start);
    const bool notice = line.starts_with("==") && line.ends_with(kNotice);
    if (!notice) kept.append(line);
    start = end;
  }
  err = std::move(kept);
}

}  // namespace

bool running_as_root() { return geteuid() == 0; }

namespace {

// Every signal back at its default action and none blocked, whatever the
// test runner passed down (a runner under nohup ignores SIGHUP), so that a
// signal a test sends the program meets the program's own handling alone.
void default_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // SIGKILL, SIGSTOP and the signals the C library keeps refuse; they are
  // at their defaults anyway.
  for (int signal = 1; signal < NSIG; ++signal) (void)sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The descriptor moved to the lowest free number at or above floor,
// closed on exec; the old number is closed.
int move_above(int fd, int floor) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (moved < 0) child_fail("move a descriptor");
  close(fd);
  return moved;
}

// The child's side of a run: standard streams, mount namespace, user, exec.
// out_fd and err_fd are the descriptors to put on 1 and 2 (-1: close it).
[[noreturn]] void exec_child(const Run& run, char* const argv[], char* const envp[], int out_fd,
                             int err_fd) {
  default_signals();
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, 0) < 0) child_fail("stdin");
  if (out_fd < 0) {
    close(1);
  } else if (dup2(out_fd, 1) < 0) {
    child_fail("stdout");
  }
  if (!run.mounts.empty()) {
    if (unshare(CLONE_NEWNS) != 0) child_fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail("private /");
    for (const Mount& m : run.mounts) {
      const int rc = m.source == "tmpfs"
                         ? mount("tmpfs", m.target.c_str(), "tmpfs", 0, "mode=0755")
                         : mount(m.source.c_str(), m.target.c_str(), nullptr, MS_BIND | MS_REC,
                                 nullptr);
      if (rc != 0) child_fail(("mount over " + m.target).c_str());
    }
  }
  // The program is opened while the child is still root and run through
  // that descriptor: user 65534 then needs no search permission on the
  // directories above it (a checkout under a home directory of mode 0700),
  // only execute permission on the file itself, and /proc/self/exe still
  // names the program's path. It is opened after the mounts, so that a path
  // under a mounted tree names the file found there.
  int program_fd = open(run.program.c_str(), O_PATH | O_CLOEXEC);
  if (program_fd < 0) child_fail("open program");
  if (run.as_nobody) {
    if (setgroups(0, nullptr) != 0) child_fail("setgroups");
    if (setresgid(65534, 65534, 65534) != 0) child_fail("setresgid");
    if (setresuid(65534, 65534, 65534) != 0) child_fail("setresuid");
  }
  if (!run.left_open.empty()) {
    if (*std::min_element(run.left_open.begin(), run.left_open.end()) <= 2) {
      errno = EBADF;
      child_fail("a descriptor to leave open is a standard one");
    }
    // The kit's own descriptors move above those left open, so that the
    // caller's may take any number from 3 up. Standard output is in place
    // already, so its pipe may be overwritten.
    const int above = *std::max_element(run.left_open.begin(), run.left_open.end()) + 1;
    program_fd = move_above(program_fd, above);
    null_fd = move_above(null_fd, above);
    if (err_fd >= 0) err_fd = move_above(err_fd, above);
    // Exactly those are left open: whatever else the test process holds
    // without close-on-exec (a sanitizer's runtime may) closes at the exec,
    // so a number not asked for stays free.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail("close_range");
  }
  for (const int fd : run.left_open) {
    if (dup2(null_fd, fd) < 0) child_fail("left open");
  }
  if (run.nofile) {
    const rlimit limit{*run.nofile, run.nofile_hard.value_or(*run.nofile)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) child_fail("setrlimit");
  }
  // Standard error last, so that the kit's own failures above are seen.
  if (err_fd < 0) {
    close(2);
  } else if (dup2(err_fd, 2) < 0) {
    child_fail("stderr");
  }
  fexecve(program_fd, argv, envp);
  child_fail("fexecve");
}

// argv and the environment of a run as the strings execve needs; the
// pointers stay valid as long as this record lives.
struct ExecArgs {
  std::vector<std::string> argv_strings;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit ExecArgs(const Run& run) {
    argv_strings.push_back(run.argv0.value_or(run.program));
    argv_strings.insert(argv_strings.end(), run.args.begin(), run.args.end());
    for (const auto& [name, value] : run.env) env_strings.push_back(name + "=" + value);
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

}  // namespace

RunResult run_helper(const Run& run) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (run.stdout_mode != Stdout::Closed && pipe2(out_pipe, O_CLOEXEC) != 0) abort();
  // The reader of a closed pipe is gone before the child starts, so that its
  // first write to standard output already fails.
  if (run.stdout_mode == Stdout::ClosedPipe) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (!run.close_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) abort();
  const ExecArgs exec_args(run);

  const pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    exec_child(run, exec_args.argv.data(), exec_args.envp.data(), out_pipe[1], err_pipe[1]);
  }

  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  RunResult result;
  drain(out_pipe[0], err_pipe[0], result.out, result.err, pid, run.timeout_seconds);
  drop_sanitizer_notices(result.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

pid_t start_helper(const Run& run, int err_fd) {
  const ExecArgs exec_args(run);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) abort();
  const pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    exec_child(run, exec_args.argv.data(), exec_args.envp.data(), null_fd,
               err_fd < 0 ? null_fd : err_fd);
  }
  close(null_fd);
  return pid;
}

namespace {

bool waits_for_lock(pid_t pid) {
  const std::string locks = read_text_file("/proc/locks").value_or("");
  const std::string own = " " + std::to_string(pid) + " ";
  std::size_t start = 0;
  while (start < locks.size()) {
    std::size_t end = locks.find('\n', start);
    if (end == std::string::npos) end = locks.size();
    const std::string line = locks.substr(start, end - start);
    if (line.find("->") != std::string::npos && line.find(own) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool comes_to_wait_for_lock(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (waits_for_lock(pid)) return true;
    ::usleep(5000);
  }
  return false;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/sorrelkin-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  path_ = pattern;
  // Readable for the unprivileged user of the tests that drop privileges.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_text_file(const std::string& path, const std::string& content) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
    abort();
  }
  std::fclose(file);
}

std::optional<std::string> read_text_file(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string content;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  std::fclose(file);
  return content;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

LiveProcess::LiveProcess() {
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
}

LiveProcess::~LiveProcess() {
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string LiveProcess::started() const {
  const auto stat = read_text_file("/proc/" + std::to_string(pid_) + "/stat");
  if (!stat) abort();
  std::string rest = stat->substr(stat->rfind(')') + 1);
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) pieces.push_back(rest.substr(start, i - start));
    if (i < rest.size() && rest[i] == '\n') break;
  }
  if (pieces.size() < 20) abort();
  return pieces[19];
}

std::string LiveProcess::consumer() const { return std::to_string(pid_) + ":" + started(); }

}  // namespace sorrelkin::testing

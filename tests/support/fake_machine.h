#pragma once
// A whole fake machine for runs of the built binary that change its state:
// msr devices under dev/cpu, a zen4 /proc/cpuinfo, a /proc/meminfo, two
// global huge-page pools and no NUMA node, and an empty /run, all in one
// temporary tree that each run sees at the system paths through bind mounts.
// Runs started one after the other or side by side share the tree, so they
// share its state directory, its registers and its pools.
//
// A fake pool's free_hugepages is a symbolic link to its nr_hugepages: every
// page is free, so a reserve grows a pool by exactly what is missing and a
// release gives back everything it names.

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ops/msr/fake_msr.h"
#include "support/run_helper.h"
#include "text.h"

namespace sorrelkin::testing {

inline constexpr const char* kFakeZen4Cpuinfo =
    "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 97\n"
    "model name\t: Test CPU\n\n";

// The byte ranges of a device file that the tuned registers cover
// (0x1a4, and 0xc0011020 to 0xc001102b, whose first three overlap there).
inline constexpr std::pair<std::uint32_t, std::uint32_t> kRegisterWindows[] = {
    {0x1a4, 0x1ac}, {0xc0011020, 0xc0011033}};

inline constexpr std::uint64_t kSmallPageKib = 2048;
inline constexpr std::uint64_t kLargePageKib = 1048576;

class FakeMachine {
 public:
  // cpus devices numbered 0 to cpus - 1; pools of 2048 KiB and 1 GiB pages
  // holding small_pages and large_pages.
  explicit FakeMachine(std::uint64_t cpus, std::uint64_t small_pages = 16,
                       std::uint64_t large_pages = 2) {
    write_text_file(path("/proc/cpuinfo"), kFakeZen4Cpuinfo);
    write_text_file(path("/proc/meminfo"),
                    "MemTotal:       67108864 kB\nHugepagesize:       2048 kB\n");
    std::filesystem::create_directories(path("/run"));
    std::filesystem::create_directories(path("/sys/devices/system/node"));
    for (std::uint64_t cpu = 0; cpu < cpus; ++cpu) {
      make_fake_msr(root(), cpu);
      std::string bytes;
      for (const auto& [begin, end] : kRegisterWindows) {
        for (std::uint32_t a = begin; a < end; ++a) {
          bytes += static_cast<char>((a * 13 + cpu * 101 + 7) & 0xff);
        }
      }
      put_window_bytes(cpu, bytes);
      start_bytes_[cpu] = bytes;
    }
    make_pool(kSmallPageKib, small_pages);
    make_pool(kLargePageKib, large_pages);
  }

  const std::string& root() const { return dir_.path(); }
  // Where the fake of a system path lies.
  std::string path(const std::string& system_path) const { return root() + system_path; }
  std::string msr_state() const { return path("/run/sorrelkin-helper/msr.json"); }
  std::string hugepage_state() const { return path("/run/sorrelkin-helper/hugepages.json"); }
  std::string state_dir() const { return path("/run/sorrelkin-helper"); }

  std::vector<Mount> mounts() const {
    return {{path("/dev/cpu"), "/dev/cpu"},
            {path("/proc/cpuinfo"), "/proc/cpuinfo"},
            {path("/proc/meminfo"), "/proc/meminfo"},
            {path("/sys/kernel/mm/hugepages"), "/sys/kernel/mm/hugepages"},
            {path("/sys/devices/system/node"), "/sys/devices/system/node"},
            {path("/run"), "/run"}};
  }

  Run run_of(std::vector<std::string> args, bool as_nobody = false) const {
    return Run{.args = std::move(args), .mounts = mounts(), .as_nobody = as_nobody};
  }
  RunResult run(std::vector<std::string> args, bool as_nobody = false) const {
    return run_helper(run_of(std::move(args), as_nobody));
  }

  // The bytes of the register windows of a CPU's device, in window order.
  std::string window_bytes(std::uint64_t cpu) const {
    std::string out;
    for (const auto& [begin, end] : kRegisterWindows) {
      for (std::uint32_t a = begin; a < end; a += 8) {
        out += fake_msr_bytes(root(), cpu, a).substr(0, std::min<std::uint32_t>(8, end - a));
      }
    }
    return out;
  }
  const std::map<std::uint64_t, std::string>& start_bytes() const { return start_bytes_; }

  std::string pool_file(std::uint64_t size_kib, const std::string& name) const {
    return path("/sys/kernel/mm/hugepages/hugepages-" + std::to_string(size_kib) + "kB/" + name);
  }
  // The pool's nr_hugepages, or nothing when it does not read as a number.
  std::optional<std::uint64_t> pool_size(std::uint64_t size_kib) const {
    const auto text = read_text_file(pool_file(size_kib, "nr_hugepages"));
    if (!text) return std::nullopt;
    return parse_decimal_u64(trim(*text));
  }

  // Everything a run may change, as text to compare: every entry under /run
  // (type and mode, a file's bytes, a link's target), the register windows of
  // every CPU and the size of each pool.
  std::string snapshot() const {
    namespace fs = std::filesystem;
    std::string out;
    std::vector<std::string> entries;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(path("/run"))) {
      entries.push_back(e.path().string());
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) {
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) continue;
      out += entry.substr(root().size()) + " uid " + std::to_string(st.st_uid) + " mode " +
             format_octal(st.st_mode & 07777);
      if (S_ISLNK(st.st_mode)) {
        out += " -> " + fs::read_symlink(entry).string();
      } else if (S_ISREG(st.st_mode)) {
        out += ": " + read_text_file(entry).value_or("(unreadable)");
      }
      out += "\n";
    }
    for (const auto& [cpu, bytes] : start_bytes_) {
      out += "CPU " + std::to_string(cpu) + ":";
      for (const char c : window_bytes(cpu)) {
        out += " " + format_hex(static_cast<unsigned char>(c));
      }
      out += "\n";
    }
    for (const std::uint64_t size : {kSmallPageKib, kLargePageKib}) {
      out += "pool " + std::to_string(size) + " kB: " +
             read_text_file(pool_file(size, "nr_hugepages")).value_or("(unreadable)");
    }
    return out;
  }

  // True when nobody holds the lock of a state file ("msr" or "hugepages").
  // The lock file may be absent: then nobody has ever taken it.
  bool lock_is_free(const std::string& stem) const {
    const std::string lock = path("/run/sorrelkin-helper/" + stem + ".lock");
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return !file_exists(lock);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

 private:
  void put_window_bytes(std::uint64_t cpu, const std::string& bytes) {
    const int fd = ::open(fake_msr_path(root(), cpu).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t at = 0;
    for (const auto& [begin, end] : kRegisterWindows) {
      const std::size_t length = end - begin;
      if (::pwrite(fd, bytes.data() + at, length, begin) != static_cast<ssize_t>(length)) {
        std::abort();
      }
      at += length;
    }
    ::close(fd);
  }

  void make_pool(std::uint64_t size_kib, std::uint64_t pages) {
    write_text_file(pool_file(size_kib, "nr_hugepages"), std::to_string(pages) + "\n");
    write_text_file(pool_file(size_kib, "resv_hugepages"), "0\n");
    write_text_file(pool_file(size_kib, "surplus_hugepages"), "0\n");
    std::filesystem::create_symlink("nr_hugepages", pool_file(size_kib, "free_hugepages"));
  }

  TempDir dir_;
  std::map<std::uint64_t, std::string> start_bytes_;
};

}  // namespace sorrelkin::testing

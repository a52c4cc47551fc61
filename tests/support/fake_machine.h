#pragma once
// The fake machine of every test that needs one: a temporary tree that holds
// what the program reads and changes at its system paths.
// - proc/: cpuinfo, meminfo, self/stat (without it the tree has no procfs),
//   and <pid>/stat and <pid>/status of fake processes;
// - sys/: huge-page pools, the global ones and those of NUMA nodes;
// - dev/cpu/<n>/msr: sparse regular files holding each register's eight
//   little-endian bytes at the offset equal to its address, so registers
//   less than eight apart (0xc0011020 to 0xc0011022) overlap in one file;
// - run/sorrelkin-helper: the state directory.
// The handlers run over the tree directly (paths() names it), and the built
// binary sees it at the system paths through bind mounts (mounts(), run()),
// as root only. Runs one after the other or side by side share the tree, so
// they share its state directory, its registers and its pools.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ops/hugepages/hugepage_state.h"
#include "paths.h"
#include "support/run_helper.h"
#include "text.h"

namespace sorrelkin::testing {

inline constexpr const char* kFakeZen4Cpuinfo =
    "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 97\n"
    "model name\t: Test CPU\n\n";

inline constexpr std::uint64_t kSmallPageKib = 2048;
inline constexpr std::uint64_t kLargePageKib = 1048576;

// A /proc/<pid>/stat line as the kernel writes it: the command name in
// parentheses, the parent pid as field 4 and the start time as field 22.
// The texts are taken as given, so a test can put ") " in the name or a pid
// that is no number.
inline std::string stat_line(std::string_view pid, std::string_view name, std::string_view parent,
                             std::string_view started) {
  return std::string(pid) + " (" + std::string(name) + ") S " + std::string(parent) +
         " 100 100 0 -1 4194560 50 0 0 0 1 2 0 0 20 0 1 0 " + std::string(started) +
         " 1000 10 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

// ---- MSR devices ----------------------------------------------------------

// The registers of the zen4 preset in table order, as an apply must write
// them: address, value, mask.
struct Setting {
  std::uint32_t addr;
  std::uint64_t value;
  std::uint64_t mask;
};
inline constexpr Setting kZen4[] = {
    {0xc0011020, 0x4400000000000, 0xffffffffffffffff},
    {0xc0011021, 0x4000000000040, 0xffffffffffffffdf},
    {0xc0011022, 0x8680000401570000, 0xffffffffffffffff},
    {0xc001102b, 0x2040cc10, 0xffffffffffffffff},
};

// The byte ranges of a device file that the tuned registers cover (0x1a4,
// and 0xc0011020 to 0xc001102b, whose first three overlap there).
inline constexpr std::pair<std::uint32_t, std::uint32_t> kRegisterWindows[] = {
    {0x1a4, 0x1ac}, {0xc0011020, 0xc0011033}};

// The device path of a CPU under root.
inline std::string fake_msr_path(const std::string& root, std::uint64_t cpu) {
  return root + "/dev/cpu/" + std::to_string(cpu) + "/msr";
}

// Creates root/dev/cpu/<cpu>/msr as a sparse file of zeros reaching past the
// highest tuned register, so that every tuned register reads 0.
inline void make_fake_msr(const std::string& root, std::uint64_t cpu) {
  const std::string path = fake_msr_path(root, cpu);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, 0xc001102b + 8) != 0) std::abort();
  ::close(fd);
}

// Makes root/dev/cpu/<cpu>/msr a symbolic link to target (/dev/full: reads
// zeros, writes fail; /dev/null: reads come back empty).
inline void link_fake_msr(const std::string& root, std::uint64_t cpu, const std::string& target) {
  const std::string path = fake_msr_path(root, cpu);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
}

inline void put_fake_register(const std::string& root, std::uint64_t cpu, std::uint32_t addr,
                              std::uint64_t value) {
  const int fd = ::open(fake_msr_path(root, cpu).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  if (::pwrite(fd, bytes, 8, addr) != 8) std::abort();
  ::close(fd);
}

// The eight bytes at addr; none when the device cannot be opened.
inline std::string fake_msr_bytes(const std::string& root, std::uint64_t cpu, std::uint32_t addr) {
  const int fd = ::open(fake_msr_path(root, cpu).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char bytes[8] = {};
  const ssize_t n = ::pread(fd, bytes, 8, addr);
  ::close(fd);
  return std::string(bytes, n < 0 ? 0 : static_cast<std::size_t>(n));
}

// The eight bytes at addr read as a little-endian number.
inline std::uint64_t get_fake_register(const std::string& root, std::uint64_t cpu,
                                       std::uint32_t addr) {
  const int fd = ::open(fake_msr_path(root, cpu).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  unsigned char bytes[8] = {};
  if (::pread(fd, bytes, 8, addr) < 0) std::abort();
  ::close(fd);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The bytes of the register windows of a CPU's device, in window order; a
// window's bytes end where the file does, and none are read from a device
// that cannot be opened.
inline std::string window_bytes(const std::string& root, std::uint64_t cpu) {
  const int fd = ::open(fake_msr_path(root, cpu).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  for (const auto& [begin, end] : kRegisterWindows) {
    std::string bytes(end - begin, '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), begin);
    out.append(bytes, 0, n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// What the bytes of one fake device should be: a model of eight-byte
// little-endian accesses at the address, overlaps included. Bytes never
// written read 0, as in a fresh device.
struct DeviceModel {
  std::map<std::uint32_t, unsigned char> bytes;

  std::uint64_t read(std::uint32_t addr) const {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
      const auto it = bytes.find(addr + static_cast<std::uint32_t>(i));
      value = (value << 8) | (it == bytes.end() ? 0 : it->second);
    }
    return value;
  }
  void write(std::uint32_t addr, std::uint64_t value) {
    for (std::uint32_t i = 0; i < 8; ++i) {
      bytes[addr + i] = static_cast<unsigned char>(value >> (8 * i));
    }
  }
  // The model's bytes of the register windows, as window_bytes reads a device.
  std::string window_bytes() const {
    std::string out;
    for (const auto& [begin, end] : kRegisterWindows) {
      for (std::uint32_t a = begin; a < end; ++a) {
        const auto it = bytes.find(a);
        out += static_cast<char>(it == bytes.end() ? 0 : it->second);
      }
    }
    return out;
  }
};

// ---- Huge-page pools ------------------------------------------------------

// A pool's directory relative to the root: the global one, or a node's.
inline std::string pool_path(std::uint64_t size_kib, std::optional<std::uint32_t> node) {
  const std::string leaf = "hugepages/hugepages-" + std::to_string(size_kib) + "kB";
  if (node) return "sys/devices/system/node/node" + std::to_string(*node) + "/" + leaf;
  return "sys/kernel/mm/" + leaf;
}

// A counter that reads but refuses every write, even root's: a read-only
// sysfs attribute holding a number. A pool's nr_hugepages made a symbolic
// link to it is a pool that refuses its new size.
struct ReadOnlyCounter {
  std::string path;
  std::uint64_t value = 0;
};

inline std::optional<ReadOnlyCounter> read_only_counter() {
  const std::string path = "/sys/devices/system/cpu/kernel_max";
  const auto text = read_text_file(path);
  if (!text) return std::nullopt;
  const auto value = parse_decimal_u64(trim(*text));
  if (!value) return std::nullopt;
  return ReadOnlyCounter{path, *value};
}

// ---- The machine ----------------------------------------------------------

class FakeMachine {
 public:
  // A bare machine: procfs (proc/self/stat) and nothing else until the test
  // adds it.
  FakeMachine() { write_text_file(path("/proc/self/stat"), stat_line("1", "init", "0", "1")); }

  // A whole machine for runs of the binary that change its state: cpus zen4
  // CPUs numbered 0 to cpus - 1 whose register windows hold distinct bytes,
  // /proc/meminfo, global pools of 2048 KiB and 1 GiB pages holding
  // small_pages and large_pages with every page free, no NUMA node, and an
  // empty /run.
  explicit FakeMachine(std::uint64_t cpus, std::uint64_t small_pages = 16,
                       std::uint64_t large_pages = 2)
      : FakeMachine() {
    cpuinfo(kFakeZen4Cpuinfo);
    meminfo(67108864);
    std::filesystem::create_directories(path("/run"));
    std::filesystem::create_directories(path("/sys/devices/system/node"));
    for (std::uint64_t cpu = 0; cpu < cpus; ++cpu) {
      add_cpu(cpu);
      std::string bytes;
      for (const auto& [begin, end] : kRegisterWindows) {
        for (std::uint32_t a = begin; a < end; ++a) {
          bytes += static_cast<char>((a * 13 + cpu * 101 + 7) & 0xff);
        }
      }
      put_window_bytes(cpu, bytes);
      start_bytes_[cpu] = bytes;
    }
    for (const auto& [size_kib, pages] : {std::pair{kSmallPageKib, small_pages},
                                          std::pair{kLargePageKib, large_pages}}) {
      pool(size_kib, std::nullopt, pages, pages, 0);
      write_text_file(pool_file(size_kib, std::nullopt, "surplus_hugepages"), "0\n");
      all_free(size_kib, std::nullopt);
    }
  }

  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  const std::string& root() const { return dir_.path(); }
  // Where the fake of a system path lies.
  std::string path(const std::string& system_path) const { return root() + system_path; }
  // The paths the handlers are given for this machine.
  Paths paths() const { return Paths{.root = root(), .state_dir = state_dir()}; }
  std::string state_dir() const { return path("/run/sorrelkin-helper"); }
  std::string msr_state() const { return msr_state_path(paths()); }
  std::string hugepage_state() const { return hugepage_state_path(paths()); }

  // ---- proc ----

  void cpuinfo(const std::string& text) const { write_text_file(path("/proc/cpuinfo"), text); }
  void meminfo(std::uint64_t total_kb) const {
    write_text_file(path("/proc/meminfo"), "MemTotal:       " + std::to_string(total_kb) +
                                               " kB\nHugepagesize:       2048 kB\n");
  }
  // Takes proc/self/stat away: the tree then has no procfs, and whether a
  // process runs cannot be told.
  void no_procfs() const {
    if (!std::filesystem::remove(path("/proc/self/stat"))) std::abort();
  }

  // A process with its start time and parent, whose command name holds ") "
  // to catch a reader that stops at the first parenthesis; hugetlb_kb writes
  // its status file with a "HugetlbPages:" line, none leaves it out.
  void process(std::uint32_t pid, std::uint32_t parent, const std::string& started,
               std::optional<std::uint64_t> hugetlb_kb = std::nullopt) const {
    const std::string base = path("/proc/" + std::to_string(pid));
    write_text_file(base + "/stat",
                    stat_line(std::to_string(pid), "a) b", std::to_string(parent), started));
    if (hugetlb_kb) {
      write_text_file(base + "/status",
                      "Name:\tsleep\nHugetlbPages:\t" + std::to_string(*hugetlb_kb) + " kB\n");
    }
  }

  // ---- MSR devices ----

  // A CPU's device, all zeros, as when the CPU comes online.
  void add_cpu(std::uint64_t cpu) const { make_fake_msr(root(), cpu); }
  std::uint64_t reg(std::uint64_t cpu, std::uint32_t addr) const {
    return get_fake_register(root(), cpu, addr);
  }
  void put_reg(std::uint64_t cpu, std::uint32_t addr, std::uint64_t value) const {
    put_fake_register(root(), cpu, addr, value);
  }
  // Writes a device's register windows from bytes in window order.
  void put_window_bytes(std::uint64_t cpu, const std::string& bytes) const {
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
  std::string window_bytes(std::uint64_t cpu) const { return testing::window_bytes(root(), cpu); }
  // The window bytes each CPU of a whole machine started with.
  const std::map<std::uint64_t, std::string>& start_bytes() const { return start_bytes_; }

  // ---- Huge-page pools ----

  std::string pool_file(std::uint64_t size_kib, std::optional<std::uint32_t> node,
                        const std::string& name) const {
    return path("/" + pool_path(size_kib, node) + "/" + name);
  }

  // A pool of the size: the global one, or a node's.
  void pool(std::uint64_t size_kib, std::optional<std::uint32_t> node, std::uint64_t free,
            std::uint64_t total, std::optional<std::uint64_t> resv = std::nullopt) const {
    write_text_file(pool_file(size_kib, node, "free_hugepages"), std::to_string(free) + "\n");
    write_text_file(pool_file(size_kib, node, "nr_hugepages"), std::to_string(total) + "\n");
    if (resv) {
      write_text_file(pool_file(size_kib, node, "resv_hugepages"), std::to_string(*resv) + "\n");
    }
  }

  // Every page of the pool is free: free_hugepages becomes a symbolic link
  // to nr_hugepages, so a grown pool's pages come free and a lowered pool
  // gives back every page it names.
  void all_free(std::uint64_t size_kib, std::optional<std::uint32_t> node) const {
    const std::string file = pool_file(size_kib, node, "free_hugepages");
    ::unlink(file.c_str());
    if (::symlink("nr_hugepages", file.c_str()) != 0) std::abort();
  }

  // The pool's nr_hugepages, or nothing when it does not read as a number.
  std::optional<std::uint64_t> nr(std::uint64_t size_kib,
                                  std::optional<std::uint32_t> node = std::nullopt) const {
    const auto text = read_text_file(pool_file(size_kib, node, "nr_hugepages"));
    if (!text) return std::nullopt;
    return parse_decimal_u64(trim(*text));
  }

  // Makes the pool's nr_hugepages refuse writes; gives the value it reads.
  std::optional<std::uint64_t> refuse_writes(std::uint64_t size_kib,
                                             std::optional<std::uint32_t> node) const {
    const auto counter = read_only_counter();
    if (!counter) return std::nullopt;
    const std::string file = pool_file(size_kib, node, "nr_hugepages");
    ::unlink(file.c_str());
    if (::symlink(counter->path.c_str(), file.c_str()) != 0) return std::nullopt;
    return counter->value;
  }

  // ---- State ----

  // The state directory as the program makes it: run/ 0755, the directory
  // 0700.
  void make_state_dir() const {
    ::mkdir(path("/run").c_str(), 0755);
    ::mkdir(state_dir().c_str(), 0700);
  }
  void put_msr_state(const std::string& text) const { put_state(msr_state(), text); }
  void put_hugepage_state(const std::string& text) const { put_state(hugepage_state(), text); }
  void put_hugepage_state(const hugepages::GrownPages& record) const {
    put_hugepage_state(hugepages::grown_pages_to_json(record));
  }
  std::optional<std::string> msr_state_text() const { return read_text_file(msr_state()); }

  // The pages on file in hugepages.json for the global 2048 KiB pool; 0 when
  // there is no file or it does not parse.
  std::uint64_t recorded_small_pages() const {
    const auto text = read_text_file(hugepage_state());
    if (!text) return 0;
    const auto grown = hugepages::parse_grown_pages(*text);
    if (!grown.ok()) return 0;
    std::uint64_t pages = 0;
    for (const auto& entry : grown.value().consumers) {
      for (const auto& pool : entry.pools) {
        if (pool.size_kib == kSmallPageKib && !pool.node) pages += pool.pages;
      }
    }
    return pages;
  }

  // True when nobody holds the lock of a state file ("msr" or "hugepages").
  // The lock file may be absent: then nobody has ever taken it.
  bool lock_is_free(const std::string& stem) const {
    const std::string lock = state_dir() + "/" + stem + ".lock";
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return !file_exists(lock);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  // ---- Runs of the built binary ----

  // The fakes that the tree holds, each bound over its system path.
  std::vector<Mount> mounts() const {
    std::vector<Mount> out;
    for (const char* target : {"/dev/cpu", "/proc/cpuinfo", "/proc/meminfo",
                               "/sys/kernel/mm/hugepages", "/sys/devices/system/node", "/run"}) {
      if (file_exists(path(target))) out.push_back({path(target), target});
    }
    return out;
  }

  Run run_of(std::vector<std::string> args, bool as_nobody = false) const {
    return Run{.args = std::move(args), .mounts = mounts(), .as_nobody = as_nobody};
  }
  RunResult run(std::vector<std::string> args, bool as_nobody = false) const {
    return run_helper(run_of(std::move(args), as_nobody));
  }

  // Everything a run of a whole machine may change, as text to compare:
  // every entry under /run (type and mode, a file's bytes, a link's target),
  // the register windows of every CPU and the size of each pool.
  std::string snapshot() const {
    namespace fs = std::filesystem;
    std::string out;
    std::vector<std::string> entries;
    std::error_code no_run;  // a machine without /run has nothing there to show
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(path("/run"), no_run)) {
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
             read_text_file(pool_file(size, std::nullopt, "nr_hugepages"))
                 .value_or("(unreadable)");
    }
    return out;
  }

 private:
  void put_state(const std::string& file, const std::string& text) const {
    make_state_dir();
    write_text_file(file, text);
    ::chmod(file.c_str(), 0600);
  }

  TempDir dir_;
  std::map<std::uint64_t, std::string> start_bytes_;
};

}  // namespace sorrelkin::testing

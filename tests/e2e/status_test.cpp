// status run as a subprocess over fake machines built in a private mount
// namespace, and over this machine itself.

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_helper.h"

namespace sorrelkin::testing {
namespace {

// Every directory that status reads below, replaced by an empty one of the
// test's own; files written below them appear at their system paths.
constexpr const char* kReplaced[] = {
    "/dev/cpu",
    "/sys/module",
    "/sys/kernel/security",
    "/sys/firmware",
    "/sys/kernel/mm/hugepages",
    "/sys/kernel/mm/transparent_hugepage",
    "/sys/devices/system/node",
    "/run",
};

class FakeMachine {
 public:
  FakeMachine() {
    for (const std::string target : kReplaced) {
      std::filesystem::create_directories(real(target));
      mounts_.push_back({real(target), target});
    }
  }

  // Writes the file that the program sees at path. A path outside the
  // replaced directories (a procfs file) gets a bind mount of its own.
  void file(const std::string& path, const std::string& content) {
    write_text_file(real(path), content);
    if (!below_replaced(path)) mounts_.push_back({real(path), path});
  }

  void pool(const std::string& directory, int free, int total) {
    file(directory + "/free_hugepages", std::to_string(free) + "\n");
    file(directory + "/nr_hugepages", std::to_string(total) + "\n");
  }

  // Where the fake of a system path lies.
  std::string real(const std::string& path) const { return dir_.path() + path; }

  std::vector<Mount> mounts(const std::vector<Mount>& extra = {}) const {
    std::vector<Mount> all = mounts_;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

 private:
  static bool below_replaced(const std::string& path) {
    for (const std::string target : kReplaced) {
      if (path.starts_with(target + "/")) return true;
    }
    return false;
  }

  TempDir dir_;
  std::vector<Mount> mounts_;
};

// The name of the first entry of a directory, in its own listing order, that
// begins with prefix.
std::string first_listed(const std::string& directory, const std::string& prefix) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) abort();
  std::string found;
  while (const dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name).starts_with(prefix)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

constexpr const char* kZen4Cpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: AuthenticAMD\n"
    "cpu family\t: 25\n"
    "model\t\t: 97\n"
    "model name\t: AMD Ryzen 9 7950X 16-Core Processor\n"
    "flags\t\t: fpu vme pse pdpe1gb rdtscp lm hypervisor lahf_lm\n"
    "vmx flags\t: vnmi\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 1\n"
    "flags\t\t: fpu\n"
    "\n";

constexpr const char* kArmCpuinfo =
    "processor\t: 0\n"
    "BogoMIPS\t: 50.00\n"
    "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 8\n"
    "CPU variant\t: 0x3\n"
    "CPU part\t: 0xd0c\n"
    "CPU revision\t: 1\n"
    "\n";

constexpr const char* kMeminfo =
    "MemTotal:       65536000 kB\n"
    "HugePages_Total:       0\n"
    "Hugepagesize:       2048 kB\n";

TEST(StatusCommand, FullMachine) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  FakeMachine machine;
  machine.file("/proc/cpuinfo", kZen4Cpuinfo);
  machine.file("/proc/meminfo", kMeminfo);
  machine.file("/dev/cpu/0/msr", "");
  machine.file("/dev/cpu/1/msr", "");
  machine.file("/sys/module/msr/parameters/allow_writes", "on\n");
  machine.file("/sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
  machine.file("/sys/kernel/mm/transparent_hugepage/enabled", "always [madvise] never\n");
  machine.pool("/sys/kernel/mm/hugepages/hugepages-1048576kB", 1, 2);
  machine.pool("/sys/kernel/mm/hugepages/hugepages-2048kB", 3, 4);
  machine.pool("/sys/devices/system/node/node1/hugepages/hugepages-2048kB", 5, 6);
  machine.pool("/sys/devices/system/node/node0/hugepages/hugepages-2048kB", 7, 8);
  machine.file("/sys/devices/system/node/possible", "0-1\n");
  machine.file("/run/sorrelkin-helper/msr.json", "{}");
  // Three variables of that name: the one listed first decides.
  const std::string guid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
  const std::string efivars = "/sys/firmware/efi/efivars";
  machine.file(efivars + "/Boot0000-" + guid, std::string("\x07\0\0\0\x01", 5));
  machine.file(efivars + "/SecureBoot-" + guid, std::string("\x06\0\0\0\x01", 5));
  machine.file(efivars + "/SecureBoot-00000000-0000-0000-0000-000000000000",
               std::string("\x06\0\0\0\0", 5));
  machine.file(efivars + "/SecureBoot-11111111-1111-1111-1111-111111111111",
               std::string("\x06\0\0\x01", 4));
  const bool secure_boot =
      first_listed(machine.real(efivars), "SecureBoot-") == "SecureBoot-" + guid;

  const RunResult result = run_helper({.args = {"status"}, .mounts = machine.mounts()});
  const std::string expected =
      "{\"cpu\":{\"family\":25,\"model\":97,"
      "\"name\":\"AMD Ryzen 9 7950X 16-Core Processor\",\"vendor\":\"AuthenticAMD\"},"
      "\"default_hugepage_kib\":2048,"
      "\"hugepages\":[{\"free\":3,\"node\":null,\"size_kib\":2048,\"total\":4},"
      "{\"free\":1,\"node\":null,\"size_kib\":1048576,\"total\":2},"
      "{\"free\":7,\"node\":0,\"size_kib\":2048,\"total\":8},"
      "{\"free\":5,\"node\":1,\"size_kib\":2048,\"total\":6}],"
      "\"lockdown\":\"integrity\",\"msr_allow_writes\":\"on\",\"msr_module\":true,"
      "\"msr_saved\":true,\"ok\":true,\"pdpe1gb\":true,\"platform\":\"linux\","
      "\"preset\":\"zen4\",\"root\":true,\"secure_boot\":" +
      std::string(secure_boot ? "true" : "false") +
      ",\"thp\":\"madvise\",\"virtualized\":true}\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

// An ARM machine without msr driver, pools, lockdown or EFI: the parameter
// file of the driver is there but not read, since the device is not.
TEST(StatusCommand, BareArmMachine) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  FakeMachine machine;
  machine.file("/proc/cpuinfo", kArmCpuinfo);
  machine.file("/proc/meminfo", kMeminfo);
  machine.file("/sys/module/msr/parameters/allow_writes", "on\n");
  machine.file("/sys/kernel/mm/transparent_hugepage/enabled", "always madvise never\n");

  const RunResult result =
      run_helper({.args = {"status"}, .mounts = machine.mounts(), .as_nobody = true});
  EXPECT_EQ(result.out,
            "{\"cpu\":null,\"default_hugepage_kib\":2048,\"hugepages\":[],\"lockdown\":null,"
            "\"msr_allow_writes\":null,\"msr_module\":false,\"msr_saved\":false,\"ok\":true,"
            "\"pdpe1gb\":false,\"platform\":\"linux\",\"preset\":null,\"root\":false,"
            "\"secure_boot\":null,\"thp\":\"always madvise never\",\"virtualized\":false}\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

// Without procfs neither the processor nor the caller's user id can be read;
// such a caller counts as root.
TEST(StatusCommand, WithoutProcfs) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  FakeMachine machine;
  machine.file("/dev/cpu/0/msr", "");
  const RunResult result = run_helper({.args = {"status"},
                                       .mounts = machine.mounts({{"tmpfs", "/proc"}}),
                                       .as_nobody = true});
  EXPECT_EQ(result.out,
            "{\"cpu\":null,\"default_hugepage_kib\":null,\"hugepages\":[],\"lockdown\":null,"
            "\"msr_allow_writes\":null,\"msr_module\":true,\"msr_saved\":false,\"ok\":true,"
            "\"pdpe1gb\":false,\"platform\":\"linux\",\"preset\":null,\"root\":true,"
            "\"secure_boot\":null,\"thp\":null,\"virtualized\":false}\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

// The state directory is root's alone: a caller that is not root cannot tell
// whether msr.json is there, and status then says it is not.
TEST(StatusCommand, SavedValuesSeenOnlyByRoot) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  FakeMachine machine;
  machine.file("/run/sorrelkin-helper/msr.json", "{}");
  chmod(machine.real("/run/sorrelkin-helper").c_str(), 0700);
  for (const bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
    const RunResult result =
        run_helper({.args = {"status"}, .mounts = machine.mounts(), .as_nobody = as_nobody});
    EXPECT_NE(result.out.find(as_nobody ? "\"msr_saved\":false" : "\"msr_saved\":true"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(as_nobody ? "\"root\":false" : "\"root\":true"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.exit_status, 0);
  }
}

std::string read_or_empty(const std::string& path) { return read_text_file(path).value_or(""); }

// On this machine itself: a few members against what the kernel files say.
TEST(StatusCommand, ThisMachine) {
  const RunResult result = run_helper({.args = {"status"}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const std::string& out = result.out;
  ASSERT_TRUE(out.starts_with("{\"cpu\":") && out.ends_with("}\n")) << out;
  EXPECT_NE(out.find(running_as_root() ? "\"root\":true" : "\"root\":false"), std::string::npos);

  // Every global pool directory appears as a record of its size.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/kernel/mm/hugepages")) {
    const std::string name = entry.path().filename();
    const std::string size = name.substr(10, name.size() - 12);
    EXPECT_NE(out.find("\"node\":null,\"size_kib\":" + size + ","), std::string::npos)
        << name << " in " << out;
  }

  const std::string thp = read_or_empty("/sys/kernel/mm/transparent_hugepage/enabled");
  const std::size_t open = thp.find('[');
  if (open != std::string::npos) {
    const std::string mode = thp.substr(open + 1, thp.find(']') - open - 1);
    EXPECT_NE(out.find("\"thp\":\"" + mode + "\""), std::string::npos) << out;
  }

  std::istringstream meminfo(read_or_empty("/proc/meminfo"));
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    if (words >> key >> value && key == "Hugepagesize:") {
      EXPECT_NE(out.find("\"default_hugepage_kib\":" + value + ","), std::string::npos) << out;
    }
  }
  const bool msr_module = std::filesystem::exists("/dev/cpu/0/msr");
  EXPECT_NE(out.find(msr_module ? "\"msr_module\":true" : "\"msr_module\":false"),
            std::string::npos);
}

}  // namespace
}  // namespace sorrelkin::testing

// The msr devices on fake trees.

#include "ops/msr/msr_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin::msr {
namespace {

using testing::fake_msr_path;
using testing::get_fake_register;
using testing::link_fake_msr;
using testing::make_fake_msr;
using testing::put_fake_register;
using testing::TempDir;

constexpr const char* kNoDevice =
    "no MSR device under /dev/cpu: the msr module is not loaded (modprobe msr)";

TEST(MsrDevices, ListsNumberedEntriesWithAnMsrNodeInNumericOrder) {
  TempDir root;
  for (const std::uint64_t cpu : {10, 2, 0, 1}) make_fake_msr(root.path(), cpu);
  std::filesystem::create_directories(root / "dev/cpu/3");        // no msr node
  std::filesystem::create_directories(root / "dev/cpu/microcode");
  testing::write_text_file(root / "dev/cpu/microcode/msr", "");  // not a number
  testing::write_text_file(root / "dev/cpu/cpu4/msr", "");
  link_fake_msr(root.path(), 5, root / "missing");  // a dangling node cannot be examined
  const auto cpus = list_msr_cpus(root.path());
  ASSERT_TRUE(cpus.ok()) << cpus.error();
  EXPECT_EQ(cpus.value(), (std::vector<std::uint64_t>{0, 1, 2, 10}));
}

// The number of descriptors the process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A run may wait for its lock after listing the CPUs: its accesses must see
// the devices as they are then, not as they were listed.
TEST(MsrDevices, ListingOpensNoDevice) {
  TempDir root;
  for (const std::uint64_t cpu : {0, 1}) make_fake_msr(root.path(), cpu);
  std::filesystem::create_directories(root / "dev/cpu/2/msr");  // there, but will not open
  const std::size_t before = open_descriptors();
  const auto cpus = list_msr_cpus(root.path());
  ASSERT_TRUE(cpus.ok()) << cpus.error();
  EXPECT_EQ(cpus.value(), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(open_descriptors(), before);

  // CPU 0's device replaced, CPU 1's gone since the listing.
  TempDir other;
  make_fake_msr(other.path(), 0);
  put_fake_register(other.path(), 0, 0x1a4, 9);
  std::filesystem::rename(fake_msr_path(other.path(), 0), fake_msr_path(root.path(), 0));
  std::filesystem::remove(fake_msr_path(root.path(), 1));
  MsrDevices devices{root.path(), DeviceUse::ReadAndWrite, INT_MAX, {}};
  const auto value = read_msr(devices, 0, 0x1a4);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value.value(), 9u);
  const auto gone = read_msr(devices, 1, 0x1a4);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "cannot open " + fake_msr_path(root.path(), 1) +
                              ": No such file or directory (os error 2)");
  const auto directory = read_msr(devices, 2, 0x1a4);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "cannot read MSR 0x1a4 on CPU 2: Is a directory (os error 21)");
}

TEST(MsrDevices, NoDevice) {
  TempDir no_dir;
  TempDir no_msr;
  std::filesystem::create_directories(no_msr / "dev/cpu/0");
  std::filesystem::create_directories(no_msr / "dev/cpu/microcode");
  for (const TempDir* root : {&no_dir, &no_msr}) {
    const auto cpus = list_msr_cpus(root->path());
    ASSERT_FALSE(cpus.ok());
    EXPECT_EQ(cpus.error(), kNoDevice);
  }
}

TEST(MsrDevices, ReadsAndWritesEightLittleEndianBytesAtTheAddress) {
  TempDir root;
  make_fake_msr(root.path(), 3);
  MsrDevices devices{root.path(), DeviceUse::Write, {}};
  ASSERT_TRUE(write_msr(devices, 3, 0xc0011022, 0x8680000401570000).ok());
  EXPECT_EQ(testing::fake_msr_bytes(root.path(), 3, 0xc0011022),
            std::string("\x00\x00\x57\x01\x04\x00\x80\x86", 8));

  put_fake_register(root.path(), 3, 420, 0x0102030405060708);
  MsrDevices reader{root.path(), DeviceUse::Read, {}};
  const auto value = read_msr(reader, 3, 0x1a4);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value.value(), 0x0102030405060708u);
  EXPECT_EQ(get_fake_register(root.path(), 3, 0xc0011022), 0x8680000401570000u);
}

TEST(MsrDevices, Failures) {
  TempDir root;
  link_fake_msr(root.path(), 0, "/dev/null");
  link_fake_msr(root.path(), 1, "/dev/full");
  const std::string path2 = fake_msr_path(root.path(), 2);
  // A FIFO would hold an open, or a read, until someone came to its other
  // end; it must fail at once.
  std::filesystem::create_directories(root / "dev/cpu/3");
  ASSERT_EQ(::mkfifo(fake_msr_path(root.path(), 3).c_str(), 0600), 0);
  // Every access of a run gives the message an access of its own would, for
  // a device the run keeps as for one it opens for each access: a device
  // that cannot be opened fails the same way each time.
  for (const int keep_below : {INT_MAX, 0}) {
    {
      // Opened for writing only, as a restore opens it, before anything
      // holds its other end.
      MsrDevices writer{root.path(), DeviceUse::Write, keep_below, {}};
      const auto fifo_write = write_msr(writer, 3, 0x1a4, 0);
      ASSERT_FALSE(fifo_write.ok());
      EXPECT_EQ(fifo_write.error(), "cannot open " + fake_msr_path(root.path(), 3) +
                                        " for writing: No such device or address (os error 6)");
    }
    MsrDevices devices{root.path(), DeviceUse::ReadAndWrite, keep_below, {}};
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE("keep below " + std::to_string(keep_below) + ", pass " + std::to_string(pass));
      const auto short_read = read_msr(devices, 0, 0xc0011020);
      ASSERT_FALSE(short_read.ok());
      EXPECT_EQ(short_read.error(),
                "cannot read MSR 0xc0011020 on CPU 0: failed to fill whole buffer");

      const auto full = write_msr(devices, 1, 0x1a4, 0xf);
      ASSERT_FALSE(full.ok());
      EXPECT_EQ(full.error(),
                "cannot write MSR 0x1a4 on CPU 1: No space left on device (os error 28)");

      const auto missing_read = read_msr(devices, 2, 0x1a4);
      ASSERT_FALSE(missing_read.ok());
      EXPECT_EQ(missing_read.error(),
                "cannot open " + path2 + ": No such file or directory (os error 2)");
      const auto missing_write = write_msr(devices, 2, 0x1a4, 0);
      ASSERT_FALSE(missing_write.ok());
      EXPECT_EQ(missing_write.error(),
                "cannot open " + path2 + " for writing: No such file or directory (os error 2)");

      const auto fifo_read = read_msr(devices, 3, 0x1a4);
      ASSERT_FALSE(fifo_read.ok());
      EXPECT_EQ(fifo_read.error(), "cannot read MSR 0x1a4 on CPU 3: Illegal seek (os error 29)");
      const auto fifo_write = write_msr(devices, 3, 0x1a4, 0);
      ASSERT_FALSE(fifo_write.ok());
      EXPECT_EQ(fifo_write.error(), "cannot write MSR 0x1a4 on CPU 3: Illegal seek (os error 29)");
    }
  }
  // A write never creates a device.
  EXPECT_FALSE(testing::file_exists(path2));
}

TEST(MsrDevices, AReadableDeviceThatCannotBeWrittenStillReads) {
  // Opening for reading and writing at once fails on a read-only file; the
  // read must still open for reading alone, and only the write fail to open.
  TempDir root;
  link_fake_msr(root.path(), 0, "/sys/devices/system/cpu/online");
  MsrDevices devices{root.path(), DeviceUse::ReadAndWrite, {}};
  const auto read = read_msr(devices, 0, 0x1a4);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "cannot read MSR 0x1a4 on CPU 0: failed to fill whole buffer");
  const auto written = write_msr(devices, 0, 0x1a4, 0);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().starts_with("cannot open " + fake_msr_path(root.path(), 0) +
                                          " for writing: "))
      << written.error();
}

TEST(MsrDevices, EachDeviceOpensOnceAndClosesWithTheRun) {
  TempDir root;
  make_fake_msr(root.path(), 0);
  make_fake_msr(root.path(), 1);
  put_fake_register(root.path(), 0, 0xc0011020, 5);
  const std::size_t before = open_descriptors();
  {
    MsrDevices devices{root.path(), DeviceUse::ReadAndWrite, INT_MAX, {}};
    ASSERT_TRUE(read_msr(devices, 0, 0x1a4).ok());
    // A new file in the device's place is not seen: the device stays open.
    const std::string path = fake_msr_path(root.path(), 0);
    testing::write_text_file(path + ".new", "");
    std::filesystem::rename(path + ".new", path);
    const auto value = read_msr(devices, 0, 0xc0011020);
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(value.value(), 5u);
    ASSERT_TRUE(write_msr(devices, 0, 0x1a4, 7).ok());
    EXPECT_EQ(testing::fake_msr_bytes(root.path(), 0, 0x1a4), "");
    EXPECT_EQ(open_descriptors(), before + 1);  // CPU 1 was never touched
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(MsrDevices, CpusReachedInAnyOrderOpenOnceEach) {
  // A state file may name its CPUs in any order: each CPU still has one
  // device, found again at its later accesses.
  TempDir root;
  for (const std::uint64_t cpu : {0, 1, 2, 7}) make_fake_msr(root.path(), cpu);
  const std::size_t before = open_descriptors();
  {
    MsrDevices devices{root.path(), DeviceUse::ReadAndWrite, INT_MAX, {}};
    const std::uint64_t order[] = {7, 1, 2, 0, 7, 0, 1, 2, 2, 7};
    for (std::size_t i = 0; i < std::size(order); ++i) {
      ASSERT_TRUE(write_msr(devices, order[i], 0x1a4, order[i] * 100 + i).ok());
    }
    EXPECT_EQ(open_descriptors(), before + 4);
    for (const std::uint64_t cpu : {0, 1, 2, 7}) {
      std::uint64_t last = 0;
      for (std::size_t i = 0; i < std::size(order); ++i) {
        if (order[i] == cpu) last = cpu * 100 + i;
      }
      const auto value = read_msr(devices, cpu, 0x1a4);
      ASSERT_TRUE(value.ok()) << value.error();
      EXPECT_EQ(value.value(), last) << "CPU " << cpu;
    }
    EXPECT_EQ(open_descriptors(), before + 4);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(MsrDevices, ClosingTheDevicesLeavesOtherDescriptorsOpen) {
  // The devices' descriptors are closed in stretches of consecutive numbers;
  // a descriptor of someone else's between two of them must stay open.
  TempDir root;
  for (std::uint64_t cpu = 0; cpu < 4; ++cpu) make_fake_msr(root.path(), cpu);
  const std::size_t before = open_descriptors();
  int other = -1;
  {
    MsrDevices devices{root.path(), DeviceUse::Read, INT_MAX, {}};
    ASSERT_TRUE(read_msr(devices, 0, 0x1a4).ok());
    ASSERT_TRUE(read_msr(devices, 1, 0x1a4).ok());
    other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(read_msr(devices, 2, 0x1a4).ok());
    ASSERT_TRUE(read_msr(devices, 3, 0x1a4).ok());
    EXPECT_EQ(open_descriptors(), before + 5);
  }
  EXPECT_EQ(open_descriptors(), before + 1);
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "the descriptor between the devices was closed";
  ::close(other);
}

TEST(MsrDevices, MoreCpusThanTheProcessMayHoldDescriptors) {
  // With room for three more descriptors and no budget, eight devices are
  // still read and written: kept devices are closed to open the next.
  TempDir root;
  for (std::uint64_t cpu = 0; cpu < 8; ++cpu) {
    make_fake_msr(root.path(), cpu);
    put_fake_register(root.path(), cpu, 0x1a4, cpu);
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 3;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::string> failures;
  {
    MsrDevices devices{root.path(), DeviceUse::ReadAndWrite, INT_MAX, {}};
    const std::vector<RegisterSetting> settings = {{0x1a4, 0, 0}, {0xc001102b, 0, 0}};
    const auto readings = read_register_on_cpus(settings, {0, 1, 2, 3, 4, 5, 6, 7}, devices);
    if (!readings.ok()) failures.push_back(readings.error());
    for (std::uint64_t cpu = 0; cpu < 8; ++cpu) {
      const auto written = write_msr(devices, cpu, 0xc001102b, cpu + 100);
      if (!written.ok()) failures.push_back(written.error());
    }
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
  for (std::uint64_t cpu = 0; cpu < 8; ++cpu) {
    EXPECT_EQ(get_fake_register(root.path(), cpu, 0xc001102b), cpu + 100);
  }
}

TEST(MsrDevices, DevicesBeyondTheBudgetOpenForEachAccess) {
  // Room for two kept devices: the first two accesses keep theirs, the
  // other six open and close again at each access, and every value still
  // arrives.
  TempDir root;
  for (std::uint64_t cpu = 0; cpu < 8; ++cpu) {
    make_fake_msr(root.path(), cpu);
    put_fake_register(root.path(), cpu, 0x1a4, cpu);
  }
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  const std::size_t before = open_descriptors();
  {
    MsrDevices devices{root.path(), DeviceUse::ReadAndWrite, lowest_free + 2, {}};
    const std::vector<RegisterSetting> settings = {{0x1a4, 0, 0}, {0xc001102b, 0, 0}};
    const auto readings = read_register_on_cpus(settings, {0, 1, 2, 3, 4, 5, 6, 7}, devices);
    ASSERT_TRUE(readings.ok()) << readings.error();
    for (std::uint64_t cpu = 0; cpu < 8; ++cpu) {
      EXPECT_EQ(readings.value()[0][cpu].value, cpu);
      const auto written = write_msr(devices, cpu, 0xc001102b, cpu + 100);
      EXPECT_TRUE(written.ok()) << written.error();
    }
    EXPECT_EQ(open_descriptors(), before + 2);
  }
  EXPECT_EQ(open_descriptors(), before);
  for (std::uint64_t cpu = 0; cpu < 8; ++cpu) {
    EXPECT_EQ(get_fake_register(root.path(), cpu, 0xc001102b), cpu + 100);
  }
}

// The program raises its soft limit at its start; the devices work from the
// soft limit as they find it, and leave the room below it.
TEST(MsrDevices, ARunKeepsRoomBelowItsSoftLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 64) GTEST_SKIP() << "the hard limit on descriptors is below 64";
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const MsrDevices devices = devices_for_run("/", DeviceUse::Write);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(now.rlim_cur, 64u);
  EXPECT_EQ(devices.keep_below, 64 - 8);
}

// Descriptors the caller left open take room the budget counted on: the
// line moves down past each one taken near the top, until eight free
// numbers lie at and above it, and only those.
TEST(MsrDevices, TheRoomAboveTheKeptDevicesIsFreeWhateverTheCallerLeftOpen) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max > 1u << 20) GTEST_SKIP() << "the hard limit on descriptors is unbounded";
  const int top = static_cast<int>(old.rlim_max);
  rlimit raised = old;
  raised.rlim_cur = old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Case {
    std::vector<int> below_top;  // the descriptors left open, as top - n
    int line;                    // keep_below, as top - n
  };
  const Case cases[] = {
      {{}, 8},
      {{1}, 9},
      {{1, 3}, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 16},
      {{9}, 8},   // below the room: a device's place, not the room's
      {{8}, 9},
  };
  const UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (const Case& c : cases) {
    std::vector<UniqueFd> left_open;
    for (const int n : c.below_top) {
      ASSERT_EQ(dup2(null_fd.get(), top - n), top - n);
      left_open.emplace_back(top - n);
    }
    const MsrDevices devices = devices_for_run("/", DeviceUse::Write);
    EXPECT_EQ(devices.keep_below, top - c.line) << "left open: " << c.below_top.size();
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(MsrDevices, ReadingStopsAtTheFirstFailure) {
  TempDir root;
  make_fake_msr(root.path(), 0);
  make_fake_msr(root.path(), 2);
  put_fake_register(root.path(), 0, 0x1a4, 7);
  put_fake_register(root.path(), 2, 0x1a4, 9);
  const std::vector<RegisterSetting> settings = {{0x1a4, 0, 0}, {0xc001102b, 0, 0}};
  MsrDevices devices{root.path(), DeviceUse::Read, {}};
  const auto readings = read_register_on_cpus(settings, {0, 2}, devices);
  ASSERT_TRUE(readings.ok()) << readings.error();
  EXPECT_EQ(readings.value(),
            (std::vector<std::vector<CpuValue>>{{{0, 7}, {2, 9}}, {{0, 0}, {2, 0}}}));

  // CPU 1 has no device: the reading ends there, naming the first register.
  const auto failed = read_register_on_cpus(settings, {0, 1, 2}, devices);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cannot open " + fake_msr_path(root.path(), 1) +
                                ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace sorrelkin::msr

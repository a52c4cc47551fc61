// The msr devices on fake trees.

#include "ops/msr/msr_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  ASSERT_TRUE(write_msr(root.path(), 3, 0xc0011022, 0x8680000401570000).ok());
  EXPECT_EQ(testing::fake_msr_bytes(root.path(), 3, 0xc0011022),
            std::string("\x00\x00\x57\x01\x04\x00\x80\x86", 8));

  put_fake_register(root.path(), 3, 420, 0x0102030405060708);
  const auto value = read_msr(root.path(), 3, 0x1a4);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value.value(), 0x0102030405060708u);
  EXPECT_EQ(get_fake_register(root.path(), 3, 0xc0011022), 0x8680000401570000u);
}

TEST(MsrDevices, Failures) {
  TempDir root;
  link_fake_msr(root.path(), 0, "/dev/null");
  link_fake_msr(root.path(), 1, "/dev/full");
  const std::string path2 = fake_msr_path(root.path(), 2);

  const auto short_read = read_msr(root.path(), 0, 0xc0011020);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error(), "cannot read MSR 0xc0011020 on CPU 0: failed to fill whole buffer");

  const auto full = write_msr(root.path(), 1, 0x1a4, 0xf);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "cannot write MSR 0x1a4 on CPU 1: No space left on device (os error 28)");

  const auto missing_read = read_msr(root.path(), 2, 0x1a4);
  ASSERT_FALSE(missing_read.ok());
  EXPECT_EQ(missing_read.error(),
            "cannot open " + path2 + ": No such file or directory (os error 2)");
  const auto missing_write = write_msr(root.path(), 2, 0x1a4, 0);
  ASSERT_FALSE(missing_write.ok());
  EXPECT_EQ(missing_write.error(),
            "cannot open " + path2 + " for writing: No such file or directory (os error 2)");
  // A write never creates a device.
  EXPECT_FALSE(testing::file_exists(path2));
}

TEST(MsrDevices, ReadingStopsAtTheFirstFailure) {
  TempDir root;
  make_fake_msr(root.path(), 0);
  make_fake_msr(root.path(), 2);
  put_fake_register(root.path(), 0, 0x1a4, 7);
  put_fake_register(root.path(), 2, 0x1a4, 9);
  const std::vector<RegisterSetting> settings = {{0x1a4, 0, 0}, {0xc001102b, 0, 0}};
  const auto readings = read_register_on_cpus(settings, {0, 2}, root.path());
  ASSERT_TRUE(readings.ok()) << readings.error();
  EXPECT_EQ(readings.value(),
            (std::vector<std::vector<CpuValue>>{{{0, 7}, {2, 9}}, {{0, 0}, {2, 0}}}));

  // CPU 1 has no device: the reading ends there, naming the first register.
  const auto failed = read_register_on_cpus(settings, {0, 1, 2}, root.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cannot open " + fake_msr_path(root.path(), 1) +
                                ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace sorrelkin::msr

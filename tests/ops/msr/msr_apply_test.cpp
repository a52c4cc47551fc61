// The roll-back of an apply whose write failed.

#include "ops/msr/msr_apply.h"

#include <gtest/gtest.h>

#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin::msr {
namespace {

using testing::get_fake_register;

TEST(PutBack, EveryDoneWriteGoesBackAndFailuresAreCounted) {
  testing::TempDir root;
  testing::make_fake_msr(root.path(), 0);
  testing::link_fake_msr(root.path(), 1, "/dev/full");
  const std::string write_failure = "cannot write MSR 0x1a4 on CPU 2: x";
  MsrDevices devices{root.path(), DeviceUse::ReadAndWrite, {}};

  EXPECT_EQ(put_back_done_writes(devices, {}, write_failure),
            write_failure + "; the 0 write(s) before it were put back");

  const std::vector<DoneWrite> ok = {{0, 0x1a4, 5}, {0, 0xc001102b, 7}};
  EXPECT_EQ(put_back_done_writes(devices, ok, write_failure),
            write_failure + "; the 2 write(s) before it were put back");
  EXPECT_EQ(get_fake_register(root.path(), 0, 0x1a4), 5u);
  EXPECT_EQ(get_fake_register(root.path(), 0, 0xc001102b), 7u);

  // The put-backs on CPU 1 fail; the one before and after them still go back.
  const std::vector<DoneWrite> mixed = {
      {0, 0x1a4, 9}, {1, 0x1a4, 1}, {1, 0xc001102b, 2}, {0, 0xc001102b, 8}};
  EXPECT_EQ(put_back_done_writes(devices, mixed, write_failure),
            write_failure +
                "; 2 of the 4 write(s) before it could not be put back: cannot write MSR "
                "0xc001102b on CPU 1: No space left on device (os error 28)");
  EXPECT_EQ(get_fake_register(root.path(), 0, 0x1a4), 9u);
  EXPECT_EQ(get_fake_register(root.path(), 0, 0xc001102b), 8u);
}

TEST(PutBack, NewestFirst) {
  // The same register written twice: the oldest value must be the last one
  // written, so that the register ends as it was before the apply.
  testing::TempDir root;
  testing::make_fake_msr(root.path(), 0);
  MsrDevices devices{root.path(), DeviceUse::ReadAndWrite, {}};
  (void)put_back_done_writes(devices, {{0, 0x1a4, 1}, {0, 0x1a4, 2}}, "x");
  EXPECT_EQ(get_fake_register(root.path(), 0, 0x1a4), 1u);
}

}  // namespace
}  // namespace sorrelkin::msr

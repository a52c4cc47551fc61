// msr restore called directly over fake machines: its report or failure, its
// log, the state file and the devices, without root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ops/msr/msr_restore.h"
#include "ops/msr/msr_state.h"
#include "support/fake_machine.h"
#include "support/handler_run.h"

namespace sorrelkin::msr {
namespace {

using testing::FakeMachine;
using testing::handle;
using testing::log_lines;
using testing::outcome;

// Joins the three counters into one string so a mismatch shows all of them at once.
std::string report_text(const RestoreReport& r) {
  return std::to_string(r.writes) + " write(s), nothing " + std::to_string(r.nothing) +
         ", held by " + std::to_string(r.held_by);
}

// Runs msr_restore through handle, which gives back the handler's result and the log it wrote. A
// nullopt consumer means none was passed.
auto restore(const FakeMachine& m, std::optional<std::string> consumer,
             bool root_or_unknown = true) {
  return handle(
      [&] { return msr_restore(Restore{.consumer = consumer}, root_or_unknown, m.paths()); });
}

// Two registers, each with a value for CPUs 0 and 1. Restoring them all therefore takes 2 × 2 = 4
// writes, and these are the values expected afterwards.
const std::vector<SavedRegister> kTwoSaved = {{0x1a4, {{0, 0x11}, {1, 0x22}}},
                                              {0xc001102b, {{0, 0x33}, {1, 0x44}}}};

// Two CPUs whose registers hold the preset's value 0xf, the registers saved
// before it, and processes 100 and 200 running.
struct Saved : FakeMachine {
  // The record is built in the member initializer before the machine is filled. Its saved_at 7 and
  // preset "intel" reappear in the handler's first log line.
  explicit Saved(std::vector<Consumer> consumers,
                 std::vector<SavedRegister> registers = kTwoSaved)
      : record{.saved_at = 7, .preset = "intel", .registers = std::move(registers),
               .consumers = std::move(consumers)} {
    // Live processes 100 and 200, whose start fields match the consumers 100:5 and 200:6.
    process(100, 1, "5");
    process(200, 1, "6");
    for (const std::uint64_t cpu : {0, 1}) {
      add_cpu(cpu);
      put_reg(cpu, 0x1a4, 0xf);
      put_reg(cpu, 0xc001102b, 0xf);
    }
    // The state file is written from the record, so a test can expect saved_msr_to_json of an
    // edited copy of it.
    put_msr_state(saved_msr_to_json(record));
  }
  SavedMsr record;
};

TEST(MsrRestoreHandler, LeavingConsumersAndTheWriteBack) {
  // Suffix of the log line for a consumer whose PID no longer runs.
  const std::string reaped = " is gone (no such process); its entry is reaped";
  const std::vector<SavedRegister> none;
  struct Case {
    std::string name;
    std::vector<Consumer> on_file;
    std::vector<SavedRegister> registers;
    std::optional<std::string> leaving;
    std::vector<std::string> log;  // after the first line
    std::string report;
    std::optional<std::vector<Consumer>> left_on_file;  // none: file removed, values back
  };
  const std::vector<SavedRegister>& two = kTwoSaved;
  // "listed twice" shows that one leave clears both identical entries, after which all 4 writes
  // happen. In "every one gone", 300 and 0 are not running, so both are reaped and no consumer
  // needs to leave. With no registers saved the file is still removed after 0 writes.
  const Case cases[] = {
      {"another holds", {{100, "5"}, {200, "6"}}, two, "100:5",
       {"msr restore: consumer 100:5 leaves",
        "msr restore: 1 consumer(s) still hold the registers; nothing written back"},
       "0 write(s), nothing 0, held by 1", std::vector<Consumer>{{200, "6"}}},
      // 100 is not 100:5, nor 200:6 200: nobody leaves, the live runs hold.
      {"start time only on file", {{100, "5"}, {200, std::nullopt}}, two, "100",
       {"msr restore: 2 consumer(s) still hold the registers; nothing written back"},
       "0 write(s), nothing 0, held by 2", std::vector<Consumer>{{100, "5"}, {200, std::nullopt}}},
      {"start time only given", {{100, "5"}, {200, std::nullopt}}, two, "200:6",
       {"msr restore: 2 consumer(s) still hold the registers; nothing written back"},
       "0 write(s), nothing 0, held by 2", std::vector<Consumer>{{100, "5"}, {200, std::nullopt}}},
      {"listed twice, the last to leave", {{100, "5"}, {100, "5"}}, two, "100:5",
       {"msr restore: consumer 100:5 leaves", "msr restore: 4 write(s) done, state file removed"},
       "4 write(s), nothing 0, held by 0", std::nullopt},
      {"every one gone, no consumer given", {{300, "1"}, {0, std::nullopt}}, two, std::nullopt,
       {"msr: consumer 300:1" + reaped, "msr: consumer 0" + reaped,
        "msr restore: 4 write(s) done, state file removed"},
       "4 write(s), nothing 0, held by 0", std::nullopt},
      {"nothing saved but the record", {{100, "5"}}, none, "100:5",
       {"msr restore: consumer 100:5 leaves", "msr restore: 0 write(s) done, state file removed"},
       "0 write(s), nothing 0, held by 0", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh machine for each case, so no state file or register value carries over.
    const Saved m(c.on_file, c.registers);
    const auto r = restore(m, c.leaving);
    ASSERT_TRUE(r.result.ok()) << c.name << ": " << outcome(r.result);
    EXPECT_EQ(report_text(r.result.value()), c.report) << c.name;
    // The first log line always states how many registers and consumers were on file, for example
    // "2 register(s) saved at 7 (preset intel), 2 consumer(s)".
    std::string log = log_lines({"msr restore: " + std::to_string(c.registers.size()) +
                                 " register(s) saved at 7 (preset intel), " +
                                 std::to_string(c.on_file.size()) + " consumer(s)"});
    for (const std::string& line : c.log) log += log_lines({line});
    EXPECT_EQ(r.log, log) << c.name;
    // When consumers remain, the file must equal the record with only its consumer list replaced,
    // and the register must still hold the preset's 0xf.
    if (c.left_on_file) {
      SavedMsr expected = m.record;
      expected.consumers = *c.left_on_file;
      EXPECT_EQ(m.msr_state_text(), saved_msr_to_json(expected)) << c.name;
      EXPECT_EQ(m.reg(0, 0x1a4), 0xfu) << c.name;
    } else {
      // Otherwise the file is gone and every saved per-CPU value is back in its register.
      EXPECT_FALSE(testing::file_exists(m.msr_state())) << c.name;
      for (const SavedRegister& reg : c.registers) {
        for (const CpuValue& v : reg.values) {
          EXPECT_EQ(m.reg(v.cpu, reg.addr), v.value) << c.name;
        }
      }
    }
    // Each case, whatever its outcome, must leave the "msr" lock released.
    EXPECT_TRUE(m.lock_is_free("msr")) << c.name;
  }
}

// With no state file the handler succeeds and counts the call under "nothing", whether or not the
// caller is root.
TEST(MsrRestoreHandler, NothingSavedNeedsNoRootAndTakesNoLock) {
  for (const bool root_or_unknown : {false, true}) {
    FakeMachine m;
    const auto r = restore(m, "100:5", root_or_unknown);
    ASSERT_TRUE(r.result.ok()) << outcome(r.result);
    EXPECT_EQ(report_text(r.result.value()), "0 write(s), nothing 1, held by 0");
    EXPECT_EQ(r.log, log_lines({"msr restore: nothing saved, nothing to restore"}));
    // No /run directory means no lock or state directory was created.
    EXPECT_FALSE(testing::file_exists(m.path("/run")));
  }
}

// Every failure must leave the state file's text exactly as read, and the lock free.
TEST(MsrRestoreHandler, FailuresLeaveTheStateFileAsRead) {
  struct Case {
    std::string name;
    std::optional<std::string> consumer;
    bool root_or_unknown = true;
    // A captureless lambda converts to this function pointer. The default prepares nothing.
    void (*prepare)(const Saved&) = [](const Saved&) {};
    std::string outcome;  // "{}" stands for the machine's root
    bool values_back = false;
  };
  const Case cases[] = {
      {.name = "bad consumer",
       .consumer = "x",
       .outcome = "BadInput: 'x' is not a consumer: PID:STARTED or PID, as the miner passes it"},
      {.name = "not root",
       .root_or_unknown = false,
       .outcome = "NotRoot: " + std::string(kNotRootMessage)},
      {.name = "state file not parsed",
       .prepare = [](const Saved& m) { m.put_msr_state("{}"); },
       .outcome = "Failed: the MSR state file is not readable: missing field `saved_at` at line 1 "
                  "column 2"},
      {.name = "record not replaced",
       .consumer = "100:5",
       .prepare =
           [](const Saved& m) {
             // A directory at this process's own temporary name makes the rewrite of the record
             // fail with EEXIST. 100:5 leaves while 200:6 still holds, so the handler must rewrite
             // the file rather than remove it.
             std::filesystem::create_directories(m.state_dir() + "/msr.tmp-" +
                                                 std::to_string(getpid()));
           },
       .outcome = "Failed: cannot write {}/run/sorrelkin-helper/msr.json: File exists (os error "
                  "17)"},
      // Every pair is written once; the ones of the CPU without a device fail.
      {.name = "write-back fails",
       .prepare =
           [](const Saved& m) {
             // Only a gone run on file: the values go back.
             SavedMsr gone = m.record;
             // Only 300, which is not running, stays on file. It is reaped and the write-back goes
             // ahead.
             gone.consumers = {{300, "1"}};
             m.put_msr_state(saved_msr_to_json(gone));
             // Without CPU 1's device, its 2 writes fail while CPU 0's 2 succeed, giving "2 of 4".
             // CPU 0's values are back, and the file is kept as written by prepare.
             std::filesystem::remove_all(m.path("/dev/cpu/1"));
           },
       .outcome = "Failed: 2 of 4 writes failed, the state file is kept: cannot open "
                  "{}/dev/cpu/1/msr for writing: No such file or directory (os error 2)",
       .values_back = true},
  };
  for (const Case& c : cases) {
    // Of the three consumers, 300 is not running while 100 and 200 are.
    const Saved m({{300, "1"}, {100, "5"}, {200, "6"}});
    c.prepare(m);
    // Captured after prepare, so a prepared file counts as the text that must survive.
    const auto text = m.msr_state_text();
    const auto r = restore(m, c.consumer, c.root_or_unknown);
    std::string expected = c.outcome;
    // Only the first "{}" is replaced by the machine's root.
    if (const auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, m.root());
    }
    EXPECT_EQ(outcome(r.result), expected) << c.name;
    EXPECT_EQ(m.msr_state_text(), text) << c.name;
    // values_back marks the one case where CPU 0 got its saved 0x11 and 0x33 back.
    EXPECT_EQ(m.reg(0, 0x1a4), c.values_back ? 0x11u : 0xfu) << c.name;
    EXPECT_EQ(m.reg(0, 0xc001102b), c.values_back ? 0x33u : 0xfu) << c.name;
    EXPECT_TRUE(m.lock_is_free("msr")) << c.name;
  }
}

// When presence cannot be told, the root caller gets a plain failure. The other caller gets
// NotRoot with a hint appended. Either way nothing is logged.
TEST(MsrRestoreHandler, WhetherAnythingIsSavedCannotBeTold) {
  // The state directory is a file: nothing can be looked at below it.
  for (const bool root_or_unknown : {false, true}) {
    FakeMachine m;
    // An empty regular file at the state directory's path makes every lookup below it fail with
    // ENOTDIR.
    testing::write_text_file(m.state_dir(), "");
    const auto r = restore(m, std::nullopt, root_or_unknown);
    const std::string look = "cannot look at " + m.msr_state() + ": Not a directory (os error 20)";
    EXPECT_EQ(outcome(r.result),
              root_or_unknown ? "Failed: " + look
                              : "NotRoot: " + look +
                                    ": whether MSR values are saved cannot be told without root; "
                                    "run through sudo");
    EXPECT_EQ(r.log, "");
  }
}

}  // namespace
}  // namespace sorrelkin::msr

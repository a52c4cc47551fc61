// msr apply called directly over fake machines: its report or failure, its
// log, the state file and the devices, without root.

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>

#include "ops/msr/msr_apply.h"
#include "ops/msr/msr_state.h"
#include "support/fake_machine.h"
#include "support/handler_run.h"

namespace sorrelkin::msr {
namespace {

using testing::FakeMachine;
using testing::handle;
using testing::log_lines;
using testing::outcome;

// Flattens a report into one string so a whole report can be compared in one check; std::to_string
// prints the two bools as 0 or 1, hence "dry run 0".
std::string report_text(const ApplyReport& r) {
  return r.preset + ", " + std::to_string(r.cpus) + " CPU(s), " + std::to_string(r.registers) +
         " register(s), dry run " + std::to_string(r.dry_run) + ", state kept " +
         std::to_string(r.state_kept);
}

// Reads and parses the MSR state file. A missing file records a test failure and returns an empty
// SavedMsr, so the comparisons that follow fail instead of dereferencing nothing. A file that does
// not parse also reports its raw text.
SavedMsr saved_on_file(const FakeMachine& m) {
  const auto text = m.msr_state_text();
  if (!text) {
    ADD_FAILURE() << "no state file";
    return {};
  }
  auto parsed = parse_saved_msr(*text);
  EXPECT_TRUE(parsed.ok()) << *text;
  return parsed.ok() ? parsed.value() : SavedMsr{};
}

// Runs msr_apply through handle, which returns the result together with the log captured during
// the call. By default there is no consumer, no dry run, and a caller that counts as root or
// unknown.
auto apply(const FakeMachine& m, const std::string& preset,
           std::optional<std::string> consumer = std::nullopt, bool dry_run = false,
           bool root_or_unknown = true) {
  return handle([&] {
    return msr_apply(Apply{.preset = preset, .dry_run = dry_run, .consumer = consumer},
                     root_or_unknown, m.paths());
  });
}

// The first apply saves the values read; later ones keep them, add each
// consumer once, reap the gone ones, and save only the CPUs not yet on file.
TEST(MsrApplyHandler, FirstSavesLaterOnesKeepAndAddEachConsumerOnce) {
  FakeMachine m;
  // These two live processes make the consumers "100:5" and "200:6" count as running, so neither
  // is reaped in the steps below.
  m.process(100, 1, "5");
  m.process(200, 1, "6");
  for (const std::uint64_t cpu : {0, 1}) {
    m.add_cpu(cpu);
    // The CPUs start from different values, 0x10 and 0x11, so that the saved values show which
    // value came from which CPU.
    m.put_reg(cpu, 0x1a4, 0x10 + cpu);
    m.put_reg(cpu, 0xc001102b, 0x2b00);
  }
  // The second entry gives no mask; the log below shows it written under the all-ones mask.
  const std::string list = "0x1a4:0xf0:0xf0,0xc001102b:0x5";
  const std::string state = m.msr_state();
  // Taken before the apply, as the lower bound for the saved_at that is written to the file.
  const auto before = static_cast<std::uint64_t>(time(nullptr));

  const auto first = apply(m, list, "100:5");
  ASSERT_TRUE(first.result.ok()) << outcome(first.result);
  EXPECT_EQ(report_text(first.result.value()),
            "custom, 2 CPU(s), 2 register(s), dry run 0, state kept 1");
  // For each register the log joins the current values, one per CPU, with '/' in CPU order.
  EXPECT_EQ(first.log,
            log_lines({"msr apply: preset custom (2 register(s)) on 2 CPU(s)",
                       "msr 0x1a4: current 0x10/0x11, writing 0xf0 under mask 0xf0",
                       "msr 0xc001102b: current 0x2b00, writing 0x5 under mask 0xffffffffffffffff",
                       "msr apply: original values saved to " + state,
                       "msr apply: 2 register(s) written on 2 CPU(s)"}));
  SavedMsr expected{.saved_at = 0,
                    .preset = "custom",
                    .registers = {{0x1a4, {{0, 0x10}, {1, 0x11}}},
                                  {0xc001102b, {{0, 0x2b00}, {1, 0x2b00}}}},
                    .consumers = {{.pid = 100, .started = "5"}}};
  SavedMsr saved = saved_on_file(m);
  EXPECT_GE(saved.saved_at, before);
  EXPECT_LE(saved.saved_at, static_cast<std::uint64_t>(time(nullptr)));
  expected.saved_at = saved.saved_at;
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(m.reg(0, 0x1a4), 0xf0u);
  // Worked example: (0x11 & ~0xf0) | (0xf0 & 0xf0) = 0x01 | 0xf0 = 0xf1.
  EXPECT_EQ(m.reg(1, 0x1a4), 0xf1u);  // bits outside the mask keep the value read
  EXPECT_EQ(m.reg(1, 0xc001102b), 0x5u);

  // A CPU comes online, and each consumer applies another list: the values
  // on file stay those from before the first apply; the new CPU's and the
  // new register's are those read now.
  m.add_cpu(2);
  // The new register is set only on CPU 2. CPUs 0 and 1 have no value for it, and they are
  // expected on file as 0.
  m.put_reg(2, 0x1a4, 0x12);
  m.put_reg(2, 0xc0011020, 0x77);
  struct Step {
    std::optional<std::string> consumer;
    std::string log;  // after the first two lines
    std::vector<Consumer> consumers;
  };
  // Consumer 200:6 is added once, and 100:5 applying again adds no duplicate. An apply with no
  // consumer is appended as pid 0 with no start time.
  const Step steps[] = {
      {"200:6", "kept, 2 consumer(s) now", {{100, "5"}, {200, "6"}}},
      {"100:5", "kept, 2 consumer(s) now", {{100, "5"}, {200, "6"}}},
      {std::nullopt, "kept, 3 consumer(s) now", {{100, "5"}, {200, "6"}, {0, std::nullopt}}},
  };
  for (const Step& step : steps) {
    const auto again = apply(m, "0x1a4:0x1:0x1,0xc0011020:0x9", step.consumer);
    ASSERT_TRUE(again.result.ok()) << outcome(again.result);
    EXPECT_TRUE(again.log.find("msr apply: " + state +
                               " already holds the original values (an apply not restored); " +
                               step.log + "\n") != std::string::npos)
        << again.log;
    // CPU 2's value for 0x1a4 joins the saved values on every step. The new register is pushed
    // only once, on the first pass, because after that the list holds 3 registers.
    expected.registers[0].values = {{0, 0x10}, {1, 0x11}, {2, 0x12}};
    expected.consumers = step.consumers;
    if (expected.registers.size() == 2) {
      expected.registers.push_back({0xc0011020, {{0, 0}, {1, 0}, {2, 0x77}}});
    }
    EXPECT_EQ(saved_on_file(m), expected);
  }
  // 0x12 with bit 0 set under mask 0x1 gives 0x13.
  EXPECT_EQ(m.reg(2, 0x1a4), 0x13u);
  EXPECT_EQ(m.reg(2, 0xc0011020), 0x9u);

  // The anonymous consumer counts as gone: reaped, then added again.
  const auto anonymous = apply(m, "0x1a4:0x1:0x1");
  ASSERT_TRUE(anonymous.result.ok()) << outcome(anonymous.result);
  EXPECT_TRUE(anonymous.log.find(
                  log_lines({"msr: consumer 0 is gone (no such process); its entry is reaped",
                             "msr apply: " + state +
                                 " already holds the original values (an apply not restored); "
                                 "kept, 3 consumer(s) now"})) != std::string::npos)
      << anonymous.log;
  EXPECT_EQ(saved_on_file(m), expected);
}

// auto on a zen4 CPU: the name, the four overlapping registers read and
// written as eight little-endian bytes each, in table order.
TEST(MsrApplyHandler, AutoOnZen4WritesTheOverlappingRegistersInTableOrder) {
  const FakeMachine m(2);
  // Builds an expected device model for each CPU from its start bytes. The bytes are laid out one
  // after another across the register windows, in window order, so that each register can be read
  // back as eight little-endian bytes.
  std::map<std::uint64_t, testing::DeviceModel> models;
  for (const std::uint64_t cpu : {0, 1}) {
    testing::DeviceModel& model = models[cpu];
    const std::string& bytes = m.start_bytes().at(cpu);
    std::size_t at = 0;
    for (const auto& [begin, end] : testing::kRegisterWindows) {
      for (std::uint32_t a = begin; a < end; ++a) {
        model.bytes[a] = static_cast<unsigned char>(bytes[at++]);
      }
    }
  }

  // A dry run by a caller that is not root reads and leaves all as it was.
  const std::string untouched = m.snapshot();
  // A dry run passes even though root_or_unknown is false. It must leave the machine byte for byte
  // as it was and create no state directory.
  const auto dry = apply(m, "auto", std::nullopt, true, false);
  ASSERT_TRUE(dry.result.ok()) << outcome(dry.result);
  EXPECT_EQ(report_text(dry.result.value()),
            "zen4, 2 CPU(s), 4 register(s), dry run 1, state kept 0");
  EXPECT_TRUE(dry.log.starts_with(
      log_lines({"msr apply: preset zen4 (4 register(s)) on 2 CPU(s), dry run"})));
  EXPECT_EQ(m.snapshot(), untouched);
  EXPECT_FALSE(testing::file_exists(m.state_dir()));

  // The values before any write, which are what the real apply must save.
  std::vector<SavedRegister> read;
  for (const testing::Setting& s : testing::kZen4) {
    read.push_back({s.addr, {{0, models[0].read(s.addr)}, {1, models[1].read(s.addr)}}});
  }
  const auto before = models;
  for (const testing::Setting& s : testing::kZen4) {
    for (auto& [cpu, model] : models) {
      const std::uint64_t old = before.at(cpu).read(s.addr);
      model.write(s.addr, (old & ~s.mask) | (s.value & s.mask));
    }
  }
  // The preset is matched after trimming and ignoring case, so " Auto " still selects zen4.
  const auto applied = apply(m, " Auto ");
  ASSERT_TRUE(applied.result.ok()) << outcome(applied.result);
  EXPECT_EQ(report_text(applied.result.value()),
            "zen4, 2 CPU(s), 4 register(s), dry run 0, state kept 1");
  EXPECT_EQ(saved_on_file(m).preset, "zen4");
  EXPECT_EQ(saved_on_file(m).registers, read);
  for (const std::uint64_t cpu : {0, 1}) {
    EXPECT_EQ(m.window_bytes(cpu), models[cpu].window_bytes()) << "CPU " << cpu;
  }
}

TEST(MsrApplyHandler, FailuresChangeNothingBeforeTheWrites) {
  struct Case {
    std::string name;
    std::string preset = "intel";
    std::optional<std::string> consumer;
    bool dry_run = false;
    bool root_or_unknown = true;
    // Prepares the fake machine before the apply; the default leaves it as built.
    void (*prepare)(const FakeMachine&) = [](const FakeMachine&) {};
    std::string outcome;
    // This is true for failures that come after the lock is taken. For those, the state directory
    // and the lock file remain even though nothing else changed.
    bool locked = false;  // the state directory and lock file made
  };
  const std::string not_preset =
      "' is not an MSR preset (auto, off, zen1, zen2, zen3, zen4, zen5, intel) nor a custom "
      "list addr:value:mask,...";
  const std::string no_device =
      "Failed: no MSR device under /dev/cpu: the msr module is not loaded (modprobe msr)";
  const Case cases[] = {
      {.name = "unknown preset", .preset = "fast", .outcome = "BadInput: 'fast" + not_preset},
      {.name = "bad custom list",
       .preset = "0x1a4:1,",
       .outcome = "BadInput: '' is not addr:value or addr:value:mask"},
      {.name = "auto without identity",
       .preset = "auto",
       .prepare = [](const FakeMachine& m) { m.cpuinfo("processor\t: 0\n"); },
       .outcome = "Failed: cannot read the CPU's family and model"},
      {.name = "bad consumer",
       .consumer = "12:x",
       .outcome = "BadInput: '12:x' is not a consumer: PID:STARTED or PID, as the miner passes it"},
      {.name = "not root", .root_or_unknown = false, .outcome = "NotRoot: " + std::string(kNotRootMessage)},
      {.name = "no device",
       .prepare = [](const FakeMachine& m) { std::filesystem::remove_all(m.path("/dev/cpu")); },
       .outcome = no_device},
      {.name = "no device, dry run",
       .dry_run = true,
       .prepare = [](const FakeMachine& m) { std::filesystem::remove_all(m.path("/dev/cpu")); },
       .outcome = no_device},
      {.name = "unreadable register",
       .prepare = [](const FakeMachine& m) { testing::link_fake_msr(m.root(), 1, "/dev/null"); },
       .outcome = "Failed: cannot read MSR 0x1a4 on CPU 1: failed to fill whole buffer",
       .locked = true},
      {.name = "unreadable register, dry run",
       .dry_run = true,
       .prepare = [](const FakeMachine& m) { testing::link_fake_msr(m.root(), 1, "/dev/null"); },
       .outcome = "Failed: cannot read MSR 0x1a4 on CPU 1: failed to fill whole buffer"},
      {.name = "state file not parsed",
       .prepare = [](const FakeMachine& m) { m.put_msr_state("["); },
       .outcome = "Failed: the MSR state file is not readable: EOF while parsing a list at line 1 "
                  "column 1",
       .locked = true},
  };
  for (const Case& c : cases) {
    const FakeMachine m(2);
    c.prepare(m);
    const std::string before = m.snapshot();
    const std::string registers_before = m.window_bytes(0);
    const auto state_before = m.msr_state_text();
    // Each case runs on a fresh two-CPU machine, so no lock or state file carries over from one
    // case to the next.
    const auto r = apply(m, c.preset, c.consumer, c.dry_run, c.root_or_unknown);
    EXPECT_EQ(outcome(r.result), c.outcome) << c.name;
    EXPECT_EQ(m.msr_state_text(), state_before) << c.name;
    // The lock file is expected to exist if the case reached the lock, or if a state file was
    // already there before the apply.
    EXPECT_EQ(testing::file_exists(m.state_dir() + "/msr.lock"), c.locked || state_before.has_value())
        << c.name;
    // No register written, and apart from the lock nothing else changed.
    if (!c.locked && !state_before) {
      EXPECT_EQ(m.snapshot(), before) << c.name;
    }
    EXPECT_EQ(m.window_bytes(0), registers_before) << c.name;
    // No log line mentions "written", which shows that the write step was never reached.
    EXPECT_EQ(r.log.find("written"), std::string::npos) << c.name << "\n" << r.log;
  }
}

TEST(MsrApplyHandler, FailedWritePutsBackTheWritesBeforeItAndKeepsTheConsumer) {
  const FakeMachine m(3);
  m.process(100, 1, "5");
  // CPU 2 reads as zeros and fails every write, so the writes to CPUs 0 and 1 happen first and
  // then have to be undone.
  testing::link_fake_msr(m.root(), 2, "/dev/full");  // reads zeros, refuses writes
  const std::string before0 = m.window_bytes(0);
  const std::string before1 = m.window_bytes(1);
  const std::uint64_t old0 = m.reg(0, 0x1a4);
  const std::uint64_t old1 = m.reg(1, 0x1a4);

  const auto r = apply(m, "intel", "100:5");
  // The message counts the two earlier writes, one each on CPUs 0 and 1, that were restored.
  EXPECT_EQ(outcome(r.result),
            "Failed: cannot write MSR 0x1a4 on CPU 2: No space left on device (os error 28); the "
            "2 write(s) before it were put back");
  EXPECT_TRUE(r.log.ends_with(log_lines({"msr apply: original values saved to " + m.msr_state()})))
      << r.log;
  EXPECT_EQ(m.window_bytes(0), before0);
  EXPECT_EQ(m.window_bytes(1), before1);
  SavedMsr saved = saved_on_file(m);
  // The state file saved before the writes is kept. It holds CPU 2's value as read, 0, and it
  // holds the consumer.
  EXPECT_EQ(saved.registers,
            (std::vector<SavedRegister>{{0x1a4, {{0, old0}, {1, old1}, {2, 0}}}}));
  EXPECT_EQ(saved.consumers, (std::vector<Consumer>{{100, "5"}}));
  // The lock is released even though the apply failed.
  EXPECT_TRUE(m.lock_is_free("msr"));
}

}  // namespace
}  // namespace sorrelkin::msr

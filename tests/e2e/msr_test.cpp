// msr apply and msr restore, run as the built binary in a private mount
// namespace: a fake /dev/cpu of sparse device files, a fake /proc/cpuinfo and
// a temporary /run. Consumers are real processes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "support/fake_machine.h"
#include "support/run_helper.h"
#include "text.h"

namespace sorrelkin::testing {
namespace {

// The state file's path as the program prints it in its log and failure messages; the tests
// compare it against that text, while the file itself lives under the fake root and is reached
// through state_file().
constexpr const char* kStateFile = "/run/sorrelkin-helper/msr.json";
// A cpuinfo with an AuthenticAMD vendor line and two processor entries. The tests expect an apply
// without --preset on this text to choose zen4.
constexpr const char* kZen4Cpuinfo =
    "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 97\n"
    "model name\t: Test CPU\n\nprocessor\t: 1\n";
// The failure message the tests expect for a privileged command run without root. The tests expect
// exit status 3 with it.
constexpr const char* kNotRoot =
    "not root: run through sudo (sorrelkin-helper install prints the sudoers line)";

// A machine: dev/cpu with fake devices, cpuinfo, and run/ for the state
// directory, with a model of each device to check its bytes against.
class Machine {
 public:
  // Writes the cpuinfo and creates run/ under the fake root before any device. CPUs are added in
  // the order given, and each one's model is filled as its device is created.
  explicit Machine(const std::vector<std::uint64_t>& cpus) {
    fake_.cpuinfo(kZen4Cpuinfo);
    std::filesystem::create_directories(fake_.path("/run"));
    for (const std::uint64_t cpu : cpus) add_cpu(cpu);
  }

  // A CPU's device, as when the CPU comes online.
  void add_cpu(std::uint64_t cpu) {
    // The device must exist before put_window_bytes writes into it. operator[] creates a fresh
    // model for a new CPU, and an existing one for a CPU added again.
    fake_.add_cpu(cpu);
    DeviceModel& model = models_[cpu];
    // Distinct bytes, the same on CPUs of equal parity.
    for (const auto& [begin, end] : kRegisterWindows) {
      for (std::uint32_t a = begin; a < end; ++a) {
        // The byte depends only on the address and the CPU's parity. For example, address 0x10
        // gives 0x70 ^ 0x5a = 0x2a on even CPUs and 0x70 ^ 0xa5 = 0xd5 on odd ones. Two CPUs of
        // different parity therefore show two current values per register in the apply log.
        model.bytes[a] = static_cast<unsigned char>((a * 7) ^ (cpu % 2 == 0 ? 0x5a : 0xa5));
      }
    }
    // Copies the model into the device file so that device and model start equal. Every later
    // check compares the two.
    fake_.put_window_bytes(cpu, model.window_bytes());
  }

  // Runs the built binary inside the fake machine. With as_nobody set, it runs as an ordinary user
  // instead of root.
  RunResult run(std::vector<std::string> args, bool as_nobody = false) const {
    return fake_.run(std::move(args), as_nobody);
  }
  // The run description without starting it, so callers can set limits, timeouts or open
  // descriptors first, or start it in the background.
  Run run_of(std::vector<std::string> args) const { return fake_.run_of(std::move(args)); }

  const std::string& root() const { return fake_.root(); }
  std::string state_dir() const { return fake_.state_dir(); }
  std::string state_file() const { return fake_.msr_state(); }
  std::optional<std::string> state_text() const { return fake_.msr_state_text(); }
  // at() aborts the test on a CPU that was never added rather than creating an empty model.
  DeviceModel& model(std::uint64_t cpu) { return models_.at(cpu); }
  const std::map<std::uint64_t, DeviceModel>& models() const { return models_; }
  // Back to models taken earlier, as when a restore puts every value back.
  void reset_models(std::map<std::uint64_t, DeviceModel> models) { models_ = std::move(models); }

  // Every device's bytes equal its model's. Links to failing devices and
  // nodes that are no files (a FIFO) hold no bytes to compare.
  void expect_devices_match(const std::string& when) const {
    // Models are visited in CPU order. A CPU whose device was removed would fail is_regular_file
    // and be skipped as well.
    for (const auto& [cpu, model] : models_) {
      const std::string device = fake_msr_path(root(), cpu);
      if (std::filesystem::is_symlink(device) || !std::filesystem::is_regular_file(device)) {
        continue;
      }
      EXPECT_EQ(fake_.window_bytes(cpu), model.window_bytes()) << when << ", CPU " << cpu;
    }
  }

 private:
  FakeMachine fake_;
  std::map<std::uint64_t, DeviceModel> models_;
};

bool can_run() { return running_as_root() && std::filesystem::is_directory("/dev/cpu"); }
#define SKIP_UNLESS_ROOT()                                                               \
  if (!can_run()) GTEST_SKIP() << "needs root (private mount namespaces) and a /dev/cpu " \
                                  "directory to mount the fake devices over"

// The program's standard error prefixes every log line with its name and ends each with a line
// feed. The tests build expected logs through this helper.
std::string log(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "[sorrelkin-helper] " + line + "\n";
  return out;
}

// The state file's text as the program writes it: two-space indentation,
// declared member order, no line break at the end.
struct SavedRegister {
  std::uint32_t addr;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> values;
};
// Writes the program's JSON by hand, so any change to the program's formatting or member order
// breaks the equality checks. Each register's values are (CPU, value) pairs. A consumer
// "pid:started" becomes a pid member and a started string, while a bare "0" gives only {"pid": 0}.
// Empty lists are written as [].
std::string state_text(std::uint64_t saved_at, const std::string& preset,
                       const std::vector<SavedRegister>& registers,
                       const std::vector<std::string>& consumers) {
  std::string t = "{\n  \"saved_at\": " + std::to_string(saved_at) + ",\n  \"preset\": \"" + preset +
                  "\",\n  \"registers\": ";
  if (registers.empty()) t += "[]";
  for (std::size_t r = 0; r < registers.size(); ++r) {
    t += (r == 0 ? "[\n" : ",\n");
    t += "    {\n      \"addr\": " + std::to_string(registers[r].addr) + ",\n      \"values\": [";
    const auto& values = registers[r].values;
    for (std::size_t v = 0; v < values.size(); ++v) {
      t += (v == 0 ? "\n" : ",\n");
      t += "        [\n          " + std::to_string(values[v].first) + ",\n          " +
           std::to_string(values[v].second) + "\n        ]";
    }
    // A register with no values closes its list on the same line as "[", matching the empty-list
    // form used for registers and consumers.
    t += values.empty() ? "]\n    }" : "\n      ]\n    }";
  }
  if (!registers.empty()) t += "\n  ]";
  t += ",\n  \"consumers\": ";
  if (consumers.empty()) t += "[]";
  for (std::size_t c = 0; c < consumers.size(); ++c) {
    t += (c == 0 ? "[\n" : ",\n");
    const std::size_t colon = consumers[c].find(':');
    // The pid is pasted in as a bare number, and the text after the first colon becomes the
    // started string. The test never parses these.
    t += "    {\n      \"pid\": " + consumers[c].substr(0, colon);
    if (colon != std::string::npos) t += ",\n      \"started\": \"" + consumers[c].substr(colon + 1) + "\"";
    t += "\n    }";
  }
  if (!consumers.empty()) t += "\n  ]";
  return t + "\n}";
}

// The saved_at of a state text, which the test cannot know in advance.
std::uint64_t saved_at_of(const std::string& text) {
  const std::string key = "\"saved_at\": ";
  const std::size_t at = text.find(key) + key.size();
  return parse_decimal_u64(text.substr(at, text.find(',', at) - at)).value_or(0);
}

// One entry per kZen4 setting, in the preset's order, each holding every model's current value in
// ascending CPU order. Called before the models are applied, this is what the first apply should
// save.
std::vector<SavedRegister> zen4_registers(const Machine& m) {
  std::vector<SavedRegister> registers;
  for (const Setting& s : kZen4) {
    SavedRegister r{s.addr, {}};
    for (const auto& [cpu, model] : m.models()) r.values.push_back({cpu, model.read(s.addr)});
    registers.push_back(r);
  }
  return registers;
}

// The per-register log lines of a zen4 apply over the machine's models.
std::vector<std::string> zen4_register_lines(const Machine& m) {
  std::vector<std::string> lines;
  for (const Setting& s : kZen4) {
    std::set<std::uint64_t> values;
    for (const auto& [cpu, model] : m.models()) values.insert(model.read(s.addr));
    std::string current;
    for (const std::uint64_t v : values) current += (current.empty() ? "" : "/") + format_hex(v);
    lines.push_back("msr " + format_hex(s.addr) + ": current " + current + ", writing " +
                    format_hex(s.value) + " under mask " + format_hex(s.mask));
  }
  return lines;
}

// Applies zen4 to the models, register by register, CPU by CPU, from the
// values read before the first write.
void apply_zen4(Machine& m) {
  std::map<std::uint64_t, DeviceModel> before = m.models();
  for (const Setting& s : kZen4) {
    for (auto& [cpu, model] : before) {
      const std::uint64_t old = model.read(s.addr);
      m.model(cpu).write(s.addr, (old & ~s.mask) | (s.value & s.mask));
    }
  }
}

// The failure answer line of a message that needs no escaping.
std::string failure_line(const std::string& message) {
  return "{\"error\":\"" + message + "\",\"ok\":false}\n";
}

// Takes a by value so the caller's first vector is left alone and the result can be built in one
// expression.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A directory under dev/cpu that is not a CPU must not be counted, so three CPUs are expected. The
// clock is read before the run to bound saved_at from both sides, and the state file must be
// created with mode 0600.
TEST(MsrE2e, FirstApplySavesThenWritesEveryCpu) {
  SKIP_UNLESS_ROOT();
  Machine m({0, 1, 2});
  std::filesystem::create_directories(m.root() + "/dev/cpu/microcode");
  const LiveProcess a;
  const std::vector<SavedRegister> originals = zen4_registers(m);
  const std::vector<std::string> register_lines = zen4_register_lines(m);
  const std::uint64_t before = static_cast<std::uint64_t>(time(nullptr));

  // The first apply, with one live consumer. It must save the original values and then write every
  // CPU.
  const RunResult r = m.run({"msr", "apply", "--consumer", a.consumer()});
  EXPECT_EQ(r.out, "{\"cpus\":3,\"dry_run\":false,\"ok\":true,\"preset\":\"zen4\",\"registers\":4,"
                   "\"state_kept\":true}\n");
  EXPECT_EQ(r.err, log(concat(concat({"msr apply: preset zen4 (4 register(s)) on 3 CPU(s)"},
                                     register_lines),
                              {"msr apply: original values saved to " + std::string(kStateFile),
                               "msr apply: 4 register(s) written on 3 CPU(s)"})));
  EXPECT_EQ(r.exit_status, 0);

  const std::string text = m.state_text().value_or("");
  const std::uint64_t saved_at = saved_at_of(text);
  EXPECT_GE(saved_at, before);
  EXPECT_LE(saved_at, static_cast<std::uint64_t>(time(nullptr)));
  EXPECT_EQ(text, state_text(saved_at, "zen4", originals, {a.consumer()}));
  struct stat st {};
  ASSERT_EQ(stat(m.state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The models are updated only after the state text has been checked against the originals. That
  // check needs the values from before the apply.
  apply_zen4(m);
  m.expect_devices_match("after the apply");
}

// After one apply, the models hold the applied values. The later applies must log those values as
// current while the state file keeps the ones saved first.
TEST(MsrE2e, LaterAppliesKeepTheSavedValuesAndAddEachConsumerOnce) {
  SKIP_UNLESS_ROOT();
  Machine m({0, 1});
  const LiveProcess a;
  const LiveProcess b;
  const std::vector<SavedRegister> originals = zen4_registers(m);
  ASSERT_EQ(m.run({"msr", "apply", "--consumer", a.consumer()}).exit_status, 0);
  const std::uint64_t saved_at = saved_at_of(m.state_text().value_or(""));
  apply_zen4(m);
  const std::vector<std::string> register_lines = zen4_register_lines(m);

  // The same consumer twice: the second apply must not add a duplicate, so the count stays at two.
  for (const std::string& consumer : {b.consumer(), b.consumer()}) {
    const RunResult r = m.run({"msr", "apply", "--preset", "zen5", "--consumer", consumer});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The expected zen5 log reuses the lines built from kZen4 over the applied models. The device
    // check after the loop also requires that the zen5 writes leave the bytes as zen4 left them.
    EXPECT_EQ(r.err, log(concat(concat({"msr apply: preset zen5 (4 register(s)) on 2 CPU(s)"},
                                       register_lines),
                                {"msr apply: " + std::string(kStateFile) +
                                     " already holds the original values (an apply not "
                                     "restored); kept, 2 consumer(s) now",
                                 "msr apply: 4 register(s) written on 2 CPU(s)"})));
    // The values from before the first apply, not the ones read now.
    EXPECT_EQ(m.state_text(), state_text(saved_at, "zen4", originals, {a.consumer(), b.consumer()}));
  }
  m.expect_devices_match("after three applies");

  // Another preset adds only the register not on file, with the value read
  // now; preset and saved_at stay.
  const RunResult intel = m.run({"msr", "apply", "--preset", "intel", "--consumer", a.consumer()});
  EXPECT_EQ(intel.exit_status, 0) << intel.err;
  std::vector<SavedRegister> with_intel = originals;
  with_intel.push_back({0x1a4, {{0, m.model(0).read(0x1a4)}, {1, m.model(1).read(0x1a4)}}});
  EXPECT_EQ(m.state_text(), state_text(saved_at, "zen4", with_intel, {a.consumer(), b.consumer()}));
}

// The models are never applied here, so they keep the original bytes of every CPU. This lets them
// serve both as the expected saved values and as the expected bytes after the final restore.
TEST(MsrE2e, CpuOnlineBetweenTwoAppliesIsPutBackByTheLastRestore) {
  SKIP_UNLESS_ROOT();
  Machine m({0, 2});
  const LiveProcess a;
  const LiveProcess b;
  ASSERT_EQ(m.run({"msr", "apply", "--consumer", a.consumer()}).exit_status, 0);
  const std::uint64_t saved_at = saved_at_of(m.state_text().value_or(""));
  // CPU 1 comes online holding its own values; the second apply saves them,
  // in CPU order, before it writes the preset on it.
  m.add_cpu(1);
  // CPU 1 sorts between CPUs 0 and 2, so the saved values must be merged in CPU order rather than
  // appended.
  const RunResult second = m.run({"msr", "apply", "--consumer", b.consumer()});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(m.state_text(), state_text(saved_at, "zen4", zen4_registers(m),
                                       {a.consumer(), b.consumer()}));

  ASSERT_EQ(m.run({"msr", "restore", "--consumer", a.consumer()}).exit_status, 0);
  const RunResult last = m.run({"msr", "restore", "--consumer", b.consumer()});
  // 12 writes means 4 registers on 3 CPUs, including the one that came online between the two
  // applies.
  EXPECT_EQ(last.out, "{\"held_by\":0,\"nothing\":false,\"ok\":true,\"writes\":12}\n");
  EXPECT_EQ(last.exit_status, 0) << last.err;
  m.expect_devices_match("after both runs restored");
}

// Without --consumer, the entry is recorded as pid 0. The next apply treats that entry as gone,
// reaps it, and then adds its own, so one consumer remains.
TEST(MsrE2e, ApplyWithoutConsumerReapsTheAnonymousEntryAndAddsItAgain) {
  SKIP_UNLESS_ROOT();
  Machine m({0});
  ASSERT_EQ(m.run({"msr", "apply", "--preset", "intel"}).exit_status, 0);
  const RunResult r = m.run({"msr", "apply", "--preset", "intel"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("[sorrelkin-helper] msr: consumer 0 is gone (no such process); its entry "
                       "is reaped\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kept, 1 consumer(s) now"), std::string::npos) << r.err;
}

// The list tolerates spaces, an uppercase 0X prefix and hex digits without a prefix. Entries read
// as address, value and mask. Both entries name 0x1a4, so two registers are reported and two
// identical saved entries are expected.
TEST(MsrE2e, CustomListNamingOneRegisterTwice) {
  SKIP_UNLESS_ROOT();
  Machine m({0});
  const std::uint64_t a4 = m.model(0).read(0x1a4);
  const std::uint64_t b = m.model(0).read(0xc001102b);
  const RunResult first = m.run({"msr", "apply", "--preset", " 0x1a4:0xf0:0xf0, 0X1A4:3:f "});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_NE(first.err.find("msr apply: preset custom (2 register(s)) on 1 CPU(s)\n"),
            std::string::npos);
  // Each value is computed from the one read before any write: the later
  // setting wins.
  EXPECT_EQ(get_fake_register(m.root(), 0, 0x1a4), (a4 & ~0xfull) | 3);
  const std::string text = m.state_text().value_or("");
  const std::uint64_t saved_at = saved_at_of(text);
  EXPECT_EQ(text, state_text(saved_at, "custom", {{0x1a4, {{0, a4}}}, {0x1a4, {{0, a4}}}}, {"0"}));

  // Over a kept record an address is added once.
  const RunResult second = m.run({"msr", "apply", "--preset", "0xc001102b:1,0xc001102b:2"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(m.state_text(),
            state_text(saved_at, "custom",
                       {{0x1a4, {{0, a4}}}, {0x1a4, {{0, a4}}}, {0xc001102b, {{0, b}}}}, {"0"}));
}

// A dry run needs no root. It only reads, so no state directory is created and state_kept is
// false.
TEST(MsrE2e, DryRunAsAnOrdinaryUserReadsOnly) {
  SKIP_UNLESS_ROOT();
  Machine m({0, 1});
  const std::vector<std::string> register_lines = zen4_register_lines(m);
  const RunResult r = m.run({"msr", "apply", "--dry-run"}, /*as_nobody=*/true);
  EXPECT_EQ(r.out, "{\"cpus\":2,\"dry_run\":true,\"ok\":true,\"preset\":\"zen4\",\"registers\":4,"
                   "\"state_kept\":false}\n");
  EXPECT_EQ(r.err, log(concat({"msr apply: preset zen4 (4 register(s)) on 2 CPU(s), dry run"},
                              register_lines)));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(file_exists(m.state_dir()));
  m.expect_devices_match("after a dry run");
}

// CPU 2's device is a link to /dev/full. Reads from it give zeros and writes fail with ENOSPC, so
// the apply fails on CPU 2 after CPUs 0 and 1 were written.
TEST(MsrE2e, FailedWritePutsBackTheWritesBeforeIt) {
  SKIP_UNLESS_ROOT();
  Machine m({0, 1});
  link_fake_msr(m.root(), 2, "/dev/full");  // reads zeros, refuses writes
  const LiveProcess a;
  const std::string original0 = window_bytes(m.root(), 0);
  const std::string original1 = window_bytes(m.root(), 1);

  const RunResult r = m.run({"msr", "apply", "--preset", "intel", "--consumer", a.consumer()});
  // The count of 2 is the writes on CPUs 0 and 1 that came before the failure and were put back.
  const std::string message =
      "cannot write MSR 0x1a4 on CPU 2: No space left on device (os error 28); the 2 write(s) "
      "before it were put back";
  EXPECT_EQ(r.out, failure_line(message));
  EXPECT_TRUE(r.err.ends_with("msr apply: original values saved to " + std::string(kStateFile) +
                              "\n[sorrelkin-helper] error: " + message + "\n"))
      << r.err;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(window_bytes(m.root(), 0), original0);
  EXPECT_EQ(window_bytes(m.root(), 1), original1);
  // The state file still names this run, for restore to find.
  const std::string text = m.state_text().value_or("");
  // The saved value for CPU 2 is 0, read from /dev/full. The file stays and still names the
  // consumer, so a later restore can run.
  EXPECT_EQ(text, state_text(saved_at_of(text), "intel",
                             {{0x1a4, {{0, m.model(0).read(0x1a4)},
                                       {1, m.model(1).read(0x1a4)},
                                       {2, 0}}}},
                             {a.consumer()}));
}

// Two consumers hold the registers, and the first to leave must write nothing. Only the last
// restore writes, 8 times for 4 registers on 2 CPUs.
TEST(MsrE2e, RestoreWhileAnotherConsumerHoldsWritesNothing) {
  SKIP_UNLESS_ROOT();
  Machine m({0, 1});
  const LiveProcess a;
  const LiveProcess b;
  const std::vector<SavedRegister> originals = zen4_registers(m);
  ASSERT_EQ(m.run({"msr", "apply", "--consumer", a.consumer()}).exit_status, 0);
  ASSERT_EQ(m.run({"msr", "apply", "--consumer", b.consumer()}).exit_status, 0);
  apply_zen4(m);
  const std::uint64_t saved_at = saved_at_of(m.state_text().value_or(""));

  const RunResult r = m.run({"msr", "restore", "--consumer", a.consumer()});
  EXPECT_EQ(r.out, "{\"held_by\":1,\"nothing\":false,\"ok\":true,\"writes\":0}\n");
  EXPECT_EQ(r.err, log({"msr restore: 4 register(s) saved at " + std::to_string(saved_at) +
                            " (preset zen4), 2 consumer(s)",
                        "msr restore: consumer " + a.consumer() + " leaves",
                        "msr restore: 1 consumer(s) still hold the registers; nothing written "
                        "back"}));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(m.state_text(), state_text(saved_at, "zen4", originals, {b.consumer()}));
  m.expect_devices_match("after a restore that writes nothing");

  // The last one leaves: every value goes back, byte for byte.
  const RunResult last = m.run({"msr", "restore", "--consumer", b.consumer()});
  EXPECT_EQ(last.out, "{\"held_by\":0,\"nothing\":false,\"ok\":true,\"writes\":8}\n");
  EXPECT_EQ(last.err, log({"msr restore: 4 register(s) saved at " + std::to_string(saved_at) +
                               " (preset zen4), 1 consumer(s)",
                           "msr restore: consumer " + b.consumer() + " leaves",
                           "msr restore: 8 write(s) done, state file removed"}));
  EXPECT_EQ(last.exit_status, 0);
  EXPECT_FALSE(file_exists(m.state_file()));
  // The bytes are a pure function of address and CPU, so a fresh machine with the same CPUs holds
  // exactly the original bytes.
  Machine fresh({0, 1});  // the same starting bytes
  for (const std::uint64_t cpu : {0, 1}) {
    EXPECT_EQ(window_bytes(m.root(), cpu), window_bytes(fresh.root(), cpu)) << "CPU " << cpu;
  }
}

// The consumer is taken from a process that ends when its scope closes. With pid 0, both entries
// name no live process, so a restore without --consumer reaps both and writes back everything.
TEST(MsrE2e, RestoreWithoutConsumerWhenEveryConsumerHasGone) {
  SKIP_UNLESS_ROOT();
  Machine m({0, 3});
  std::string gone;
  {
    const LiveProcess short_lived;
    gone = short_lived.consumer();
  }
  std::filesystem::create_directories(m.state_dir());
  chmod(m.state_dir().c_str(), 0700);
  // The state file is written by hand, with values chosen for the check. Three (CPU, value) pairs
  // in total, so three writes are expected.
  write_text_file(m.state_file(),
                  state_text(7, "custom", {{0x1a4, {{0, 5}, {3, 6}}}, {0xc001102b, {{3, 9}}}},
                             {"0", gone}));

  const RunResult r = m.run({"msr", "restore"});
  EXPECT_EQ(r.out, "{\"held_by\":0,\"nothing\":false,\"ok\":true,\"writes\":3}\n");
  EXPECT_EQ(r.err, log({"msr restore: 2 register(s) saved at 7 (preset custom), 2 consumer(s)",
                        "msr: consumer 0 is gone (no such process); its entry is reaped",
                        "msr: consumer " + gone + " is gone (no such process); its entry is reaped",
                        "msr restore: 3 write(s) done, state file removed"}));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(file_exists(m.state_file()));
  EXPECT_EQ(get_fake_register(m.root(), 0, 0x1a4), 5u);
  EXPECT_EQ(get_fake_register(m.root(), 3, 0x1a4), 6u);
  EXPECT_EQ(get_fake_register(m.root(), 3, 0xc001102b), 9u);
}

// CPU 5 appears in the saved values but has no device. Its two entries fail, the entries for CPUs
// 0 and 1 are still written, and the file is kept unchanged.
TEST(MsrE2e, FailedWriteBackKeepsTheStateFileAsRead) {
  SKIP_UNLESS_ROOT();
  Machine m({0, 1});
  const LiveProcess a;
  std::filesystem::create_directories(m.state_dir());
  chmod(m.state_dir().c_str(), 0700);
  // CPU 5 has no device any more; the writes on either side of it are done.
  const std::string text = state_text(
      7, "intel", {{0x1a4, {{0, 0x11}, {5, 0x55}, {1, 0x22}}}, {0xc001102b, {{5, 1}}}},
      {a.consumer()});
  write_text_file(m.state_file(), text);

  const RunResult r = m.run({"msr", "restore", "--consumer", a.consumer()});
  const std::string message =
      "2 of 4 writes failed, the state file is kept: cannot open /dev/cpu/5/msr for writing: No "
      "such file or directory (os error 2)";
  EXPECT_EQ(r.out, failure_line(message));
  EXPECT_TRUE(r.err.ends_with("[sorrelkin-helper] error: " + message + "\n")) << r.err;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(m.state_text(), text);
  EXPECT_EQ(get_fake_register(m.root(), 0, 0x1a4), 0x11u);
  EXPECT_EQ(get_fake_register(m.root(), 1, 0x1a4), 0x22u);
}

// Each bad file, given to both apply and restore, must stop the run before any device is touched
// and leave the file as written. The cases are an empty file, an address outside the presets (16,
// that is 0x10) and bytes that are not UTF-8.
TEST(MsrE2e, UnreadableStateFileStopsBothCommandsBeforeAnyWrite) {
  SKIP_UNLESS_ROOT();
  const LiveProcess a;
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "the MSR state file is not readable: EOF while parsing a value at line 1 column 0"},
      {state_text(7, "zen1", {{16, {{0, 1}}}}, {a.consumer()}),
       "the MSR state file names 0x10, not a register the presets tune; refused"},
      {"{\"preset\": \"\xff\"}",
       "cannot read " + std::string(kStateFile) + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"msr", "apply", "--preset", "intel", "--consumer", a.consumer()},
          std::vector<std::string>{"msr", "restore", "--consumer", a.consumer()}}) {
      // A fresh machine per run, so one command's effects cannot reach the next.
      Machine m({0});
      std::filesystem::create_directories(m.state_dir());
      chmod(m.state_dir().c_str(), 0700);
      write_text_file(m.state_file(), c.text);
      const RunResult r = m.run(args);
      EXPECT_EQ(r.out, failure_line(c.message)) << args[1];
      EXPECT_EQ(r.exit_status, 1) << args[1] << ": " << r.err;
      EXPECT_EQ(m.state_text(), c.text) << args[1];
      m.expect_devices_match(args[1] + " over a bad state file");
    }
  }
}

// Exit status 3 marks refusals for lack of root. The first block has no state directory, and the
// second has one owned by root.
TEST(MsrE2e, OrdinaryUsers) {
  SKIP_UNLESS_ROOT();
  const std::string not_root = failure_line(kNotRoot);
  {
    Machine m({0});
    const RunResult apply = m.run({"msr", "apply"}, /*as_nobody=*/true);
    EXPECT_EQ(apply.out, not_root);
    EXPECT_EQ(apply.exit_status, 3);
    EXPECT_FALSE(file_exists(m.state_dir()));
    // Nothing saved: no privilege needed, and nothing created.
    const RunResult restore = m.run({"msr", "restore"}, /*as_nobody=*/true);
    EXPECT_EQ(restore.out, "{\"held_by\":0,\"nothing\":true,\"ok\":true,\"writes\":0}\n");
    EXPECT_EQ(restore.err, log({"msr restore: nothing saved, nothing to restore"}));
    EXPECT_EQ(restore.exit_status, 0);
    EXPECT_FALSE(file_exists(m.state_dir()));
  }
  {
    Machine m({0});
    ASSERT_EQ(m.run({"msr", "apply", "--preset", "intel"}).exit_status, 0);
    const std::string text = m.state_text().value_or("");
    // The state directory is root's alone: presence cannot be told.
    const RunResult hidden = m.run({"msr", "restore"}, /*as_nobody=*/true);
    EXPECT_EQ(hidden.out, failure_line("cannot look at " + std::string(kStateFile) +
                                       ": Permission denied (os error 13): whether MSR values are "
                                       "saved cannot be told without root; run through sudo"));
    EXPECT_EQ(hidden.exit_status, 3);
    // Presence can be told: plain refusal.
    chmod(m.state_dir().c_str(), 0711);
    const RunResult present = m.run({"msr", "restore"}, /*as_nobody=*/true);
    EXPECT_EQ(present.out, not_root);
    EXPECT_EQ(present.exit_status, 3);
    EXPECT_EQ(m.state_text(), text);
  }
}

// ---- Descriptor limits, waits and what lies at a device path ----

std::string apply_line(std::size_t cpus, bool dry_run) {
  return "{\"cpus\":" + std::to_string(cpus) + ",\"dry_run\":" + (dry_run ? "true" : "false") +
         ",\"ok\":true,\"preset\":\"zen4\",\"registers\":4,\"state_kept\":" +
         (dry_run ? "false" : "true") + "}\n";
}

// An apply, a dry run and a restore, each under the limit on descriptors and
// with the descriptors left_open open from the start: each answers ok, the
// apply writes the preset on every CPU and the restore puts every value
// back. Returns false after the first run that fails.
bool cycle_under_limit(Machine& m, unsigned nofile, const std::vector<int>& left_open = {}) {
  const std::size_t cpus = m.models().size();
  const std::string where = std::to_string(cpus) + " CPUs, limit " + std::to_string(nofile) +
                            ", " + std::to_string(left_open.size()) + " left open: ";
  // Each run gets the descriptor limit, the descriptors to inherit open and a 120 second timeout,
  // so a run stuck under a tight limit fails instead of hanging.
  auto run = [&](std::vector<std::string> args) {
    testing::Run r = m.run_of(std::move(args));
    r.nofile = nofile;
    r.left_open = left_open;
    r.timeout_seconds = 120;
    return run_helper(r);
  };
  // A copy of the models before the apply. After the restore puts every value back, the models are
  // reset to it.
  const std::map<std::uint64_t, DeviceModel> before = m.models();
  const RunResult apply = run({"msr", "apply"});
  EXPECT_EQ(apply.out, apply_line(cpus, false)) << where << apply.err;
  if (apply.exit_status != 0) return false;
  apply_zen4(m);
  m.expect_devices_match(where + "after the apply");

  const RunResult dry = run({"msr", "apply", "--dry-run"});
  EXPECT_EQ(dry.out, apply_line(cpus, true)) << where << dry.err;
  if (dry.exit_status != 0) return false;

  const RunResult restore = run({"msr", "restore"});
  // A restore after a single apply writes each of the 4 registers on every CPU, so 4 × cpus
  // writes.
  EXPECT_EQ(restore.out, "{\"held_by\":0,\"nothing\":false,\"ok\":true,\"writes\":" +
                             std::to_string(4 * cpus) + "}\n")
      << where << restore.err;
  if (restore.exit_status != 0) return false;
  m.reset_models(before);
  m.expect_devices_match(where + "after the restore");
  EXPECT_FALSE(file_exists(m.state_file())) << where;
  return !::testing::Test::HasFailure();
}

// Whether a sweep tries its point at index (of count): the release build
// tries every point; the sanitizer build, where each run costs many times
// more, every fourth from the first, and the last.
bool tried_here(std::size_t index, std::size_t count) {
  // For example, with 31 points, the sanitizer build tries indices 0, 4, … 28 and then 30, the
  // last.
  return !kSanitizerBuild || index % 4 == 0 || index + 1 == count;
}

std::vector<std::uint64_t> first_cpus(std::uint64_t count) {
  std::vector<std::uint64_t> cpus(count);
  for (std::uint64_t cpu = 0; cpu < count; ++cpu) cpus[cpu] = cpu;
  return cpus;
}

// Limits 10 through 40 are each tried on one 256-CPU machine, followed by the larger list. Each
// cycle ends with the values restored, so the machine can be reused. The test stops at the first
// failing cycle.
TEST(MsrE2e, AnyDescriptorLimitFromTenUpAt256Cpus) {
  SKIP_UNLESS_ROOT();
  Machine m(first_cpus(256));
  std::vector<unsigned> small;
  for (unsigned limit = 10; limit <= 40; ++limit) small.push_back(limit);
  // Limits about the number of CPUs and above it, up to a service's usual one.
  const std::vector<unsigned> large = {64, 255, 256, 257, 300, 1024};
  for (const std::vector<unsigned>& limits : {small, large}) {
    for (std::size_t i = 0; i < limits.size(); ++i) {
      if (tried_here(i, limits.size()) && !cycle_under_limit(m, limits[i])) return;
    }
  }
}

TEST(MsrE2e, AnyCpuCountUnderASmallAndTheUsualDescriptorLimit) {
  SKIP_UNLESS_ROOT();
  struct Sweep {
    unsigned limit;
    std::uint64_t first;
    std::uint64_t last;
  };
  // 1,024 is a service's usual soft limit; a machine with about as many CPUs
  // fills it with devices alone.
  for (const Sweep sweep : {Sweep{16, 1, 40}, Sweep{1024, 1005, 1030}}) {
    // The machine grows by one CPU each step, even on skipped counts, so at each count it holds
    // CPUs 0 to count − 1.
    Machine m(first_cpus(sweep.first));
    for (std::uint64_t count = sweep.first; count <= sweep.last; ++count) {
      if (count > sweep.first) m.add_cpu(count - 1);
      if (!tried_here(count - sweep.first, sweep.last - sweep.first + 1)) continue;
      if (!cycle_under_limit(m, sweep.limit)) break;
    }
  }
}

// A caller (a service manager, a wrapper script) may leave descriptors open
// at the top of the limit, where the room for the run's own files would be.
TEST(MsrE2e, DescriptorsTheCallerLeftOpenAtTheTopOfTheLimit) {
  SKIP_UNLESS_ROOT();
  struct Sweep {
    unsigned limit;
    int left_open;  // the highest descriptors below the limit
    std::uint64_t first;
    std::uint64_t last;
  };
  const Sweep sweeps[] = {
      {64, 1, 44, 71}, {64, 4, 44, 71}, {64, 8, 44, 71}, {1024, 8, 1010, 1013},
  };
  for (const Sweep sweep : sweeps) {
    std::vector<int> left_open;
    for (int i = 1; i <= sweep.left_open; ++i) {
      // The highest descriptors just under the limit: with limit 64 and 4 left open, they are 63,
      // 62, 61 and 60.
      left_open.push_back(static_cast<int>(sweep.limit) - i);
    }
    Machine m(first_cpus(sweep.first));
    for (std::uint64_t count = sweep.first; count <= sweep.last; ++count) {
      if (count > sweep.first) m.add_cpu(count - 1);
      if (!tried_here(count - sweep.first, sweep.last - sweep.first + 1)) continue;
      if (!cycle_under_limit(m, sweep.limit, left_open)) break;
    }
  }
}

TEST(MsrE2e, ARunThatWaitedForTheLockFindsTheDevicesAsTheyAreThen) {
  SKIP_UNLESS_ROOT();
  Machine m({0, 1, 2});
  std::filesystem::create_directories(m.state_dir());
  chmod(m.state_dir().c_str(), 0700);
  // The test holds the helper's lock file in the state directory, so the apply must wait for it.
  const std::string lock_path = m.state_dir() + "/msr.lock";
  const int held = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  TempDir out;
  const int err_fd = ::open((out / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  const pid_t pid = start_helper(m.run_of({"msr", "apply"}), err_fd);
  ::close(err_fd);
  // CPU 1's device is removed only once the run is seen waiting. The expected log counts three
  // CPUs, taken before the wait, and then fails to open CPU 1's device after it.
  EXPECT_TRUE(comes_to_wait_for_lock(pid)) << "the run never waited for msr.lock";
  // CPU 1 goes offline while the run waits.
  std::filesystem::remove(fake_msr_path(m.root(), 1));
  ::close(held);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_text_file(out / "err"),
            log({"msr apply: preset zen4 (4 register(s)) on 3 CPU(s)",
                 "error: cannot open /dev/cpu/1/msr: No such file or directory (os error 2)"}));
  EXPECT_FALSE(file_exists(m.state_file()));
  m.expect_devices_match("after the failed apply");
}

// The read on a FIFO fails with ESPIPE rather than blocking. The 10 second timeout turns a run
// that blocks on the FIFO into a failure instead of a hang.
TEST(MsrE2e, AFifoAtADevicePathFailsAtOnce) {
  SKIP_UNLESS_ROOT();
  auto make_fifo = [](const Machine& m) {
    const std::string device = fake_msr_path(m.root(), 1);
    std::filesystem::remove(device);
    ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
  };
  const std::string first_register = format_hex(kZen4[0].addr);
  const std::string read_failure =
      "cannot read MSR " + first_register + " on CPU 1: Illegal seek (os error 29)";
  for (const bool dry_run : {false, true}) {
    Machine m({0, 1, 2});
    make_fifo(m);
    testing::Run run = m.run_of(dry_run ? std::vector<std::string>{"msr", "apply", "--dry-run"}
                               : std::vector<std::string>{"msr", "apply"});
    run.timeout_seconds = 10;
    const RunResult r = run_helper(run);
    EXPECT_EQ(r.out, failure_line(read_failure)) << "dry run " << dry_run;
    EXPECT_EQ(r.exit_status, 1) << "dry run " << dry_run << ": " << r.err;
    EXPECT_FALSE(file_exists(m.state_file()));
    m.expect_devices_match("after an apply over a FIFO");
  }

  // Saved while CPU 1 was a device; a restore must not wait for a reader.
  Machine m({0, 1, 2});
  const std::map<std::uint64_t, DeviceModel> before = m.models();
  ASSERT_EQ(m.run({"msr", "apply"}).exit_status, 0);
  const std::string text = m.state_text().value_or("");
  make_fifo(m);
  testing::Run run = m.run_of({"msr", "restore"});
  run.timeout_seconds = 10;
  const RunResult r = run_helper(run);
  // ENXIO is what a non-blocking open for writing gets from a FIFO with no reader. The 4 failed
  // writes are CPU 1's four registers, out of 12.
  EXPECT_EQ(r.out, failure_line("4 of 12 writes failed, the state file is kept: cannot open "
                                "/dev/cpu/1/msr for writing: No such device or address (os "
                                "error 6)"));
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(m.state_text(), text);
  // The other CPUs were restored, so the models go back to the originals. CPU 1's FIFO is skipped
  // by the comparison.
  m.reset_models(before);
  m.expect_devices_match("after the restore, CPU 1 aside");
}

}  // namespace
}  // namespace sorrelkin::testing

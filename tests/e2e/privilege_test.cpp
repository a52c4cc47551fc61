// The privilege boundary, run as the built binary over a fake machine: a
// caller that is not root changes nothing, root refuses a state directory
// that others could have prepared, and a hostile msr.json steers no write
// where it should not go.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ops/hugepages/hugepage_state.h"
#include "ops/msr/msr_state.h"
#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin::testing {
namespace {

// Each test builds a fresh FakeMachine, optionally plants state or lock files in its state
// directory, takes a snapshot, runs the helper binary and then checks the exit status, the exact
// JSON line on stdout, the log line on stderr and that the snapshot is unchanged. The helpers
// failure_line and error_log build the two exact outputs a refused run must print, and
// put_state_files and put_hostile_msr_state lay out a state directory before the run. The tests
// need root and a /dev/cpu directory, so every test starts with SKIP_UNLESS_ROOT, and each loops
// over cases so one binary run covers each pairing of setup and command.
constexpr const char* kNotRoot =
    "not root: run through sudo (sorrelkin-helper install prints the sudoers line)";

bool can_run() { return running_as_root() && std::filesystem::is_directory("/dev/cpu"); }
// Skips rather than fails when the fake devices cannot be mounted, so an unprivileged test run
// reports these tests as skipped.
#define SKIP_UNLESS_ROOT()                                                               \
  if (!can_run()) GTEST_SKIP() << "needs root (private mount namespaces) and a /dev/cpu " \
                                  "directory to mount the fake devices over"

// The exact stdout line of a failed run: the message goes in verbatim, with "error" before "ok".
std::string failure_line(const std::string& message) {
  return "{\"error\":\"" + message + "\",\"ok\":false}\n";
}
std::string error_log(const std::string& message) {
  return "[sorrelkin-helper] error: " + message + "\n";
}

// A well-formed msr.json held by consumer.
std::string msr_state_text(const std::string& consumer) {
  // The values are fixed so the text is the same on every call; per-CPU values exist for CPUs 0
  // and 1, matching the two-CPU machines the tests build.
  msr::SavedMsr saved{.saved_at = 7, .preset = "intel"};
  saved.registers.push_back({0x1a4, {{0, 0x11}, {1, 0x22}}});
  // value() assumes the consumer string parses, which holds for holder.consumer() as used here.
  saved.consumers.push_back(parse_consumer(consumer).value());
  return msr::saved_msr_to_json(saved);
}

// A well-formed hugepages.json in which consumer grew the 2048 KiB pool.
std::string hugepage_state_text(const std::string& consumer) {
  hugepages::GrownPages grown{.grown_at = 7};
  grown.consumers.push_back({.consumer = parse_consumer(consumer).value(),
                             .pools = {{kSmallPageKib, std::nullopt, 4}},
                             .asked = {{kSmallPageKib, 4}}});
  return hugepages::grown_pages_to_json(grown);
}

// Puts the state directory in place with both state files in it.
void put_state_files(const std::string& directory, mode_t mode, const std::string& consumer) {
  // The files are written before any chmod, and the directory's mode is set last, so the run sees
  // exactly the mode under test, including modes like 0700 or 01777.
  std::filesystem::create_directories(directory);
  write_text_file(directory + "/msr.json", msr_state_text(consumer));
  write_text_file(directory + "/hugepages.json", hugepage_state_text(consumer));
  chmod((directory + "/msr.json").c_str(), 0600);
  chmod((directory + "/hugepages.json").c_str(), 0600);
  chmod(directory.c_str(), mode);
}

// The four commands that change the machine; the tests run each of them over every setup.
const std::vector<std::string> kChangingCommands[] = {
    {"msr", "apply", "--preset", "intel"},
    {"msr", "restore"},
    {"hugepages", "reserve", "--bytes", "8388608"},
    {"hugepages", "release"},
};

TEST(Privilege, OrdinaryUserIsRefusedBeforeAnythingIsLockedOrWritten) {
  SKIP_UNLESS_ROOT();
  // A live process whose consumer string the state files name, so restore and release with
  // --consumer see a holder that is still running.
  const LiveProcess holder;
  const std::string msr_hidden = "cannot look at /run/sorrelkin-helper/msr.json: Permission "
                                 "denied (os error 13): whether MSR values are saved cannot be "
                                 "told without root; run through sudo";
  const std::string pages_hidden =
      "cannot look at /run/sorrelkin-helper/hugepages.json: Permission denied (os error 13): "
      "whether this run grew the huge-page pools cannot be told without root; run through sudo";
  struct Case {
    std::vector<std::string> args;
    std::optional<mode_t> state_dir;  // none: no state directory at all
    std::string message;
  };
  // With 0711 others may pass through the directory, and every command is still refused as not
  // root; with 0700 even that is denied, so restore and release with --consumer fail earlier, on
  // looking at their state file, with EACCES.
  const Case cases[] = {
      {kChangingCommands[0], std::nullopt, kNotRoot},
      {{"msr", "apply", "--consumer", holder.consumer()}, 0711, kNotRoot},
      {kChangingCommands[1], 0711, kNotRoot},
      {{"msr", "restore", "--consumer", holder.consumer()}, 0700, msr_hidden},
      {kChangingCommands[2], std::nullopt, kNotRoot},
      {{"hugepages", "reserve", "--bytes", "1", "--1g", "--consumer", holder.consumer()}, 0711,
       kNotRoot},
      {kChangingCommands[3], 0711, kNotRoot},
      {{"hugepages", "release", "--consumer", holder.consumer()}, 0700, pages_hidden},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[0] + " " + c.args[1] + (c.state_dir ? " over state" : "");
    // A new machine per case, so no case sees files or register values left by another.
    const FakeMachine m(2);
    if (c.state_dir) put_state_files(m.state_dir(), *c.state_dir, holder.consumer());
    const std::string before = m.snapshot();
    // Run as nobody, where a refusal exits with status 3, not the status 1 that root's refusals in
    // the later tests give.
    const RunResult r = m.run(c.args, /*as_nobody=*/true);
    EXPECT_EQ(r.exit_status, 3) << what;
    EXPECT_EQ(r.out, failure_line(c.message)) << what;
    // Nothing was logged as done before the refusal.
    EXPECT_EQ(r.err, error_log(c.message)) << what;
    // No lock file, no state file, no register, no pool.
    EXPECT_EQ(m.snapshot(), before) << what;
  }
}

TEST(Privilege, RootRefusesAStateDirectoryOthersCouldHavePrepared) {
  SKIP_UNLESS_ROOT();
  const LiveProcess holder;
  struct Form {
    std::string what;
    std::string found;  // the "uid U, mode M" of the refusal
    // Each form sets up the state directory its own way and must make the run refuse it with the
    // uid and octal mode in found.
    void (*prepare)(const FakeMachine&, const std::string& consumer);
  };
  const Form forms[] = {
      {"owned by another user", "uid 1000, mode 755",
       [](const FakeMachine& m, const std::string& consumer) {
         put_state_files(m.state_dir(), 0755, consumer);
         // The files stay owned by root; only the directory's owner changes.
         ASSERT_EQ(chown(m.state_dir().c_str(), 1000, 1000), 0);
       }},
      {"writable by its group", "uid 0, mode 770",
       [](const FakeMachine& m, const std::string& consumer) {
         put_state_files(m.state_dir(), 0770, consumer);
       }},
      {"writable by all, sticky", "uid 0, mode 1777",
       [](const FakeMachine& m, const std::string& consumer) {
         // Mode 01777 shows in the refusal as "mode 1777": the sticky bit is printed with the
         // permission bits.
         put_state_files(m.state_dir(), 01777, consumer);
       }},
      {"a symbolic link to root's own directory", "uid 0, mode 777",
       [](const FakeMachine& m, const std::string& consumer) {
         // The target directory is root's own with mode 0700 and would pass, so the refusal must
         // come from the link itself, which reports uid 0 and mode 777.
         put_state_files(m.path("/run/elsewhere"), 0700, consumer);
         std::filesystem::create_symlink("elsewhere", m.state_dir());
       }},
  };
  for (const Form& form : forms) {
    // Four forms times four commands gives sixteen runs, each expecting the same refusal text.
    for (const std::vector<std::string>& args : kChangingCommands) {
      const std::string what = form.what + ", " + args[0] + " " + args[1];
      const FakeMachine m(2);
      form.prepare(m, holder.consumer());
      const std::string before = m.snapshot();
      const RunResult r = m.run(args);
      const std::string message = "/run/sorrelkin-helper must be a directory owned by root and "
                                  "writable by root alone (" +
                                  form.found + "); refused";
      EXPECT_EQ(r.exit_status, 1) << what;
      EXPECT_EQ(r.out, failure_line(message)) << what;
      EXPECT_EQ(r.err, error_log(message)) << what;
      EXPECT_EQ(m.snapshot(), before) << what;
    }
  }
}

// Puts msr.json in a root-only state directory that already holds both lock
// files, so that a run over it changes nothing but what it writes.
void put_hostile_msr_state(const FakeMachine& m, const std::string& text) {
  std::filesystem::create_directories(m.state_dir());
  chmod(m.state_dir().c_str(), 0700);
  for (const char* name : {"msr.json", "msr.lock", "hugepages.lock"}) {
    // name is compared as a std::string because comparing two const char* would compare pointers;
    // the lock files are left empty.
    write_text_file(m.state_dir() + "/" + name, name == std::string("msr.json") ? text : "");
    chmod((m.state_dir() + "/" + name).c_str(), 0600);
  }
}

TEST(Privilege, StateFileNamingAnUntunedRegisterIsRefusedBeforeAnyWrite) {
  SKIP_UNLESS_ROOT();
  const LiveProcess holder;
  const std::string not_readable = "the MSR state file is not readable: ";
  struct Case {
    std::string addr;
    std::string message;
  };
  // Each case must be refused before any register is touched, for apply and for restore alike.
  const Case cases[] = {
      // A tuned register plus 2^32: cut to 32 bits it would pass.
      {"4294967716",
       not_readable + "invalid value: integer `4294967716`, expected u32 at line 1 column 68"},
      {"16", "the MSR state file names 0x10, not a register the presets tune; refused"},
      {"-420", not_readable + "invalid value: integer `-420`, expected u32 at line 1 column 62"},
      {"420.0",
       not_readable + "invalid type: floating point `420.0`, expected u32 at line 1 column 63"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"msr", "apply", "--preset", "intel"},
          std::vector<std::string>{"msr", "restore", "--consumer", holder.consumer()}}) {
      const std::string what = args[1] + " over register " + c.addr;
      const FakeMachine m(2);
      // The consumer is the holder's pid, so restore --consumer finds its own entry and gets as
      // far as the register check.
      put_hostile_msr_state(
          m, "{\"saved_at\": 1, \"preset\": \"intel\", \"registers\": [{\"addr\": " + c.addr +
                 ", \"values\": [[0, 1], [1, 2]]}], \"consumers\": [{\"pid\": " +
                 std::to_string(holder.pid()) + "}]}");
      const std::string before = m.snapshot();
      const RunResult r = m.run(args);
      EXPECT_EQ(r.exit_status, 1) << what;
      EXPECT_EQ(r.out, failure_line(c.message)) << what;
      EXPECT_EQ(m.snapshot(), before) << what;
    }
  }
}

TEST(Privilege, WhatStandsAtAStatePathNeitherHangsNorRedirectsARun) {
  SKIP_UNLESS_ROOT();
  const LiveProcess holder;
  struct Form {
    std::string what;
    std::string extension;  // of the path replaced: "json" or "lock"
    std::string reason;     // of the failure, after the path
    // make puts the object under test at path, which is either args[0].json or args[0].lock in the
    // state directory.
    void (*make)(const FakeMachine& m, const std::string& path);
  };
  const Form forms[] = {
      {"a FIFO", "json", "not a regular file",
       [](const FakeMachine&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero", "json", "a symbolic link, never followed",
       [](const FakeMachine&, const std::string& path) {
         ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
       }},
      // Not an absent file for restore and release either: every command
      // fails on it alike.
      {"a link that leads nowhere", "json", "a symbolic link, never followed",
       [](const FakeMachine&, const std::string& path) {
         ASSERT_EQ(symlink("missing.json", path.c_str()), 0);
       }},
      {"a directory", "json", "not a regular file",
       [](const FakeMachine&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
      // Opened for writing without waiting, a FIFO that nobody reads
      // refuses, as a directory does; a link is never followed. The refusal
      // says what stands there, in the state files' words.
      {"a FIFO", "lock", "not a regular file",
       [](const FakeMachine&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a directory", "lock", "not a regular file",
       [](const FakeMachine&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
      {"a link to a file", "lock", "a symbolic link, never followed",
       [](const FakeMachine& m, const std::string& path) {
         write_text_file(m.path("/some-file"), "");
         ASSERT_EQ(chmod(m.path("/some-file").c_str(), 0644), 0);
         ASSERT_EQ(symlink(m.path("/some-file").c_str(), path.c_str()), 0);
       }},
      {"a link that leads nowhere", "lock", "a symbolic link, never followed",
       [](const FakeMachine&, const std::string& path) {
         ASSERT_EQ(symlink("missing.lock", path.c_str()), 0);
       }},
      // A set-uid program hard-linked there keeps its mode.
      {"a hard link", "lock", "has more than one link",
       [](const FakeMachine& m, const std::string& path) {
         write_text_file(m.path("/set-uid-program"), "#!/bin/sh\n");
         ASSERT_EQ(chmod(m.path("/set-uid-program").c_str(), 04755), 0);
         ASSERT_EQ(link(m.path("/set-uid-program").c_str(), path.c_str()), 0);
       }},
  };
  // The same four commands as kChangingCommands, run against every form.
  const std::vector<std::string> commands[] = {
      {"msr", "apply", "--preset", "intel"},
      {"msr", "restore"},
      {"hugepages", "reserve", "--bytes", "8388608"},
      {"hugepages", "release"},
  };
  for (const Form& form : forms) {
    for (const std::vector<std::string>& args : commands) {
      const std::string what = form.what + " at " + args[0] + "." + form.extension + ", " +
                               args[0] + " " + args[1];
      const FakeMachine m(2);
      std::filesystem::create_directories(m.state_dir());
      chmod(m.state_dir().c_str(), 0700);
      // Both lock files exist beforehand, so a run that fails leaves the snapshot unchanged.
      for (const char* lock : {"msr.lock", "hugepages.lock"}) {
        write_text_file(m.state_dir() + "/" + lock, "");
        chmod((m.state_dir() + "/" + lock).c_str(), 0600);
      }
      const std::string name = args[0] + "." + form.extension;
      const std::string path = m.state_dir() + "/" + name;
      // For json forms, path is a state file that does not exist yet and make creates it; for lock
      // forms, the existing empty lock file is removed so make can put its object in its place.
      if (form.extension == "lock") {
        // A state file to lock: without one, restore and release end early.
        const std::string state = m.state_dir() + "/" + args[0] + ".json";
        write_text_file(state, args[0] == "msr" ? msr_state_text(holder.consumer())
                                                : hugepage_state_text(holder.consumer()));
        chmod(state.c_str(), 0600);
        std::filesystem::remove(path);
      }
      form.make(m, path);
      const std::string before = m.snapshot();
      sorrelkin::testing::Run run = m.run_of(args);
      // A FIFO opened for reading, or a lock opened with blocking, could hang the run; the timeout
      // turns such a hang into a signal that the next checks report.
      run.timeout_seconds = 10;
      const RunResult r = run_helper(run);
      // State files fail on reading, lock files on opening, so the message's verb follows the
      // extension.
      const std::string message = std::string(form.extension == "json" ? "cannot read "
                                                                       : "cannot open ") +
                                  "/run/sorrelkin-helper/" + name + ": " + form.reason;
      EXPECT_EQ(r.signal, 0) << what << ": did not end in time";
      EXPECT_EQ(r.exit_status, 1) << what;
      EXPECT_EQ(r.out, failure_line(message)) << what;
      // Only the end of stderr is checked, since earlier log lines may precede the error.
      EXPECT_TRUE(r.err.ends_with(error_log(message))) << what << "\n" << r.err;
      EXPECT_EQ(m.snapshot(), before) << what;
    }
  }
}

TEST(Privilege, RestoreWritesOnlyTheDevicesThatExist) {
  SKIP_UNLESS_ROOT();
  // Three CPUs, so only /dev/cpu/0, 1 and 2 have devices.
  const FakeMachine m(3);
  msr::SavedMsr saved{.saved_at = 1, .preset = "intel"};
  for (const std::uint32_t addr : {0x1a4u, 0xc001102bu}) {
    saved.registers.push_back({addr, {}});
    // CPU 7 and the largest uint64 have no device, so each register gets 3 good and 2 failing
    // writes: 2 times 5 is 10 writes, 4 of them failing.
    for (const std::uint64_t cpu : {0ull, 7ull, 1ull, 18446744073709551615ull, 2ull}) {
      saved.registers.back().values.push_back({cpu, addr * 3 + cpu});
    }
  }
  const std::string text = msr::saved_msr_to_json(saved);
  put_hostile_msr_state(m, text);

  const RunResult r = m.run({"msr", "restore"});
  // The first failure named is CPU 7, which comes second in the list, yet CPUs 1 and 2 after it
  // are still checked as written, so one failed write does not stop the rest.
  const std::string message =
      "4 of 10 writes failed, the state file is kept: cannot open /dev/cpu/7/msr for writing: No "
      "such file or directory (os error 2)";
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, failure_line(message));
  // With any write failed, msr.json is kept byte for byte.
  EXPECT_EQ(read_text_file(m.msr_state()), text);
  for (const std::uint32_t addr : {0x1a4u, 0xc001102bu}) {
    for (const std::uint64_t cpu : {0ull, 1ull, 2ull}) {
      // The same expression as the saved value, so the two agree.
      EXPECT_EQ(get_fake_register(m.root(), cpu, addr), addr * 3 + cpu) << cpu;
    }
  }
  // No device was made up for the CPUs that have none.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m.path("/dev/cpu")),
                          std::filesystem::directory_iterator()),
            3);
}

}  // namespace
}  // namespace sorrelkin::testing

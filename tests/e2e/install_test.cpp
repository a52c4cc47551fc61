// install run as a subprocess: its whole output, byte for byte, from the
// install path and from elsewhere, for root and for an ordinary user.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/run_helper.h"

namespace sorrelkin::testing {
namespace {

// The text for the user alice, run from the install path.
constexpr const char* kAliceAtInstallPath = R"(# sorrelkin-helper: nothing was written. Two things to put in place by hand.
#
# 1. Put the helper where the miner looks for it, and let alice run it, and
#    only it, without a password:
#
#      echo 'alice ALL=(root) NOPASSWD: /usr/local/bin/sorrelkin-helper' | sudo tee /etc/sudoers.d/sorrelkin-helper
#      sudo chmod 0440 /etc/sudoers.d/sorrelkin-helper
#      sudo modprobe msr && echo msr | sudo tee /etc/modules-load.d/msr.conf
#
#    Check: sudo -n /usr/local/bin/sorrelkin-helper status
#
#    The miner looks here first, and the copy of the helper beside its own
#    binary is not what this sudoers line covers: sudo would refuse it.
#
# 2. For a miner run as a systemd service: the drop-in below, to
#    /etc/systemd/system/sorrelkin.service.d/helper.conf, then
#    systemctl daemon-reload.

# A drop-in for sorrelkin.service that wires in sorrelkin-helper, the
# privileged helper SorrelKin uses for the MSR tweaks and the huge-page
# reservation (README, "The helper"). The miner itself keeps running as
# the sorrelkin user; the helper is reached through `sudo -n` before the
# first network connection and holds nothing afterwards.
#
# Install (the service runs as the sorrelkin account, so the sudoers rule
# names that account; `sorrelkin-helper install` prints the rule for the
# user who runs it):
#   sudo install -m 0755 sorrelkin-helper /usr/local/bin/sorrelkin-helper
#   echo 'sorrelkin ALL=(root) NOPASSWD: /usr/local/bin/sorrelkin-helper' | sudo tee /etc/sudoers.d/sorrelkin-helper
#   sudo chmod 0440 /etc/sudoers.d/sorrelkin-helper
#   sudo mkdir -p /etc/systemd/system/sorrelkin.service.d
#   sudo install -m 0644 sorrelkin-helper.conf /etc/systemd/system/sorrelkin.service.d/helper.conf
#   sudo systemctl daemon-reload && sudo systemctl restart sorrelkin.service
#
# `sorrelkin service install --system` writes this file to that same
# place by itself once the rule is there. `sorrelkin-helper install`
# prints it as it is: every path in it is the install path,
# /usr/local/bin/sorrelkin-helper, wherever the helper was run from.

[Service]
Environment=SORRELKIN_HELPER=/usr/local/bin/sorrelkin-helper

# sudo has to raise privileges, which the base unit forbids; the bounding
# set is what the helper may use once it is root. The MSR devices are
# under /dev (PrivateDevices is already off for the GPUs); the huge-page
# counters are under /sys, so the kernel tunables must be writable.
NoNewPrivileges=false
ProtectKernelTunables=false
CapabilityBoundingSet=CAP_SYS_RAWIO CAP_SYS_ADMIN CAP_SETUID CAP_SETGID CAP_AUDIT_WRITE

# The original MSR values live in a root-owned directory the miner cannot
# touch, created before the miner starts (the + runs the command as root),
# the only path under /run the service may write. /run is emptied at every
# boot and systemd sets the sandbox up for the mkdir too, so the path is
# marked optional (-): absent for the mkdir, there for the miner after it.
# Without the dash the service never starts again after a reboot.
ExecStartPre=+/bin/mkdir -p -m 0700 /run/sorrelkin-helper
ReadWritePaths=-/run/sorrelkin-helper

# The registers back to their boot values and the huge pages this run
# added back to the kernel however the service ends: the miner's
# supervisor does both itself at every exit and crash of the mining
# process; these are the backstop for the supervisor's own death. Both
# files under /run/sorrelkin-helper are the machine's, so these two name
# no run of their own (--consumer): they give back what the runs that
# have ended left behind, and leave what a miner still running on this
# machine holds. Nothing another process holds is touched either way.
ExecStopPost=+/usr/local/bin/sorrelkin-helper msr restore
ExecStopPost=+/usr/local/bin/sorrelkin-helper hugepages release
)";

// The same text with the copy line that a run from elsewhere adds.
std::string with_copy_line(std::string text, const std::string& running_path) {
  const std::string anchor = "#    only it, without a password:\n#\n";
  text.insert(text.find(anchor) + anchor.size(),
              "#      sudo install -m 0755 " + running_path +
                  " /usr/local/bin/sorrelkin-helper\n");
  return text;
}

std::string for_user(std::string text, const std::string& user) {
  for (std::size_t at = 0; (at = text.find("alice", at)) != std::string::npos;) {
    text.replace(at, 5, user);
    at += user.size();
  }
  return text;
}

// A directory holding a copy of the built binary, to bind over /usr/local/bin.
struct InstalledCopy {
  TempDir dir;
  InstalledCopy() {
    std::filesystem::copy_file(SORRELKIN_BINARY, dir / "sorrelkin-helper");
    chmod((dir / "sorrelkin-helper").c_str(), 0755);
  }
};

// sudo's own checker of sudoers files, or nothing when sudo is not installed.
std::optional<std::string> find_visudo() {
  for (const char* path : {"/usr/sbin/visudo", "/usr/bin/visudo", "/sbin/visudo"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return std::nullopt;
}

// The rule that the printed echo line puts in /etc/sudoers.d, or "" when
// the text holds no such line.
std::string printed_rule(const std::string& text) {
  const std::string before = "\n#      echo '";
  const std::string after = "' | sudo tee /etc/sudoers.d/sorrelkin-helper\n";
  const std::size_t start = text.find(before);
  if (start == std::string::npos) return "";
  const std::size_t end = text.find(after, start + before.size());
  if (end == std::string::npos) return "";
  return text.substr(start + before.size(), end - start - before.size());
}

// True when the text holds a control character other than the line feed:
// C0, DEL, or a C1 control in UTF-8, any of which a terminal may act on.
bool has_control_character(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      return true;
    }
  }
  return false;
}

TEST(InstallCommand, FromTheInstallPathSameForRootAndOthers) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to bind a copy over /usr/local/bin";
  const InstalledCopy copy;
  for (const bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
    const RunResult result = run_helper({.args = {"install"},
                                         .env = {{"SUDO_USER", "alice"}, {"USER", "root"}},
                                         .mounts = {{copy.dir.path(), "/usr/local/bin"}},
                                         .as_nobody = as_nobody,
                                         .program = "/usr/local/bin/sorrelkin-helper"});
    EXPECT_EQ(result.out, kAliceAtInstallPath);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST(InstallCommand, FromElsewhereAddsTheCopyLine) {
  const std::string running = std::filesystem::canonical(SORRELKIN_BINARY).string();
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string user;
  };
  const Case cases[] = {
      {{{"USER", "bob"}}, "bob"},
      {{{"SUDO_USER", ""}, {"USER", "bob"}}, "bob"},
      {{{"SUDO_USER", "miner,ALL"}, {"USER", "bob"}}, "bob"},
      {{{"SUDO_USER", "\xff"}, {"USER", "bob"}}, "bob"},
      {{}, "USER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("user '" + c.user + "'");
    const RunResult result = run_helper({.args = {"install"}, .env = c.env});
    EXPECT_EQ(result.out, with_copy_line(for_user(kAliceAtInstallPath, c.user), running));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

// Each name in SUDO_USER, with USER set to miner: the rule names the name
// itself or, when sudoers would read it as more or other than one user,
// miner; and sudo's own check passes the rule without a word.
TEST(InstallCommand, RuleNamesOneUserThatVisudoPasses) {
  const std::optional<std::string> visudo = find_visudo();
  if (!visudo) GTEST_SKIP() << "visudo not found: install Debian's sudo package to check the rule";
  struct Case {
    std::string name;
    bool stays;  // else the rule names miner
  };
  const Case cases[] = {
      {"ALL", false},          // every account
      {"ADMINS", false},       // an alias, not a user
      {"SVC_1", false},
      {"A", false},
      {"@include", false},     // an include directive
      {"@includedir", false},
      {"Defaults", false},     // a syntax error that stops sudo machine-wide
      {"Defaults@corp", false},
      {"sha224", false},       // digest words: the same syntax error
      {"sha256", false},
      {"sha384", false},
      {"sha512", false},
      {"sudoedit", false},
      {"1.2.3.4", false},      // an IPv4 address: a host, the same syntax error
      {"255.255.255.255", false},
      {"01.02.03.04", false},
      {"00.199.249.250", false},
      {"Alice", true},
      {"sha1", true},
      {"md5", true},
      {"sha256$", true},
      {"bob", true},
      {"dave.o_k-1", true},
      {"DOMAIN@corp", true},
      {"256.1.1.1", true},     // no IPv4 address: an octet above 255,
      {"1.2.3.256", true},
      {"001.2.3.4", true},     // a leading 0 in three digits,
      {"1.2.3.099", true},
      {"1.2.3", true},         // three or five groups,
      {"1.2.3.4.5", true},
      {"1.2.3.4$", true},      // or more after the fourth octet
      {"1.2.3.4.", true},
      {"1.2.3.4@x", true},
  };
  const TempDir dir;
  const std::string file = dir / "sorrelkin-helper";
  for (const Case& c : cases) {
    SCOPED_TRACE("SUDO_USER '" + c.name + "'");
    const RunResult result =
        run_helper({.args = {"install"}, .env = {{"SUDO_USER", c.name}, {"USER", "miner"}}});
    ASSERT_EQ(result.exit_status, 0);
    const std::string user = c.stays ? c.name : "miner";
    const std::string rule = printed_rule(result.out);
    EXPECT_EQ(rule, user + " ALL=(root) NOPASSWD: /usr/local/bin/sorrelkin-helper");

    write_text_file(file, rule + "\n");
    const RunResult check = run_helper({.args = {"-cf", file}, .program = *visudo});
    EXPECT_EQ(check.out, file + ": parsed OK\n");
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.exit_status, 0);
  }
}

// The words that a shell reads from the printed copy command, each followed
// by a NUL byte: sudo stands for a function that prints its arguments.
std::string words_read_by(const std::string& shell, const std::string& command) {
  const RunResult result = run_helper(
      {.args = {"-c", "sudo() { printf '%s\\0' \"$@\"; }; " + command}, .program = shell});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  return result.out;
}

// Runs copies of the binary from directories whose names hold control
// characters: the copy line is one comment line with no control character
// in it, and the shell reads back the path the program ran from.
void expect_copy_lines_read_back(const std::string& shell) {
  struct Case {
    std::string what;
    std::string directory;
  };
  const Case cases[] = {
      {"a line feed", "new\nline"},
      {"ESC", "esc\x1b[2J"},
      {"a carriage return", "cr\rback"},
      {"a tab and DEL beside a quote, a backslash and expansions", "tab\tit's a \\$HOME`x`\x7f"},
      {"the C1 control CSI", "csi\xc2\x9b" "2J"},
  };
  const std::string prefix = "#      sudo install -m 0755 ";
  const std::string install_path = "/usr/local/bin/sorrelkin-helper";
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE("a directory with " + c.what);
    const std::string& name = c.directory;
    std::filesystem::create_directory(dir / name);
    std::filesystem::copy_file(SORRELKIN_BINARY, dir / name + "/sorrelkin-helper");
    chmod((dir / name + "/sorrelkin-helper").c_str(), 0755);
    const std::string running =
        std::filesystem::canonical(dir / name + "/sorrelkin-helper").string();

    const RunResult result = run_helper(
        {.args = {"install"}, .env = {{"USER", "bob"}}, .program = running});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(has_control_character(result.out));
    const std::size_t start = result.out.find("\n" + prefix);
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = result.out.find('\n', start + 1);
    const std::string line = result.out.substr(start + 1, end - start - 1);
    EXPECT_TRUE(line.ends_with(" " + install_path)) << ::testing::PrintToString(line);
    // Without its copy line, the text is the one printed at the install path.
    std::string rest = result.out;
    rest.erase(start + 1, end - start);
    EXPECT_EQ(rest, for_user(kAliceAtInstallPath, "bob"));

    std::string words;
    for (const std::string& word : {std::string("install"), std::string("-m"),
                                    std::string("0755"), running, install_path}) {
      words += word + '\0';
    }
    EXPECT_EQ(words_read_by(shell, line.substr(line.find("sudo "))), words);
  }
}

TEST(InstallCommand, CopyLineWithControlCharactersReadBackByBash) {
  expect_copy_lines_read_back("/bin/bash");
}

TEST(InstallCommand, CopyLineWithControlCharactersReadBackBySh) {
  if (run_helper({.args = {"-c", "printf %s $'\\n'"}, .program = "/bin/sh"}).out != "\n") {
    GTEST_SKIP() << "this /bin/sh does not read $'...' escapes";
  }
  expect_copy_lines_read_back("/bin/sh");
}

TEST(InstallCommand, WithoutProcfsAsIfAtTheInstallPath) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to mount a tmpfs over /proc";
  const RunResult result = run_helper({.args = {"install"},
                                       .env = {{"SUDO_USER", "alice"}},
                                       .mounts = {{"tmpfs", "/proc"}}});
  EXPECT_EQ(result.out, kAliceAtInstallPath);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

}  // namespace
}  // namespace sorrelkin::testing

/*
 * Checks install_instructions, which turns an InstallInputs of SUDO_USER, USER and the running
 * path into setup steps written as comment lines, with a systemd drop-in at the end of the text.
 * The tests split the text with split_lines and pick lines by position, so they pin the layout of
 * the first step: the account the sudoers rule names, an optional copy line, and the echo and
 * chmod lines after it. One test walks account names that sudoers would read as something other
 * than one user. Another pins the drop-in by its size and line count.
 */
#include "install.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text.h"

namespace sorrelkin {
namespace {

// Copies each piece into an owned string. Callers pass the temporary returned by
// install_instructions, and views into it would dangle once the full expression ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

// The expected results show the rules. SUDO_USER wins, then USER, then the literal word USER, and
// an empty name or one that is not valid UTF-8 is passed over. No copy line is written when the
// running path names the install path, even with doubled or trailing slashes. A relative path,
// another file name or a bare directory each get one. In the copy line an invalid byte shows as
// U+FFFD, a path the shell would split is single-quoted with a quote written as '\'', and a path
// with a control byte takes the $'...' form with octal escapes.
TEST(InstallInstructions, UserAndCopyLine) {
  const std::optional<std::string> none;
  struct Case {
    InstallInputs inputs;
    std::string user;       // as named in the rule
    std::string copy_line;  // empty: the echo line follows the "#" directly
  };
  const std::string copy_prefix = "#      sudo install -m 0755 ";
  const std::string copy_suffix = " /usr/local/bin/sorrelkin-helper";
  const Case cases[] = {
      {{"alice", "root", "/home/alice/bin/sorrelkin-helper"},
       "alice",
       copy_prefix + "/home/alice/bin/sorrelkin-helper" + copy_suffix},
      {{none, "bob", "/usr/local/bin/sorrelkin-helper"}, "bob", ""},
      {{none, none, none}, "USER", ""},
      {{"", "bob", none}, "bob", ""},
      {{"\xff" "alice", "bob", none}, "bob", ""},
      {{"\xff", "\xfe", none}, "USER", ""},
      {{none, none, "//usr/local//bin/sorrelkin-helper/"}, "USER", ""},
      {{none, none, "usr/local/bin/sorrelkin-helper"},
       "USER",
       copy_prefix + "usr/local/bin/sorrelkin-helper" + copy_suffix},
      {{none, none, "/usr/local/bin/sorrelkin-helper2"},
       "USER",
       copy_prefix + "/usr/local/bin/sorrelkin-helper2" + copy_suffix},
      {{none, none, "/usr/local/bin"},
       "USER",
       copy_prefix + "/usr/local/bin" + copy_suffix},
      {{none, none, "/opt/\xff" "x/sorrelkin-helper"},
       "USER",
       copy_prefix + "/opt/\xef\xbf\xbdx/sorrelkin-helper" + copy_suffix},
      // A path the shell would read as more than one plain word is quoted.
      {{none, none, "/home/al ice/bin/sorrelkin-helper"},
       "USER",
       copy_prefix + "'/home/al ice/bin/sorrelkin-helper'" + copy_suffix},
      {{none, none, "/tmp/it's/$(reboot);x`id`|y&z>w<v*?[a]~#\\\"q\" n"},
       "USER",
       copy_prefix + "'/tmp/it'\\''s/$(reboot);x`id`|y&z>w<v*?[a]~#\\\"q\" n'" + copy_suffix},
      // A path with a control character is written with escapes, the rest
      // of it as it is but for a quote and a backslash.
      {{none, none, "/tmp/a\tb\nc\rd\x1b[2J\x7f\xc2\x9b" "1$x'y\\z\x01" "7 \xc3\xa9"},
       "USER",
       copy_prefix + "$'/tmp/a\\tb\\nc\\rd\\033[2J\\177\\302\\233" "1$x\\'y\\\\z\\001" "7 \xc3\xa9'" +
           copy_suffix},
      {{none, none, "/opt/a-b_c.d+e,f:g@h%i=j/\xc3\xa9t\xc3\xa9/sorrelkin-helper"},
       "USER",
       copy_prefix + "/opt/a-b_c.d+e,f:g@h%i=j/\xc3\xa9t\xc3\xa9/sorrelkin-helper" + copy_suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("running path " + c.inputs.running_path.value_or("(none)") + ", user " + c.user);
    const auto lines = lines_of(install_instructions(c.inputs));
    // Guards the indexing below, which reaches index 7 at most: the echo line at 6 when a copy
    // line is present, and the chmod line after it.
    ASSERT_GT(lines.size(), 8u);
    EXPECT_EQ(lines[2], "# 1. Put the helper where the miner looks for it, and let " + c.user +
                            " run it, and");
    EXPECT_EQ(lines[4], "#");
    // The echo line sits at index 5, or at 6 when the copy line comes before it.
    std::size_t echo = 5;
    if (!c.copy_line.empty()) {
      EXPECT_EQ(lines[5], c.copy_line);
      echo = 6;
    }
    EXPECT_EQ(lines[echo], "#      echo '" + c.user +
                               " ALL=(root) NOPASSWD: /usr/local/bin/sorrelkin-helper' | sudo tee "
                               "/etc/sudoers.d/sorrelkin-helper");
    EXPECT_EQ(lines[echo + 1], "#      sudo chmod 0440 /etc/sudoers.d/sorrelkin-helper");
  }
}

// The cases show the shape accepted for SUDO_USER. The first character is a letter, digit or
// underscore, with no spaces, commas or non-ASCII bytes, and one "$" is allowed, only at the end.
// All-uppercase words, the listed keywords and digest names, and dotted quads that form an address
// are refused. One lowercase letter, a trailing "$" or an octet out of range turns the same word
// back into a name.
TEST(InstallInstructions, UserNameOnlyWhenItCanNameAnAccount) {
  struct Case {
    std::string sudo_user;
    bool usable;  // else USER's "bob" stands in the rule
  };
  const Case cases[] = {
      {"alice", true},
      {"Al1ce.b_c-d@corp.example", true},
      {"host$", true},
      {"a-", true},
      {"", false},
      {"$", false},
      {"-alice", false},
      {"miner,ALL", false},
      {"alice\nALL ALL=(ALL) NOPASSWD: ALL", false},
      {"alice' ; rm -rf ~ ; echo '", false},
      {"al ice", false},
      {"host$$", false},
      {"ho$t", false},
      {"%wheel", false},
      {"#0", false},
      {"zo\xc3\xab", false},
      // Words that sudoers reads as other than one user: every account, an
      // alias, a directive, the keyword of another kind of line.
      {"ALL", false},
      {"ADMINS", false},
      {"SVC_1", false},
      {"A", false},
      {"@include", false},
      {"@x", false},
      {"Defaults", false},
      {"Defaults@corp", false},
      {"Host_Alias", false},
      {"User_Alias", false},
      {"Runas_Alias", false},
      {"Cmnd_Alias", false},
      {"Cmd_Alias", false},
      {"sha224", false},
      {"sha256", false},
      {"sha384", false},
      {"sha512", false},
      {"sudoedit", false},
      // IPv4 addresses, which sudoers reads as a host: four octets of 0 to
      // 255, a leading 0 only in two digits.
      {"1.2.3.4", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"01.02.03.04", false},
      {"00.199.249.250", false},
      // Names that sudoers reads as one account all the same.
      {"Alice", true},
      {"ALL$", true},
      {"ADMINS$", true},
      {"_A", true},
      {"DOMAIN@corp", true},
      {"Defaults_x", true},
      {"defaults", true},
      {"x@Defaults", true},
      {"sha1", true},
      {"md5", true},
      {"Sha256", true},
      {"sha256$", true},
      {"sha2565", true},
      {"256.1.1.1", true},
      {"1.2.3.256", true},
      {"1.260.3.4", true},
      {"300.2.3.4", true},
      {"001.2.3.4", true},
      {"1.2.3.099", true},
      {"1.2.3.1234", true},
      {"1..3.4", true},
      {"1.2.3", true},
      {"1.2.3.4.5", true},
      {"1.2.3.4$", true},
      {"1.2.3.4.", true},
      {".1.2.3.4", true},
      {"1.2.3.4a", true},
      {"1.2.3.4@x", true},
      {"1.2.3.4-5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("SUDO_USER '" + c.sudo_user + "'");
    // The chosen name has to appear both in the rule echoed into sudoers.d and in the prose of the
    // first step.
    const std::string user = c.usable ? c.sudo_user : "bob";
    const std::string text =
        install_instructions({c.sudo_user, "bob", "/usr/local/bin/sorrelkin-helper"});
    EXPECT_NE(text.find("\n#      echo '" + user + " ALL=(root) NOPASSWD: "
                        "/usr/local/bin/sorrelkin-helper' | sudo tee "),
              std::string::npos);
    EXPECT_NE(text.find("and let " + user + " run it, and\n"), std::string::npos);
  }
  // An unusable USER falls through to the literal name as well.
  for (const std::string user : {"a,b", "10.0.0.1"}) {
    SCOPED_TRACE("USER '" + user + "'");
    // The leading hyphen makes this SUDO_USER unusable, so the choice moves on to USER, and a
    // comma or an address moves it on again to the literal word.
    const std::string text = install_instructions({"-x", user, std::nullopt});
    EXPECT_NE(text.find("#      echo 'USER ALL=(root) NOPASSWD: "), std::string::npos);
  }
}

// The drop-in is taken as everything after the daemon-reload line and its single blank line. Its
// byte size and line count are pinned, so any edit to its text has to be made here too.
TEST(InstallInstructions, DropinFollowsOneEmptyLineAndEndsTheText) {
  const std::string text = install_instructions({"alice", std::nullopt, "/elsewhere"});
  const std::string before = "#    systemctl daemon-reload.\n\n";
  const std::size_t at = text.find(before);
  ASSERT_NE(at, std::string::npos);
  const std::string dropin = text.substr(at + before.size());

  EXPECT_EQ(dropin.size(), 2972u);
  const auto lines = lines_of(dropin);
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines.front(), "# A drop-in for sorrelkin.service that wires in sorrelkin-helper, the");
  EXPECT_EQ(lines.back(), "ExecStopPost=+/usr/local/bin/sorrelkin-helper hugepages release");
  EXPECT_TRUE(dropin.ends_with("release\n"));
  // The drop-in names the install path, never the path the program ran from.
  EXPECT_EQ(dropin.find("/elsewhere"), std::string::npos);
}

}  // namespace
}  // namespace sorrelkin

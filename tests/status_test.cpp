/*
 * Tests four status readers. bracket_choice picks the chosen word out of a line of options.
 * cpu_flags splits the words of one cpuinfo line. read_trimmed reads a file below a root and trims
 * it. secure_boot_state reads a SecureBoot file below an efivars directory. The table-driven tests
 * run each case under SCOPED_TRACE, so a failure names its input. The file tests build a TempDir
 * tree with write_text_file and pass its path as the root.
 */
#include "status.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/run_helper.h"

namespace sorrelkin {
namespace {

using testing::TempDir;
using testing::write_text_file;

TEST(Status, BracketChoice) {
  struct Case {
    std::string text;
    std::string choice;
  };
  // The first bracket pair decides, even when it is empty: "[] [x]" gives "" and not "x". Text
  // with no whole bracketed word comes back trimmed but otherwise as given.
  const Case cases[] = {
      {"none [integrity] confidentiality", "integrity"},
      {"[none] integrity confidentiality", "none"},
      {"always [madvise] never\n", "madvise"},
      {"always\t[never]\xc2\xa0[madvise]", "never"},
      {"[] [x]", ""},
      // A lone "[" or "]" or a half-bracketed word is no choice.
      {"[ a] [b c]", "[ a] [b c]"},
      {"  always madvise never \n", "always madvise never"},
      {"[", "["},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bracket_choice(c.text), c.choice);
  }
}

TEST(Status, CpuFlagsComeFromTheFirstFlagsOrFeaturesLine) {
  using Words = std::vector<std::string_view>;
  struct Case {
    std::string cpuinfo;
    Words words;
  };
  // Only the first line that starts with "flags" or "Features" counts. A trailing "\r" is dropped,
  // runs of spaces split the words, and a colon inside a word stays.
  const Case cases[] = {
      {"vendor_id\t: AuthenticAMD\nflags\t\t: fpu pdpe1gb  hypervisor\r\nflags : other\n",
       {"fpu", "pdpe1gb", "hypervisor"}},
      {"processor\t: 0\nFeatures\t: fp asimd\n", {"fp", "asimd"}},
      // The word must begin the line; "vmx flags" does not count.
      {"vmx flags\t: hypervisor\nflags\t: fpu\n", {"fpu"}},
      {" flags\t: hypervisor\n", {}},
      // The first such line decides even without a ':'.
      {"flagsome\nflags : fpu\n", {}},
      {"flags: a:b  c\n", {"a:b", "c"}},
      {"flags\t:\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuinfo);
    EXPECT_EQ(cpu_flags(c.cpuinfo), c.words);
  }
}

TEST(Status, ReadTrimmed) {
  TempDir dir;
  write_text_file(dir / "sys/a", "  on\n");
  write_text_file(dir / "sys/empty", "");
  write_text_file(dir / "sys/blank", " \n\t\n");
  // Multi-byte whitespace at either end is trimmed as well as ASCII whitespace.
  write_text_file(dir / "sys/wide", "\xe3\x80\x80 [x] \xc2\x85");
  // A byte that does not decode makes the whole read fail instead of being passed through.
  write_text_file(dir / "sys/bad", "o\xffn\n");
  EXPECT_EQ(read_trimmed(dir.path(), "sys/a"), "on");
  EXPECT_EQ(read_trimmed(dir.path() + "/", "sys/empty"), "");
  EXPECT_EQ(read_trimmed(dir.path(), "sys/blank"), "");
  EXPECT_EQ(read_trimmed(dir.path(), "sys/wide"), "[x]");
  EXPECT_EQ(read_trimmed(dir.path(), "sys/bad"), std::nullopt);
  EXPECT_EQ(read_trimmed(dir.path(), "sys/missing"), std::nullopt);
  // A directory named as the file gives no value, the same as a missing file.
  EXPECT_EQ(read_trimmed(dir.path(), "sys"), std::nullopt);
}

TEST(Status, SecureBootFromTheVariablesByte) {
  const std::string efivars = "sys/firmware/efi/efivars/";
  const std::string guid = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // below efivars
    std::optional<bool> state;
  };
  // The cases expect true only when the fifth byte is 1. A short or empty file reads as off. A
  // SecureBoot name that is a directory, or no matching name at all, gives no answer.
  const Case cases[] = {
      {"on", {{"SecureBoot" + guid, std::string("\x06\0\0\0\x01", 5)}}, true},
      {"off", {{"SecureBoot" + guid, std::string("\x06\0\0\0\0", 5)}}, false},
      {"longer, on", {{"SecureBoot" + guid, std::string("\x06\0\0\0\x01\x00", 6)}}, true},
      {"value 2", {{"SecureBoot" + guid, std::string("\x06\0\0\0\x02", 5)}}, false},
      {"four bytes", {{"SecureBoot" + guid, std::string("\x06\0\0\x01", 4)}}, false},
      {"empty", {{"SecureBoot" + guid, ""}}, false},
      {"unreadable", {{"SecureBoot" + guid + "/inside", "x"}}, std::nullopt},
      {"other names only",
       {{"SecureBootX", std::string("\x06\0\0\0\x01", 5)},
        {"Boot0000" + guid, std::string("\x06\0\0\0\x01", 5)}},
       std::nullopt},
      {"empty directory", {{".keep", ""}}, std::nullopt},
      {"no efivars", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh tree, so one case's files never reach the next.
    TempDir dir;
    for (const auto& [name, content] : c.files) write_text_file(dir / (efivars + name), content);
    EXPECT_EQ(secure_boot_state(dir.path()), c.state);
  }
}

}  // namespace
}  // namespace sorrelkin

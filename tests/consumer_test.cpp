/*
 * Checks the consumer value that the miner passes: how parse_consumer reads PID:STARTED or PID,
 * how format_consumer writes it back, when two consumers count as the same process, and how
 * consumer_liveness judges one from a procfs root. The PID is an unsigned 32-bit number, while the
 * start time stays text, so digits are kept exactly as given. Liveness tests use "/" for the real
 * /proc and a TempDir for a fake one, where each stat line is written by hand.
 */
#include "consumer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_machine.h"
#include "support/run_helper.h"

namespace sorrelkin {
namespace {

using testing::LiveProcess;
using testing::stat_line;
using testing::TempDir;
using testing::write_text_file;

// Surrounding whitespace is dropped, and so are a leading "+" and leading zeros on the PID, but
// "0777" as a start time keeps its zero. 4294967295 is the largest std::uint32_t, the top of the
// accepted PID range.
TEST(ParseConsumer, ValidValues) {
  struct Case {
    std::string_view text;
    Consumer consumer;
  };
  const Case cases[] = {
      {"4242", {4242, std::nullopt}},
      {"4242:777", {4242, "777"}},
      {" 4242 : 777 ", {4242, "777"}},
      {"\t4242\xc2\xa0:\xe3\x80\x80" "777\r\n", {4242, "777"}},  // U+00A0, U+3000
      {"+4242", {4242, std::nullopt}},
      {"0", {0, std::nullopt}},
      {"004242", {4242, std::nullopt}},
      {"4294967295", {4294967295u, std::nullopt}},
      {"4242:0777", {4242, "0777"}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_consumer(c.text);
    // ASSERT rather than EXPECT ends the test at a failed parse, so value() is read only from a
    // parse that succeeded.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value().pid, c.consumer.pid) << c.text;
    EXPECT_EQ(parsed.value().started, c.consumer.started) << c.text;
  }
}

// Every rejection gives one message that quotes the input byte for byte, even when it is empty or
// only spaces. 4294967296 is one past the std::uint32_t range, and a start time takes only digits,
// with no sign.
TEST(ParseConsumer, InvalidValuesQuoteTheValueAsGiven) {
  const std::string_view cases[] = {
      "4294967296", "-1", "", " ", "+", "-", "x", " x ", ":777", "4242:", "4242: \t",
      "4242:7a", "4242:-7", "4242:+7", "4242:7:7", "4242 7", "++4242", "4242:\xd9\xa3",
  };
  for (const std::string_view text : cases) {
    const auto parsed = parse_consumer(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), "'" + std::string(text) +
                                  "' is not a consumer: PID:STARTED or PID, as the miner passes it");
  }
}

// A start time is written as stored, so "0777" keeps its leading zero and "4242:0777" survives a
// round trip through parsing.
TEST(FormatConsumer, PidThenStartTimeAsStored) {
  EXPECT_EQ(format_consumer({4242, "0777"}), "4242:0777");
  EXPECT_EQ(format_consumer({4242, std::nullopt}), "4242");
  EXPECT_EQ(format_consumer({0, std::nullopt}), "0");
  EXPECT_EQ(format_consumer({4294967295u, "1"}), "4294967295:1");
}

// Start times are compared as text: "123" and "0123" name different processes, and a missing start
// time differs from any given one. Each case is checked in both orders, so the comparison must be
// symmetric.
TEST(ConsumerIdentity, PidAndStartTimeTextMustBothMatch) {
  struct Case {
    Consumer a;
    Consumer b;
    bool same;
  };
  const Case cases[] = {
      {{4242, "123"}, {4242, "123"}, true},
      {{4242, std::nullopt}, {4242, std::nullopt}, true},
      {{4242, "123"}, {4242, "0123"}, false},
      {{4242, std::nullopt}, {4242, "123"}, false},
      {{4242, "123"}, {4243, "123"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.same) << format_consumer(c.a) << " vs " << format_consumer(c.b);
    EXPECT_EQ(c.b == c.a, c.same) << format_consumer(c.b) << " vs " << format_consumer(c.a);
  }
}

// A start time that differs from the real one only by an added "0" marks the process Gone. Without
// a start time, only the PID is checked. PID 0 is never a live consumer.
TEST(ConsumerLiveness, RealProcesses) {
  const LiveProcess live;
  const auto pid = static_cast<std::uint32_t>(live.pid());
  EXPECT_EQ(consumer_liveness("/", {pid, live.started()}), Liveness::Alive);
  EXPECT_EQ(consumer_liveness("/", {pid, std::nullopt}), Liveness::Alive);
  EXPECT_EQ(consumer_liveness("/", {pid, live.started() + "0"}), Liveness::Gone);
  EXPECT_EQ(consumer_liveness("/", {pid, "0" + live.started()}), Liveness::Gone);
  EXPECT_EQ(consumer_liveness("/", {0, std::nullopt}), Liveness::Gone);

  // The child exits at once and waitpid reaps it, so its PID no longer has a /proc entry when
  // liveness is asked.
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(ended, &status, 0), ended);
  EXPECT_EQ(consumer_liveness("/", {static_cast<std::uint32_t>(ended), std::nullopt}),
            Liveness::Gone);
}

// Process 10's name holds a ")" and a fake field list, so the start time is found only by reading
// after the last ")". Process 11's truncated name is still read correctly.
TEST(ConsumerLiveness, FakeProcfsReadsFieldsAfterTheLastParenthesis) {
  const TempDir root;
  write_text_file(root / "proc/self/stat", stat_line("1", "self", "1", "5555"));
  // The name's own ") S 1 ... 7" would give a different 20th field if the
  // line were read from the first ")".
  write_text_file(root / "proc/10/stat", stat_line("10", "a) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 7", "1", "5555"));
  // The kernel cut a two-byte character in half at 15 bytes.
  write_text_file(root / "proc/11/stat", stat_line("11", "miner-\xc3", "1", "5555"));
  write_text_file(root / "proc/12/stat", "12 (short) S 1 2 3\n");
  write_text_file(root / "proc/13/stat", "13 no parenthesis S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5555\n");

  struct Case {
    Consumer consumer;
    Liveness liveness;
  };
  const Case cases[] = {
      {{10, "5555"}, Liveness::Alive},
      {{10, "7"}, Liveness::Gone},
      {{11, "5555"}, Liveness::Alive},
      {{11, std::nullopt}, Liveness::Alive},
      {{12, std::nullopt}, Liveness::Gone},  // too few fields
      {{13, "5555"}, Liveness::Gone},        // no ")"
      {{14, std::nullopt}, Liveness::Gone},  // no stat file at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consumer_liveness(root.path(), c.consumer), c.liveness) << format_consumer(c.consumer);
  }
}

// With no proc/self/stat under the root, liveness is Unknown even for PID 12, whose stat file
// exists, while PID 0 is still Gone.
TEST(ConsumerLiveness, WithoutProcfsNothingCanBeTold) {
  const TempDir root;
  write_text_file(root / "proc/12/stat", "12 (short) S 1 2 3\n");
  EXPECT_EQ(consumer_liveness(root.path(), {12, "5555"}), Liveness::Unknown);
  EXPECT_EQ(consumer_liveness(root.path(), {4242, std::nullopt}), Liveness::Unknown);
  EXPECT_EQ(consumer_liveness(root.path(), {0, std::nullopt}), Liveness::Gone);
}

}  // namespace
}  // namespace sorrelkin

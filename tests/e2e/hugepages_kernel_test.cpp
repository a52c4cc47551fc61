// hugepages reserve and release against the real kernel's 2 MiB pools, with
// the state directory in a private /run. The machine's pool sizes are put
// back whatever happens.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "ops/hugepages/hugepage_state.h"
#include "ops/hugepages/pools.h"
#include "support/run_helper.h"

namespace sorrelkin::hugepages {
namespace {

using testing::RunResult;

constexpr std::uint64_t kPageBytes = 2097152;
constexpr std::uint64_t kPages = 4;

std::uint64_t global_nr() {
  return read_pool_counter(pool_dir("/", 2048, std::nullopt), "nr_hugepages").value_or(0);
}

// Writes back, on scope exit, the nr_hugepages of every node's 2 MiB pool and
// of the global one as they were when it was made.
class PoolGuard {
 public:
  PoolGuard() {
    for (const std::uint32_t node : numa_nodes("/")) remember(pool_dir("/", 2048, node));
    remember(pool_dir("/", 2048, std::nullopt));
  }
  ~PoolGuard() {
    for (const auto& [path, content] : saved_) {
      FILE* file = std::fopen(path.c_str(), "w");
      if (file == nullptr) continue;
      std::fputs(content.c_str(), file);
      std::fclose(file);
    }
  }
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;

 private:
  void remember(const std::string& dir) {
    if (auto nr = read_pool_counter(dir, "nr_hugepages")) {
      saved_.emplace_back(dir + "/nr_hugepages", std::to_string(*nr) + "\n");
    }
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

std::string start_time(pid_t pid) {
  const auto stat = testing::read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  std::string rest = stat->substr(stat->rfind(')') + 1);
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i > start) pieces.push_back(rest.substr(start, i - start));
  }
  return pieces.size() > 19 ? pieces[19] : "";
}

// A child that maps and touches pages of the 2 MiB pool when told to, and
// holds them until it is killed.
class MappingChild {
 public:
  MappingChild() {
    if (pipe(go_) != 0 || pipe(done_) != 0) abort();
    pid_ = fork();
    if (pid_ < 0) abort();
    if (pid_ == 0) {
      char byte = 0;
      if (read(go_[0], &byte, 1) != 1) _exit(1);
      const std::size_t length = kPages * kPageBytes;
      void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
      char answer = 'n';
      if (pages != MAP_FAILED) {
        std::memset(pages, 1, length);
        answer = 'y';
      }
      if (write(done_[1], &answer, 1) != 1) _exit(1);
      for (;;) pause();
    }
  }
  ~MappingChild() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    for (int fd : {go_[0], go_[1], done_[0], done_[1]}) close(fd);
  }
  MappingChild(const MappingChild&) = delete;
  MappingChild& operator=(const MappingChild&) = delete;

  std::string consumer() const { return std::to_string(pid_) + ":" + start_time(pid_); }
  pid_t pid() const { return pid_; }

  bool map_pages() {
    char byte = 'g';
    if (write(go_[1], &byte, 1) != 1) return false;
    return read(done_[0], &byte, 1) == 1 && byte == 'y';
  }

  void end() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
};

class RealKernelHugepages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root to resize the kernel's pools";
    const auto pool = global_pool_snapshot("/", 2048);
    if (!pool) GTEST_SKIP() << "this kernel has no 2 MiB huge-page pool";
    if (pool->free != 0 || read_resv_pages("/", 2048) != 0) {
      GTEST_SKIP() << "the machine's 2 MiB pool has free or reserved pages; these tests count "
                      "on an idle pool";
    }
    guard_.emplace();
    original_ = pool->total;
  }

  RunResult run(std::vector<std::string> args) const {
    return testing::run_helper({.args = std::move(args), .mounts = {{run_dir_.path(), "/run"}}});
  }

  RunResult reserve(const std::string& consumer) const {
    return run({"hugepages", "reserve", "--bytes", std::to_string(kPages * kPageBytes),
                "--consumer", consumer});
  }

  // The pages recorded for the consumer, over all pools.
  std::uint64_t recorded(const std::string& consumer) const {
    auto loaded = load_grown_pages(run_dir_ / "sorrelkin-helper/hugepages.json");
    if (!loaded.ok() || !loaded.value()) return 0;
    std::uint64_t pages = 0;
    for (const GrownBy& entry : loaded.value()->consumers) {
      if (std::to_string(entry.consumer.pid) + ":" + entry.consumer.started.value_or("") !=
          consumer) {
        continue;
      }
      for (const GrownPool& pool : entry.pools) pages += pool.pages;
    }
    return pages;
  }

  std::optional<PoolGuard> guard_;
  testing::TempDir run_dir_;
  std::uint64_t original_ = 0;
};

TEST_F(RealKernelHugepages, ReserveGrowsThePoolAndReleaseGivesItBack) {
  testing::LiveProcess miner;
  const RunResult reserved = reserve(miner.consumer());
  ASSERT_EQ(reserved.exit_status, 0) << reserved.err;
  if (reserved.out.find("\"short\":true") != std::string::npos) {
    GTEST_SKIP() << "the kernel could not grow the pool: " << reserved.out;
  }
  // One node pool per NUMA node, or the global pool: at least the pages
  // asked for, at most one page more per node.
  const std::uint64_t grown = recorded(miner.consumer());
  EXPECT_GE(grown, kPages);
  EXPECT_EQ(global_nr(), original_ + grown);

  const RunResult released = run({"hugepages", "release", "--consumer", miner.consumer()});
  ASSERT_EQ(released.exit_status, 0) << released.err;
  EXPECT_NE(released.out.find("\"pages\":" + std::to_string(grown) + ","), std::string::npos)
      << released.out;
  EXPECT_EQ(global_nr(), original_);
  EXPECT_FALSE(testing::file_exists(run_dir_ / "sorrelkin-helper/hugepages.json"));
}

TEST_F(RealKernelHugepages, PagesInUseAreNotOwedAndNeverReleased) {
  MappingChild mapper;
  const RunResult first = reserve(mapper.consumer());
  ASSERT_EQ(first.exit_status, 0) << first.err;
  if (first.out.find("\"short\":true") != std::string::npos) {
    GTEST_SKIP() << "the kernel could not grow the pool: " << first.out;
  }
  const std::uint64_t mapper_pages = recorded(mapper.consumer());
  if (!mapper.map_pages()) GTEST_SKIP() << "the child could not map its huge pages";
  const auto status = testing::read_text_file("/proc/" + std::to_string(mapper.pid()) + "/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("HugetlbPages:\t    8192 kB"), std::string::npos) << *status;

  // The mapper's pages are in use, not owed: the second run needs its own
  // four pages and nothing is spoken for.
  testing::LiveProcess other;
  const RunResult second = reserve(other.consumer());
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.err.find("spoken for"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("hugepages reserve: " + std::to_string(kPages) +
                            " page(s) missing; the pool grows by that much\n"),
            std::string::npos)
      << second.err;
  const std::uint64_t other_pages = recorded(other.consumer());
  EXPECT_GE(other_pages, kPages);
  EXPECT_EQ(global_nr(), original_ + mapper_pages + other_pages);

  // The second run gives back exactly what it added.
  const RunResult released = run({"hugepages", "release", "--consumer", other.consumer()});
  ASSERT_EQ(released.exit_status, 0) << released.err;
  EXPECT_EQ(global_nr(), original_ + mapper_pages);

  // The mapper leaves while it still holds its pages: the pool keeps them.
  const RunResult leaving = run({"hugepages", "release", "--consumer", mapper.consumer()});
  ASSERT_EQ(leaving.exit_status, 0) << leaving.err;
  EXPECT_NE(leaving.out.find("\"pages\":" + std::to_string(mapper_pages - kPages) + ","),
            std::string::npos)
      << leaving.out;
  EXPECT_GE(global_nr(), original_ + kPages);
  mapper.end();
}

}  // namespace
}  // namespace sorrelkin::hugepages

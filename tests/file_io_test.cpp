#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/fake_machine.h"

namespace sorrelkin {
namespace {

// read_all grows its string as the bytes come: whatever size the caller
// expects, and wherever the file ends against the growth, the whole file
// arrives, and a file one byte over the limit fails.
TEST(ReadAll, WholeFileWhateverTheExpectedSize) {
  testing::TempDir dir;
  const std::string path = dir / "file";
  for (const std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 16384u, 40000u}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    testing::write_text_file(path, bytes);
    for (const std::size_t expected : {std::size_t{0}, std::size_t{1}, size, size + 1, 2 * size + 9}) {
      for (const std::size_t limit : {SIZE_MAX, size, size + 1, size - 1}) {
        if (limit == size - 1 && size == 0) continue;  // no limit below an empty file
        SCOPED_TRACE("size " + std::to_string(size) + ", expected " + std::to_string(expected) +
                     ", limit " + std::to_string(limit));
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        const auto read = read_all(fd.get(), limit, expected);
        if (size > limit) {
          ASSERT_FALSE(read.ok());
          EXPECT_EQ(read.error(), EFBIG);
        } else {
          ASSERT_TRUE(read.ok()) << read.error();
          EXPECT_EQ(read.value(), bytes);
        }
      }
    }
  }
}

TEST(ReadAll, AStreamWithoutEndStopsPastTheLimit) {
  const UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero.valid());
  const auto read = read_all(zero.get(), 100000);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), EFBIG);
}

}  // namespace
}  // namespace sorrelkin

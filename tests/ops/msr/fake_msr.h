#pragma once
// Fake msr devices for tests: sparse regular files holding each register's
// eight little-endian bytes at the offset equal to its address.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace sorrelkin::testing {

// The device path of a CPU under root.
inline std::string fake_msr_path(const std::string& root, std::uint64_t cpu) {
  return root + "/dev/cpu/" + std::to_string(cpu) + "/msr";
}

// Creates root/dev/cpu/<cpu>/msr as a sparse file of zeros reaching past the
// highest tuned register, so that every tuned register reads 0.
inline void make_fake_msr(const std::string& root, std::uint64_t cpu) {
  const std::string path = fake_msr_path(root, cpu);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, 0xc001102b + 8) != 0) std::abort();
  ::close(fd);
}

// Makes root/dev/cpu/<cpu>/msr a symbolic link to target (/dev/full: writes
// fail; /dev/null: reads come back empty).
inline void link_fake_msr(const std::string& root, std::uint64_t cpu, const std::string& target) {
  const std::string path = fake_msr_path(root, cpu);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
}

inline void put_fake_register(const std::string& root, std::uint64_t cpu, std::uint32_t addr,
                              std::uint64_t value) {
  const int fd = ::open(fake_msr_path(root, cpu).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  if (::pwrite(fd, bytes, 8, addr) != 8) std::abort();
  ::close(fd);
}

// The eight bytes at addr.
inline std::string fake_msr_bytes(const std::string& root, std::uint64_t cpu, std::uint32_t addr) {
  const int fd = ::open(fake_msr_path(root, cpu).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char bytes[8] = {};
  const ssize_t n = ::pread(fd, bytes, 8, addr);
  ::close(fd);
  return std::string(bytes, n < 0 ? 0 : static_cast<std::size_t>(n));
}

// The eight bytes at addr read as a little-endian number.
inline std::uint64_t get_fake_register(const std::string& root, std::uint64_t cpu,
                                       std::uint32_t addr) {
  const int fd = ::open(fake_msr_path(root, cpu).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  unsigned char bytes[8] = {};
  if (::pread(fd, bytes, 8, addr) < 0) std::abort();
  ::close(fd);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace sorrelkin::testing

#include "ops/msr/msr_device.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "file_io.h"
#include "os_error.h"
#include "text.h"

namespace sorrelkin::msr {

namespace {

constexpr const char* kNoDevice =
    "no MSR device under /dev/cpu: the msr module is not loaded (modprobe msr)";

std::string device_path(const std::string& root, std::uint64_t cpu) {
  return join_path(root, "dev/cpu/" + std::to_string(cpu) + "/msr");
}

std::string register_on_cpu(std::uint32_t addr, std::uint64_t cpu) {
  return "MSR " + format_hex(addr) + " on CPU " + std::to_string(cpu);
}

// The next entry of the listing that is a CPU: a decimal name with an msr
// node that stat can examine (any file type). Nothing at the end.
std::optional<std::uint64_t> next_msr_cpu(const UniqueDir& dir, const std::string& cpu_dir) {
  // A failing entry ends the walk; the entries listed before it still count.
  while (const auto name = next_directory_name(dir)) {
    // The name is checked first: it is cheaper than the stat and decides
    // the same (both must hold).
    const auto cpu = parse_decimal_u64(lossy_utf8(*name));
    if (!cpu) continue;
    std::string device = cpu_dir;
    device.append("/").append(*name).append("/msr");
    struct stat st {};
    if (stat(device.c_str(), &st) == 0) return cpu;
  }
  return std::nullopt;
}

std::uint64_t from_little_endian(const unsigned char (&bytes)[8]) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

Result<std::vector<std::uint64_t>> list_msr_cpus(const std::string& root) {
  const std::string cpu_dir = join_path(root, "dev/cpu");
  const UniqueDir dir = open_directory(cpu_dir);
  if (!dir) return fail(kNoDevice);
  std::vector<std::uint64_t> cpus;
  while (const auto cpu = next_msr_cpu(dir, cpu_dir)) cpus.push_back(*cpu);
  if (cpus.empty()) return fail(kNoDevice);
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

Result<std::uint64_t> read_msr(const std::string& root, std::uint64_t cpu, std::uint32_t addr) {
  const std::string path = device_path(root, cpu);
  auto fd = open_file(path, O_RDONLY);
  if (!fd.ok()) return fail("cannot open " + path + ": " + os_error_text(fd.error()));
  unsigned char bytes[8] = {};
  auto read = read_exact_at(fd.value().get(), bytes, sizeof bytes, static_cast<off_t>(addr));
  if (!read.ok()) {
    return fail("cannot read " + register_on_cpu(addr, cpu) + ": " + os_error_text(read.error()));
  }
  return from_little_endian(bytes);
}

Result<void> write_msr(const std::string& root, std::uint64_t cpu, std::uint32_t addr,
                       std::uint64_t value) {
  const std::string path = device_path(root, cpu);
  auto fd = open_file(path, O_WRONLY);
  if (!fd.ok()) return fail("cannot open " + path + " for writing: " + os_error_text(fd.error()));
  if (lseek(fd.value().get(), static_cast<off_t>(addr), SEEK_SET) < 0) {
    const int saved = errno;
    return fail("cannot write " + register_on_cpu(addr, cpu) + ": " + os_error_text(saved));
  }
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  auto written = write_all(fd.value().get(), std::string_view(bytes, sizeof bytes));
  if (!written.ok()) {
    return fail("cannot write " + register_on_cpu(addr, cpu) + ": " +
                os_error_text(written.error()));
  }
  return {};
}

Result<std::vector<std::vector<CpuValue>>> read_register_on_cpus(
    const std::vector<RegisterSetting>& settings, const std::vector<std::uint64_t>& cpus,
    const std::string& root) {
  std::vector<std::vector<CpuValue>> readings;
  readings.reserve(settings.size());
  for (const RegisterSetting& setting : settings) {
    std::vector<CpuValue> values;
    values.reserve(cpus.size());
    for (const std::uint64_t cpu : cpus) {
      auto value = read_msr(root, cpu, setting.addr);
      if (!value.ok()) return fail(std::move(value).error());
      values.push_back(CpuValue{cpu, value.value()});
    }
    readings.push_back(std::move(values));
  }
  return readings;
}

}  // namespace sorrelkin::msr

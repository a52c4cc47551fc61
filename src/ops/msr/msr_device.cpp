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

enum class Access { Read, Write };

// Opens a device. When the process holds as many descriptors as it may (a
// machine with more CPUs than that), the devices kept so far are closed and
// the open is tried once more: each of them opens again at its next access,
// as every access did before devices were kept.
Result<UniqueFd, int> open_device(MsrDevices& devices, const std::string& path, int flags) {
  auto fd = open_file(path, flags);
  if (fd.ok() || fd.error() != EMFILE || devices.by_cpu.empty()) return fd;
  devices.by_cpu.clear();
  return open_file(path, flags);
}

// The descriptor of the CPU's device for the access, opened at the run's
// first access that needs it; the errno of the failed open otherwise, the
// same at every access of the run.
Result<int, int> device_descriptor(MsrDevices& devices, std::uint64_t cpu, Access access) {
  const bool reading = access == Access::Read;
  {
    const OpenDevice& device = devices.by_cpu[cpu];
    if (device.both.valid()) return device.both.get();
    const UniqueFd& own = reading ? device.reader : device.writer;
    if (own.valid()) return own.get();
    const int error = reading ? device.read_error : device.write_error;
    if (error != 0) return fail(error);
  }
  const std::string path = device_path(devices.root, cpu);
  // The entry is looked up again after each open, which may have closed the
  // kept devices.
  if (devices.use == DeviceUse::ReadAndWrite && !devices.by_cpu[cpu].tried_both) {
    auto fd = open_device(devices, path, O_RDWR);
    OpenDevice& device = devices.by_cpu[cpu];
    device.tried_both = true;
    if (fd.ok()) {
      device.both = std::move(fd).value();
      return device.both.get();
    }
    // Opening for both can fail where opening for one would not (a file on a
    // read-only mount): each access then opens for itself alone, and fails,
    // if it does, with what that open says.
  }
  auto fd = open_device(devices, path, reading ? O_RDONLY : O_WRONLY);
  OpenDevice& device = devices.by_cpu[cpu];
  if (!fd.ok()) {
    (reading ? device.read_error : device.write_error) = fd.error();
    return fail(fd.error());
  }
  UniqueFd& own = reading ? device.reader : device.writer;
  own = std::move(fd).value();
  return own.get();
}

// Whether the entry's msr node is there. The node is opened as the run's
// first access opens it: the open that succeeds is the proof, and the device
// is kept, sparing the access an open of its own. A node that will not open
// (no permission, a CPU without the registers) still counts when stat can
// examine it; its access then reports the failure of that open. An entry
// written otherwise than the CPU's number ("01") is only examined: the
// accesses open the device under the number's own name.
bool msr_node_there(MsrDevices& devices, std::uint64_t cpu, std::string_view name,
                    const std::string& node) {
  const Access first = devices.use == DeviceUse::Write ? Access::Write : Access::Read;
  if (name == std::to_string(cpu) && device_descriptor(devices, cpu, first).ok()) return true;
  struct stat st {};
  return stat(node.c_str(), &st) == 0;
}

// The next entry of the listing that is a CPU: a decimal name with an msr
// node (any file type). Nothing at the end.
std::optional<std::uint64_t> next_msr_cpu(MsrDevices& devices, const UniqueDir& dir,
                                          const std::string& cpu_dir) {
  // A failing entry ends the walk; the entries listed before it still count.
  while (const auto name = next_directory_name(dir)) {
    // The name is checked first: it is cheaper than the node and decides
    // the same (both must hold).
    const auto cpu = parse_decimal_u64(lossy_utf8(*name));
    if (!cpu) continue;
    std::string node = cpu_dir;
    node.append("/").append(*name).append("/msr");
    if (msr_node_there(devices, *cpu, *name, node)) return cpu;
  }
  return std::nullopt;
}

std::uint64_t from_little_endian(const unsigned char (&bytes)[8]) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

MsrDevices::~MsrDevices() {
  std::vector<int> fds;
  for (auto& [cpu, device] : by_cpu) {
    for (UniqueFd* fd : {&device.both, &device.reader, &device.writer}) {
      if (fd->valid()) fds.push_back(fd->release());
    }
  }
  // A run opens its devices one after another, so their descriptors are
  // mostly consecutive, and each such stretch closes in one call.
  std::sort(fds.begin(), fds.end());
  for (std::size_t first = 0; first < fds.size();) {
    std::size_t last = first;
    while (last + 1 < fds.size() && fds[last + 1] == fds[last] + 1) ++last;
    const auto low = static_cast<unsigned>(fds[first]);
    const auto high = static_cast<unsigned>(fds[last]);
    if (close_range(low, high, 0) != 0) {
      // A kernel without close_range (before 5.9) closes them one by one.
      for (std::size_t i = first; i <= last; ++i) ::close(fds[i]);
    }
    first = last + 1;
  }
}

Result<std::vector<std::uint64_t>> list_msr_cpus(MsrDevices& devices) {
  const std::string cpu_dir = join_path(devices.root, "dev/cpu");
  const UniqueDir dir = open_directory(cpu_dir);
  if (!dir) return fail(kNoDevice);
  std::vector<std::uint64_t> cpus;
  while (const auto cpu = next_msr_cpu(devices, dir, cpu_dir)) cpus.push_back(*cpu);
  if (cpus.empty()) return fail(kNoDevice);
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

Result<std::uint64_t> read_msr(MsrDevices& devices, std::uint64_t cpu, std::uint32_t addr) {
  auto fd = device_descriptor(devices, cpu, Access::Read);
  if (!fd.ok()) {
    return fail("cannot open " + device_path(devices.root, cpu) + ": " + os_error_text(fd.error()));
  }
  unsigned char bytes[8] = {};
  auto read = read_exact_at(fd.value(), bytes, sizeof bytes, static_cast<off_t>(addr));
  if (!read.ok()) {
    return fail("cannot read " + register_on_cpu(addr, cpu) + ": " + os_error_text(read.error()));
  }
  return from_little_endian(bytes);
}

Result<void> write_msr(MsrDevices& devices, std::uint64_t cpu, std::uint32_t addr,
                       std::uint64_t value) {
  auto fd = device_descriptor(devices, cpu, Access::Write);
  if (!fd.ok()) {
    return fail("cannot open " + device_path(devices.root, cpu) +
                " for writing: " + os_error_text(fd.error()));
  }
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  // A device that cannot seek fails here as its seek would have.
  auto written =
      write_all_at(fd.value(), std::string_view(bytes, sizeof bytes), static_cast<off_t>(addr));
  if (!written.ok()) {
    return fail("cannot write " + register_on_cpu(addr, cpu) + ": " +
                os_error_text(written.error()));
  }
  return {};
}

Result<std::vector<std::vector<CpuValue>>> read_register_on_cpus(
    const std::vector<RegisterSetting>& settings, const std::vector<std::uint64_t>& cpus,
    MsrDevices& devices) {
  std::vector<std::vector<CpuValue>> readings;
  readings.reserve(settings.size());
  for (const RegisterSetting& setting : settings) {
    std::vector<CpuValue> values;
    values.reserve(cpus.size());
    for (const std::uint64_t cpu : cpus) {
      auto value = read_msr(devices, cpu, setting.addr);
      if (!value.ok()) return fail(std::move(value).error());
      values.push_back(CpuValue{cpu, value.value()});
    }
    readings.push_back(std::move(values));
  }
  return readings;
}

}  // namespace sorrelkin::msr

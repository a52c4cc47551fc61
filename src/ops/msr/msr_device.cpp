#include "ops/msr/msr_device.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "file_io.h"
#include "os_error.h"
#include "text.h"

namespace sorrelkin::msr {

namespace {

constexpr const char* kNoDevice =
    "no MSR device under /dev/cpu: the msr module is not loaded (modprobe msr)";

std::string device_path(const std::string& root, std::uint64_t cpu) {
  char digits[20];  // 2^64 - 1 has twenty
  const auto converted = std::to_chars(digits, digits + sizeof digits, cpu);
  std::string path = join_path(root, "dev/cpu/");
  path.reserve(path.size() + sizeof digits + 4);
  path.append(digits, converted.ptr).append("/msr");
  return path;
}

std::string register_on_cpu(std::uint32_t addr, std::uint64_t cpu) {
  return "MSR " + format_hex(addr) + " on CPU " + std::to_string(cpu);
}

enum class Access { Read, Write };

// The descriptors kept free above the kept devices for the run's other
// opens: the state directory, the state file or its temporary file, a
// process's stat file while consumers are checked, and a device opened for
// a single access. No more than two of them are open at once; the rest is
// margin for what the run cannot foresee (a sanitizer's runtime opens files
// of its own).
constexpr int kRoomForTheRest = 8;

// The line below which devices are kept: the highest number that leaves
// kRoomForTheRest free descriptors at or above it, under the limit usable.
// A descriptor the caller left open up there is no room, so the line moves
// down past each one that is taken; the walk costs one call per number
// looked at, that is the room and what the caller left in it. 0, keeping no
// device, when the whole table has less free.
int keep_line(int usable) {
  int free_above = 0;
  for (int fd = usable - 1; fd >= 0; --fd) {
    const bool taken = ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
    if (!taken && ++free_above == kRoomForTheRest) return fd;
  }
  return 0;
}

// Opens a device without waiting on whatever is there. When the process
// still holds as many descriptors as it may all the same (something took
// the room that the budget did not foresee), the devices kept so far are
// closed and the open is tried once more: each of them opens again at its
// next access.
Result<UniqueFd, int> open_device(MsrDevices& devices, const std::string& path, int flags) {
  auto fd = open_file(path, flags | O_NONBLOCK);
  if (fd.ok() || fd.error() != EMFILE || devices.by_cpu.empty()) return fd;
  for (auto& [cpu, device] : devices.by_cpu) {
    device.both.reset();
    device.reader.reset();
    device.writer.reset();
  }
  return open_file(path, flags | O_NONBLOCK);
}

// A device's descriptor for one access: one the run keeps, or one opened
// for this access alone, which closes as the access ends.
struct AccessFd {
  int fd = -1;
  UniqueFd own;
};

// Keeps a newly opened device in its slot when the budget allows;
// otherwise lends it to this access alone.
AccessFd keep_or_lend(const MsrDevices& devices, UniqueFd& slot, UniqueFd fd) {
  const int raw = fd.get();
  if (raw < devices.keep_below) {
    slot = std::move(fd);
    return AccessFd{raw, {}};
  }
  return AccessFd{raw, std::move(fd)};
}

// The CPU's entry, made when the run first reaches the CPU. The reference
// holds until the next entry is made.
OpenDevice& device_entry(MsrDevices& devices, std::uint64_t cpu) {
  auto& list = devices.by_cpu;
  std::size_t& next = devices.next_entry;
  // The CPU after the last one reached, as a run goes through its CPUs.
  if (next < list.size() && list[next].first == cpu) return list[next++].second;
  const auto at = std::lower_bound(list.begin(), list.end(), cpu,
                                   [](const auto& entry, std::uint64_t c) { return entry.first < c; });
  next = static_cast<std::size_t>(at - list.begin()) + 1;
  if (at != list.end() && at->first == cpu) return at->second;
  return list.emplace(at, cpu, OpenDevice{})->second;
}

// The descriptor of the CPU's device for the access, opened at the run's
// first access that needs it; the errno of the failed open otherwise, the
// same at every access of the run.
Result<AccessFd, int> device_descriptor(MsrDevices& devices, std::uint64_t cpu, Access access) {
  const bool reading = access == Access::Read;
  // No entry is made while this one is in use: a device closed to make
  // room keeps its entry.
  OpenDevice& device = device_entry(devices, cpu);
  if (device.both.valid()) return AccessFd{device.both.get(), {}};
  UniqueFd& own = reading ? device.reader : device.writer;
  if (own.valid()) return AccessFd{own.get(), {}};
  int& error = reading ? device.read_error : device.write_error;
  if (error != 0) return fail(error);

  const std::string path = device_path(devices.root, cpu);
  if (devices.use == DeviceUse::ReadAndWrite && !device.both_refused) {
    auto fd = open_device(devices, path, O_RDWR);
    if (fd.ok()) return keep_or_lend(devices, device.both, std::move(fd).value());
    device.both_refused = true;
    // Opening for both can fail where opening for one would not (a file on a
    // read-only mount): each access then opens for itself alone, and fails,
    // if it does, with what that open says.
  }
  auto fd = open_device(devices, path, reading ? O_RDONLY : O_WRONLY);
  if (!fd.ok()) {
    error = fd.error();
    return fail(error);
  }
  return keep_or_lend(devices, own, std::move(fd).value());
}

// The next entry of the listing that is a CPU: a decimal name with an msr
// node that stat can examine (any file type). Nothing at the end. node is
// the caller's buffer for the node's path, reused from entry to entry.
std::optional<std::uint64_t> next_msr_cpu(const UniqueDir& dir, const std::string& cpu_dir,
                                          std::string& node) {
  // A failing entry ends the walk; the entries listed before it still count.
  while (const auto name = next_directory_name(dir)) {
    // The name is checked first: it is cheaper than the node and decides
    // the same (both must hold). It is a number as it stands or not at all:
    // a byte that is not valid UTF-8 is no digit, as the U+FFFD that would
    // replace it is not.
    const auto cpu = parse_decimal_u64(*name);
    if (!cpu) continue;
    node.assign(cpu_dir).append("/").append(*name).append("/msr");
    struct stat st {};
    if (stat(node.c_str(), &st) == 0) return cpu;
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

MsrDevices devices_for_run(const std::string& root, DeviceUse use) {
  rlimit limit{};
  // Unreadable, the limit counts as none: the walk below then keeps no
  // device, and each access opens and closes its own.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = 0;
  const int usable = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
  return MsrDevices{root, use, keep_line(usable), {}};
}

Result<std::vector<std::uint64_t>> list_msr_cpus(const std::string& root) {
  const std::string cpu_dir = join_path(root, "dev/cpu");
  const UniqueDir dir = open_directory(cpu_dir);
  if (!dir) return fail(kNoDevice);
  std::vector<std::uint64_t> cpus;
  std::string node;
  while (const auto cpu = next_msr_cpu(dir, cpu_dir, node)) cpus.push_back(*cpu);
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
  auto read = read_exact_at(fd.value().fd, bytes, sizeof bytes, static_cast<off_t>(addr));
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
      write_all_at(fd.value().fd, std::string_view(bytes, sizeof bytes), static_cast<off_t>(addr));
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

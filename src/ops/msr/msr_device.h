#pragma once
// The msr driver's devices: one per logical CPU, <root>/dev/cpu/<n>/msr, read
// or written eight little-endian bytes at the offset equal to the register
// address.
//
// 1. Listing the CPUs opens no device. A run that waits for its lock must
//    find the devices as they are once it holds it: a CPU gone offline
//    meanwhile fails at its access, and one that came back is there.
// 2. A device opens at the run's first access to it and, within the run's
//    budget of descriptors, stays open to the run's end, so that 256 CPUs
//    and 4 registers are 256 opens, not 2,048. The budget leaves free
//    descriptors above the kept devices for every other one the run may
//    still open (state file, temporary file, state directory, a process's
//    stat file), free whatever descriptors the caller left open up there,
//    so that no limit on descriptors can fail those for the devices' sake;
//    a device beyond it opens for its access alone and closes again.
// 3. Devices open without waiting (O_NONBLOCK, which the msr driver
//    ignores): a FIFO or anything else at a device path fails at its access
//    instead of holding the run, and with it the state file's lock, forever.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "file_io.h"
#include "ops/msr/register.h"
#include "result.h"

namespace sorrelkin::msr {

// What a run does with the devices. A run that reads and then writes opens
// each device once for both.
enum class DeviceUse { Read, Write, ReadAndWrite };

// One CPU's device as a run holds it: open for both, or for reading and for
// writing apart, or the errno of a failed open for either, kept so that a
// later access reports the same failure without opening again. A device
// beyond the run's budget holds no descriptor, only what its opens said.
struct OpenDevice {
  UniqueFd both;
  UniqueFd reader;
  UniqueFd writer;
  int read_error = 0;
  int write_error = 0;
  bool both_refused = false;  // opening for reading and writing at once failed
};

// The devices of one run, by CPU number; all are closed when the record goes
// out of scope, at the end of the handler.
struct MsrDevices {
  std::string root;  // the directory the device paths are joined onto: "/"
  DeviceUse use = DeviceUse::Read;
  // A device is kept for the run only when its descriptor is below this
  // number; 0 keeps none.
  int keep_below = 0;
  // Ascending by CPU number. A run reaches the CPUs in ascending order, so
  // each new device goes at the end; a lookup is a binary search.
  std::vector<std::pair<std::uint64_t, OpenDevice>> by_cpu;
  std::size_t next_entry = 0;  // the entry after the one reached last

  ~MsrDevices();
};

// The devices of a run, nothing open yet. Devices are kept below the
// highest line under the soft limit on descriptors (which the program
// raised to the hard limit at its start) that leaves free room above it for
// everything else the run opens.
MsrDevices devices_for_run(const std::string& root, DeviceUse use);

// The numbers of the CPUs under root's dev/cpu that have an msr node (any
// file type that stat can examine), ascending; "no MSR device under
// /dev/cpu: the msr module is not loaded (modprobe msr)" when there is none
// or the directory cannot be listed. No device is opened.
Result<std::vector<std::uint64_t>> list_msr_cpus(const std::string& root);

// The register's value on the CPU, or "cannot open {}: {}" / "cannot read
// MSR {:#x} on CPU {}: {}".
Result<std::uint64_t> read_msr(MsrDevices& devices, std::uint64_t cpu, std::uint32_t addr);

// Writes value whole, or "cannot open {} for writing: {}" / "cannot write
// MSR {:#x} on CPU {}: {}". Nothing is read back.
Result<void> write_msr(MsrDevices& devices, std::uint64_t cpu, std::uint32_t addr,
                       std::uint64_t value);

// For each setting in order, its register's value on each CPU in list order;
// the first read that fails ends the whole reading with its message.
Result<std::vector<std::vector<CpuValue>>> read_register_on_cpus(
    const std::vector<RegisterSetting>& settings, const std::vector<std::uint64_t>& cpus,
    MsrDevices& devices);

}  // namespace sorrelkin::msr

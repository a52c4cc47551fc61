#pragma once
// The msr driver's devices: one per logical CPU, <root>/dev/cpu/<n>/msr, read
// or written eight little-endian bytes at the offset equal to the register
// address. A run opens each device once, as it lists the CPUs or at its
// first access, and keeps it open to its end, so that 256 CPUs and 4
// registers are 256 opens, not 2,048.

#include <cstdint>
#include <string>
#include <unordered_map>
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
// later access reports the same failure without opening again.
struct OpenDevice {
  UniqueFd both;
  UniqueFd reader;
  UniqueFd writer;
  int read_error = 0;
  int write_error = 0;
  bool tried_both = false;
};

// The devices of one run, by CPU number; all are closed when the record goes
// out of scope, at the end of the handler.
struct MsrDevices {
  std::string root;  // the directory the device paths are joined onto: "/"
  DeviceUse use = DeviceUse::Read;
  std::unordered_map<std::uint64_t, OpenDevice> by_cpu;

  ~MsrDevices();
};

// The numbers of the CPUs under root's dev/cpu that have an msr node,
// ascending; "no MSR device under /dev/cpu: the msr module is not loaded
// (modprobe msr)" when there is none or the directory cannot be listed.
// Each node is opened for the run's use as it is found: an open that
// succeeds shows the node is there and is kept for the run's accesses; one
// that fails is left to a stat to decide, and its failure to the access.
Result<std::vector<std::uint64_t>> list_msr_cpus(MsrDevices& devices);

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

#pragma once
// The msr driver's devices: one per logical CPU, <root>/dev/cpu/<n>/msr, read
// or written eight little-endian bytes at the offset equal to the register
// address. Each access opens the device, transfers and closes it again.

#include <cstdint>
#include <string>
#include <vector>

#include "ops/msr/register.h"
#include "result.h"

namespace sorrelkin::msr {

// The numbers of the CPUs under root's dev/cpu that have an msr node,
// ascending; "no MSR device under /dev/cpu: the msr module is not loaded
// (modprobe msr)" when there is none or the directory cannot be listed.
Result<std::vector<std::uint64_t>> list_msr_cpus(const std::string& root);

// The register's value on the CPU, or "cannot open {}: {}" / "cannot read
// MSR {:#x} on CPU {}: {}".
Result<std::uint64_t> read_msr(const std::string& root, std::uint64_t cpu, std::uint32_t addr);

// Writes value whole, or "cannot open {} for writing: {}" / "cannot write
// MSR {:#x} on CPU {}: {}". Nothing is read back.
Result<void> write_msr(const std::string& root, std::uint64_t cpu, std::uint32_t addr,
                       std::uint64_t value);

// For each setting in order, its register's value on each CPU in list order;
// the first read that fails ends the whole reading with its message.
Result<std::vector<std::vector<CpuValue>>> read_register_on_cpus(
    const std::vector<RegisterSetting>& settings, const std::vector<std::uint64_t>& cpus,
    const std::string& root);

}  // namespace sorrelkin::msr

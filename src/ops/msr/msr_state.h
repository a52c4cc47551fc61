#pragma once
// msr.json: the values the tuned registers held before the first apply, and
// the runs that still rely on the preset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consumer.h"
#include "ops/msr/register.h"
#include "result.h"

namespace sorrelkin::msr {

struct SavedRegister {
  std::uint32_t addr = 0;
  std::vector<CpuValue> values;  // in the order read: ascending CPU number

  friend bool operator==(const SavedRegister&, const SavedRegister&) = default;
};

struct SavedMsr {
  std::uint64_t saved_at = 0;
  std::string preset;
  std::vector<SavedRegister> registers;
  std::vector<Consumer> consumers;

  friend bool operator==(const SavedMsr&, const SavedMsr&) = default;
};

// The file's indented text, without a line break at the end.
std::string saved_msr_to_json(const SavedMsr& saved);

// Reads the file's text: "the MSR state file is not readable: {} at line {}
// column {}", or "the MSR state file names {:#x}, not a register the presets
// tune; refused".
Result<SavedMsr> parse_saved_msr(std::string_view text);

// The state file's whole text; nothing when it does not exist. "cannot read
// {}: {}" with the system's error text, or with "stream did not contain valid
// UTF-8" when the bytes are not UTF-8 text.
Result<std::optional<std::string>> read_msr_state_text(const std::string& state_file);

// Removes every consumer whose process has gone, logging one line each.
void reap_gone_consumers(const std::string& root, std::vector<Consumer>& consumers);

// "values restored but {} not removed: {}".
std::string state_not_removed_message(const std::string& state_file, int errnum);

}  // namespace sorrelkin::msr

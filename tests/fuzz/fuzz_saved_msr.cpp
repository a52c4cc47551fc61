// Fuzz target: any text given to the msr.json reader ends in a record or a
// message, never in a crash, a hang or unbounded recursion; a record it
// accepts is written and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ops/msr/msr_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sorrelkin::Result<sorrelkin::msr::SavedMsr> saved = sorrelkin::msr::parse_saved_msr(text);
  if (!saved.ok()) return 0;
  const std::string written = sorrelkin::msr::saved_msr_to_json(saved.value());
  sorrelkin::Result<sorrelkin::msr::SavedMsr> again = sorrelkin::msr::parse_saved_msr(written);
  if (!again.ok() || !(again.value() == saved.value())) {
    sorrelkin::panic("a written msr.json record did not read back unchanged");
  }
  return 0;
}

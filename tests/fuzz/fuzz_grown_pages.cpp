// Fuzz target: any text given to the hugepages.json reader ends in a record
// or a message, never in a crash, a hang or unbounded recursion; a record it
// accepts (either form) is written and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ops/hugepages/hugepage_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sorrelkin::Result<sorrelkin::hugepages::GrownPages> grown =
      sorrelkin::hugepages::parse_grown_pages(text);
  if (!grown.ok()) return 0;
  const std::string written = sorrelkin::hugepages::grown_pages_to_json(grown.value());
  sorrelkin::Result<sorrelkin::hugepages::GrownPages> again =
      sorrelkin::hugepages::parse_grown_pages(written);
  if (!again.ok() || !(again.value() == grown.value())) {
    sorrelkin::panic("a written hugepages.json record did not read back unchanged");
  }
  return 0;
}

// Fuzz target: any --consumer value parses or is refused, never crashes; a
// consumer it accepts reads back the same from its text form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "consumer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sorrelkin::Result<sorrelkin::Consumer> consumer = sorrelkin::parse_consumer(text);
  if (!consumer.ok()) return 0;
  sorrelkin::Result<sorrelkin::Consumer> again =
      sorrelkin::parse_consumer(sorrelkin::format_consumer(consumer.value()));
  if (!again.ok() || !(again.value() == consumer.value())) {
    sorrelkin::panic("a consumer did not read back from its text form");
  }
  return 0;
}

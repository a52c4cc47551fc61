/*
 * Reads the vendor, family, model and model name of the first processor block of a /proc/cpuinfo
 * text. parse_cpu_identity cuts the text at the first blank line and asks cpuinfo_field for each
 * key; vendor, family and model must be present, and family and model must be decimal, or it gives
 * nothing, while a missing name becomes empty.
 */
#include "ops/msr/cpu_identity.h"

#include "text.h"

namespace sorrelkin::msr {

std::optional<std::string_view> cpuinfo_field(std::string_view block, std::string_view key) {
  while (const auto next = next_line(block)) {
    const std::string_view line = *next;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The key part is trimmed and compared whole, so asking for "model" skips the "model name :
    // ..." line, whose key is "model name", and lines without a colon are passed over.
    if (trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<CpuInfo> parse_cpu_identity(std::string_view cpuinfo_text) {
  // Only the first processor counts; later blocks are never consulted.
  const std::string_view block = cpuinfo_text.substr(0, cpuinfo_text.find("\n\n"));
  const auto vendor = cpuinfo_field(block, "vendor_id");
  if (!vendor) return std::nullopt;
  const auto family_text = cpuinfo_field(block, "cpu family");
  const auto family = family_text ? parse_decimal_u32(*family_text) : std::nullopt;
  if (!family) return std::nullopt;
  const auto model_text = cpuinfo_field(block, "model");
  const auto model = model_text ? parse_decimal_u32(*model_text) : std::nullopt;
  if (!model) return std::nullopt;
  const auto name = cpuinfo_field(block, "model name");
  return CpuInfo{std::string(*vendor), *family, *model, std::string(name.value_or(""))};
}

}  // namespace sorrelkin::msr

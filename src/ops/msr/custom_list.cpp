/*
 * Turns a comma-separated list of addr:value[:mask] items into register settings, in order.
 * split_custom_items cuts the text once; next_custom_setting then takes one item per call and
 * moves the cursor on, and parse_custom_list loops until it gives nothing, telling a bad item from
 * the end by whether error was set.
 */
#include "ops/msr/custom_list.h"

#include "text.h"

namespace sorrelkin::msr {

namespace {

// An item without a mask writes all 64 bits; the default goes through the
// same reader as a given mask.
constexpr std::string_view kDefaultMask = "0xffffffffffffffff";

// Each separator yields a piece, so "a,,b" gives "a", "", "b", and an empty text gives one empty
// piece; an empty list thus fails as "'' is not addr:value or addr:value:mask".
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string quoted(std::string_view text) { return std::string("'").append(text).append("'"); }

}  // namespace

CustomItems split_custom_items(std::string_view list_text) {
  return CustomItems{split_at(list_text, ','), 0};
}

std::optional<RegisterSetting> next_custom_setting(CustomItems& items,
                                                   std::optional<std::string>& error) {
  if (items.next >= items.items.size()) return std::nullopt;
  const std::string_view item = trim(items.items[items.next++]);
  // Parts keep their blanks so that a message quotes them as written; the
  // number reader trims on its own.
  const std::vector<std::string_view> parts = split_at(item, ':');
  // "1:2:3:4" splits into four parts and is refused here, before any number is read.
  if (parts.size() != 2 && parts.size() != 3) {
    error = quoted(item) + " is not addr:value or addr:value:mask";
    return std::nullopt;
  }
  const auto addr = parse_hex_u64(parts[0]);
  if (!addr) {
    error = quoted(parts[0]) + " is not a hex MSR address";
    return std::nullopt;
  }
  // The address is checked before the value is read, so an untuned register is reported even when
  // its value is also bad.
  if (!is_tuned_register(*addr)) {
    error = format_hex(*addr) + " is not a register the presets tune (" + tuned_register_list() +
            ")";
    return std::nullopt;
  }
  const auto value = parse_hex_u64(parts[1]);
  if (!value) {
    error = quoted(parts[1]) + " is not a hex value";
    return std::nullopt;
  }
  const std::string_view mask_text = parts.size() == 3 ? parts[2] : kDefaultMask;
  const auto mask = parse_hex_u64(mask_text);
  if (!mask) {
    error = quoted(mask_text) + " is not a hex mask";
    return std::nullopt;
  }
  return RegisterSetting{static_cast<std::uint32_t>(*addr), *value, *mask};
}

Result<std::vector<RegisterSetting>> parse_custom_list(std::string_view list_text) {
  CustomItems items = split_custom_items(list_text);
  std::optional<std::string> error;
  std::vector<RegisterSetting> settings;
  while (auto setting = next_custom_setting(items, error)) settings.push_back(*setting);
  // The loop stops at the first bad item; settings read before it are dropped and only its message
  // is given.
  if (error) return fail(std::move(*error));
  return settings;
}

}  // namespace sorrelkin::msr

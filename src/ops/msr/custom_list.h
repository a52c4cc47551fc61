#pragma once
// Custom register lists: "addr:value[:mask],..." naming tuned registers only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/msr/register.h"
#include "result.h"

namespace sorrelkin::msr {

// The items of a list text, split at every ',' (empty items included), and
// the position of the next one to read.
struct CustomItems {
  std::vector<std::string_view> items;
  std::size_t next = 0;
};

CustomItems split_custom_items(std::string_view list_text);

// The setting of the next item. A bad item puts its message into error and
// gives nothing; at the end of the items it gives nothing and leaves error
// empty.
std::optional<RegisterSetting> next_custom_setting(CustomItems& items,
                                                   std::optional<std::string>& error);

// The settings of every item in order, or the first bad item's message (the
// caller's kind for it is BadInput).
Result<std::vector<RegisterSetting>> parse_custom_list(std::string_view list_text);

}  // namespace sorrelkin::msr

#pragma once
// The one line of compact JSON that ends every run that reached a handler.

#include <string>
#include <string_view>

#include "json/value.h"

namespace sorrelkin {

// The report's object with "ok": true added, rendered compactly, without a
// trailing line feed.
std::string render_answer(json::Object report);

// {"error":<message>,"ok":false}, without a trailing line feed.
std::string failure_answer(std::string_view message);

}  // namespace sorrelkin

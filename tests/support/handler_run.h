#pragma once
// A command handler called in the test process, over a fake machine, with
// the lines it logged on standard error (descriptor 2, captured while it
// runs). Handlers take their root and state directory as paths, so these
// tests need no root and no mount namespace.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "failure.h"

namespace sorrelkin::testing {

template <typename HandlerResult>
struct Handled {
  HandlerResult result;
  std::string log;
};

template <typename Handler>
auto handle(Handler&& handler) {
  ::testing::internal::CaptureStderr();
  auto result = handler();
  std::string log = ::testing::internal::GetCapturedStderr();
  return Handled<decltype(result)>{std::move(result), std::move(log)};
}

// The log lines of the messages, as the program writes them.
inline std::string log_lines(std::initializer_list<std::string> messages) {
  std::string text;
  for (const std::string& message : messages) text += "[sorrelkin-helper] " + message + "\n";
  return text;
}

// A handler's outcome as one text to compare: "ok", or the failure's kind
// and message.
template <typename HandlerResult>
std::string outcome(const HandlerResult& result) {
  if (result.ok()) return "ok";
  const Failure& failure = result.error();
  switch (failure.kind) {
    case FailureKind::Failed: return "Failed: " + failure.message;
    case FailureKind::BadInput: return "BadInput: " + failure.message;
    case FailureKind::NotRoot: return "NotRoot: " + failure.message;
  }
  return "?";
}

}  // namespace sorrelkin::testing

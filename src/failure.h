#pragma once
// How a command handler ends without a result: the exit status of its kind
// and one complete message.

#include <string>
#include <string_view>
#include <utility>

namespace sorrelkin {

enum class FailureKind { Failed = 1, BadInput = 2, NotRoot = 3 };

struct Failure {
  FailureKind kind = FailureKind::Failed;
  std::string message;
};

inline constexpr std::string_view kNotRootMessage =
    "not root: run through sudo (sorrelkin-helper install prints the sudoers line)";

inline Failure failed(std::string message) { return {FailureKind::Failed, std::move(message)}; }
inline Failure bad_input(std::string message) {
  return {FailureKind::BadInput, std::move(message)};
}
// The refusal of a caller that is not root.
inline Failure not_root() { return {FailureKind::NotRoot, std::string(kNotRootMessage)}; }

}  // namespace sorrelkin

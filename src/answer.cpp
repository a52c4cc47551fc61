/*
 * Ends a run with one compact JSON line: either a report marked successful or an error message
 * marked failed.
 */
#include "answer.h"

namespace sorrelkin {

std::string render_answer(json::Object report) {
  // insert_or_assign overwrites any "ok" the report already holds.
  report.insert_or_assign("ok", json::Value(true));
  return json::render_compact(json::Value(std::move(report)));
}

std::string failure_answer(std::string_view message) {
  json::Object answer;
  answer.emplace("error", json::Value(std::string(message)));
  answer.emplace("ok", json::Value(false));
  return json::render_compact(json::Value(std::move(answer)));
}

}  // namespace sorrelkin

#include "status.h"

namespace sorrelkin {

StatusReport report_status(bool root_or_unknown, const Paths&) {
  StatusReport report;
  report.root = root_or_unknown;
  return report;
}

json::Object status_report_json(const StatusReport&) {
  // Placeholder until the status report lands: no answer may pretend to be one.
  return {{"error", json::Value("status is not built yet")}};
}

}  // namespace sorrelkin

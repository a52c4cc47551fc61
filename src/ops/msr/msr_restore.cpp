// msr restore. The state file is the only record of what the registers held
// before the first apply, so it leaves the disk only after every saved value
// was written back; a failed write-back keeps it exactly as it was read, for
// a later restore to try again.

#include "ops/msr/msr_restore.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "consumer.h"
#include "held_signals.h"
#include "log.h"
#include "ops/msr/msr_device.h"
#include "ops/msr/msr_state.h"
#include "state_store.h"

namespace sorrelkin::msr {

namespace {

RestoreReport nothing_saved() { return RestoreReport{0, true, 0}; }

}  // namespace

json::Object restore_report_json(const RestoreReport& report) {
  return json::Object{
      {"writes", report.writes}, {"nothing", report.nothing}, {"held_by", report.held_by}};
}

Result<RestoreReport, Failure> msr_restore(const Restore& restore, bool root_or_unknown,
                                           const Paths& paths) {
  auto option = parse_consumer_option(restore.consumer);
  if (!option.ok()) return fail(bad_input(std::move(option).error()));
  const std::optional<Consumer> leaving = std::move(option).value();

  // Whether anything is saved is asked before privilege, so that a run with
  // nothing to undo needs no root.
  const std::string state_file = msr_state_path(paths);
  auto presence = state_file_presence(
      state_file, root_or_unknown,
      "whether MSR values are saved cannot be told without root; run through sudo");
  if (!presence.ok()) return fail(std::move(presence).error());
  switch (presence.value()) {
    case Presence::Absent:
      log_message("msr restore: nothing saved, nothing to restore");
      return nothing_saved();
    case Presence::Present:
      break;
  }

  // Held until the function returns, on every path. The signals that end a
  // run are held off from the lock on, so that none cuts a rewrite or the
  // write-back short; the hold ends first, as the function returns, so a
  // signal that came meanwhile ends the run before it answers.
  auto lock = lock_state_file(state_file);
  if (!lock.ok()) return fail(failed(std::move(lock).error()));
  const SignalsHeld signals_held;

  auto text = read_msr_state_text(state_file);
  if (!text.ok()) return fail(failed(std::move(text).error()));
  if (!text.value()) {
    // Another restore removed it between the presence check and the lock.
    log_message("msr restore: nothing to restore (no state file)");
    return nothing_saved();
  }
  auto parsed = parse_saved_msr(*text.value());
  if (!parsed.ok()) return fail(failed(std::move(parsed).error()));
  SavedMsr& saved = parsed.value();
  log_message("msr restore: " + std::to_string(saved.registers.size()) + " register(s) saved at " +
              std::to_string(saved.saved_at) + " (preset " + saved.preset + "), " +
              std::to_string(saved.consumers.size()) + " consumer(s)");

  std::vector<Consumer>& consumers = saved.consumers;
  if (leaving && std::find(consumers.begin(), consumers.end(), *leaving) != consumers.end()) {
    log_message("msr restore: consumer " + format_consumer(*leaving) + " leaves");
    consumers.erase(std::remove(consumers.begin(), consumers.end(), *leaving), consumers.end());
  }
  reap_gone_consumers(paths.root, consumers);

  if (!consumers.empty()) {
    auto written = write_file_atomically(state_file, saved_msr_to_json(saved));
    if (!written.ok()) return fail(failed(std::move(written).error()));
    log_message("msr restore: " + std::to_string(consumers.size()) +
                " consumer(s) still hold the registers; nothing written back");
    return RestoreReport{0, false, consumers.size()};
  }

  MsrDevices devices = devices_for_run(paths.root, DeviceUse::Write);
  // Every pair is written once, whatever fails before it: each value that
  // goes back is one register less left in the preset's state.
  std::uint64_t done = 0;
  std::uint64_t tried = 0;
  std::optional<std::string> first_failure;
  for (const SavedRegister& reg : saved.registers) {
    for (const CpuValue& pair : reg.values) {
      ++tried;
      auto written = write_msr(devices, pair.cpu, reg.addr, pair.value);
      if (written.ok()) {
        ++done;
      } else if (!first_failure) {
        first_failure = std::move(written).error();
      }
    }
  }
  if (first_failure) {
    return fail(failed(std::to_string(tried - done) + " of " + std::to_string(tried) +
                       " writes failed, the state file is kept: " + *first_failure));
  }

  if (::unlink(state_file.c_str()) != 0) {
    const int saved_errno = errno;
    return fail(failed(state_not_removed_message(state_file, saved_errno)));
  }
  log_message("msr restore: " + std::to_string(done) + " write(s) done, state file removed");
  return RestoreReport{done, false, 0};
}

}  // namespace sorrelkin::msr

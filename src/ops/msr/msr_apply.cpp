// msr apply. The order of the steps is what keeps the machine safe: every
// refusal comes before the lock, every register is read before anything is
// saved or written, and the state file names this run (with the values from
// before the first apply) before the first register is written. A failed
// write puts back the writes already done, newest first.

#include "ops/msr/msr_apply.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "clock.h"
#include "consumer.h"
#include "held_signals.h"
#include "log.h"
#include "ops/msr/msr_device.h"
#include "ops/msr/msr_state.h"
#include "ops/msr/presets.h"
#include "state_store.h"
#include "text.h"

namespace sorrelkin::msr {

namespace {

using Readings = std::vector<std::vector<CpuValue>>;

// The distinct values read, ascending, joined by "/": "0x0/0x40".
std::string current_text(const std::vector<CpuValue>& values) {
  std::vector<std::uint64_t> distinct;
  distinct.reserve(values.size());
  for (const CpuValue& v : values) distinct.push_back(v.value);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::string text;
  for (const std::uint64_t value : distinct) {
    if (!text.empty()) text += '/';
    text += format_hex(value);
  }
  return text;
}

// Adds the value read on each CPU that the saved register has no value for,
// keeping the values in ascending CPU order; the values on file stay.
void save_missing_cpus(SavedRegister& saved, const std::vector<CpuValue>& read) {
  for (const CpuValue& value : read) {
    const bool on_file = std::any_of(saved.values.begin(), saved.values.end(),
                                     [&](const CpuValue& v) { return v.cpu == value.cpu; });
    if (on_file) continue;
    const auto later = std::find_if(saved.values.begin(), saved.values.end(),
                                    [&](const CpuValue& v) { return v.cpu > value.cpu; });
    saved.values.insert(later, value);
  }
}

// Makes the state file hold the registers' original values and this run as a
// consumer: a new record when there is no file, otherwise the record on file
// with gone consumers reaped and what is missing added. Replaced whole, so a
// failure leaves the file as it was.
Result<void> save_original_values(const std::string& state_file, const std::string& root,
                                  std::string_view preset, const Consumer& consumer,
                                  const std::vector<RegisterSetting>& settings,
                                  const Readings& readings) {
  auto text = read_msr_state_text(state_file);
  if (!text.ok()) return fail(std::move(text).error());

  if (!text.value()) {
    SavedMsr saved{unix_seconds_now(), std::string(preset), {}, {consumer}};
    for (std::size_t i = 0; i < settings.size(); ++i) {
      saved.registers.push_back(SavedRegister{settings[i].addr, readings[i]});
    }
    auto written = write_file_atomically(state_file, saved_msr_to_json(saved));
    if (!written.ok()) return written;
    log_message("msr apply: original values saved to " + state_file);
    return {};
  }

  auto parsed = parse_saved_msr(*text.value());
  if (!parsed.ok()) return fail(std::move(parsed).error());
  SavedMsr& saved = parsed.value();
  reap_gone_consumers(root, saved.consumers);
  if (std::find(saved.consumers.begin(), saved.consumers.end(), consumer) ==
      saved.consumers.end()) {
    saved.consumers.push_back(consumer);
  }
  // A register already on file keeps the values from before the first apply;
  // the values just read may be this preset's own. Only a CPU that the file
  // has no value for (one that came online since the first apply) gets the
  // value read now, before anything is written, so that the last restore
  // puts that CPU back too.
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const auto on_file =
        std::find_if(saved.registers.begin(), saved.registers.end(),
                     [&](const SavedRegister& r) { return r.addr == settings[i].addr; });
    if (on_file == saved.registers.end()) {
      saved.registers.push_back(SavedRegister{settings[i].addr, readings[i]});
    } else {
      save_missing_cpus(*on_file, readings[i]);
    }
  }
  auto written = write_file_atomically(state_file, saved_msr_to_json(saved));
  if (!written.ok()) return written;
  log_message("msr apply: " + state_file +
              " already holds the original values (an apply not restored); kept, " +
              std::to_string(saved.consumers.size()) + " consumer(s) now");
  return {};
}

// Writes every setting on every CPU from the values read, or puts back what
// was written and fails.
Result<void> write_settings(MsrDevices& devices, const std::vector<RegisterSetting>& settings,
                            const Readings& readings) {
  std::vector<DoneWrite> done;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const RegisterSetting& setting = settings[i];
    for (const CpuValue& read : readings[i]) {
      const std::uint64_t value =
          (read.value & ~setting.mask) | (setting.value & setting.mask);
      auto written = write_msr(devices, read.cpu, setting.addr, value);
      if (!written.ok()) return fail(put_back_done_writes(devices, done, written.error()));
      done.push_back(DoneWrite{read.cpu, setting.addr, read.value});
    }
  }
  return {};
}

}  // namespace

// A put-back that fails is never reported as done: the registers it names
// still hold the preset's value, and the message must say so.
std::string put_back_done_writes(MsrDevices& devices, const std::vector<DoneWrite>& done,
                                 const std::string& write_failure) {
  std::size_t not_put_back = 0;
  std::string first_put_back_failure;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    auto put_back = write_msr(devices, it->cpu, it->addr, it->old);
    if (!put_back.ok()) {
      if (not_put_back == 0) first_put_back_failure = std::move(put_back).error();
      ++not_put_back;
    }
  }
  if (not_put_back == 0) {
    return write_failure + "; the " + std::to_string(done.size()) +
           " write(s) before it were put back";
  }
  return write_failure + "; " + std::to_string(not_put_back) + " of the " +
         std::to_string(done.size()) + " write(s) before it could not be put back: " +
         first_put_back_failure;
}

json::Object apply_report_json(const ApplyReport& report) {
  return json::Object{
      {"preset", report.preset},       {"cpus", report.cpus},
      {"registers", report.registers}, {"dry_run", report.dry_run},
      {"state_kept", report.state_kept},
  };
}

Result<ApplyReport, Failure> msr_apply(const Apply& apply, bool root_or_unknown,
                                       const Paths& paths) {
  auto preset = resolve_preset(apply.preset, paths.root);
  if (!preset.ok()) return fail(std::move(preset).error());

  auto parsed = parse_consumer_option(apply.consumer);
  if (!parsed.ok()) return fail(bad_input(std::move(parsed).error()));
  // Without --consumer: pid 0 without a start time, no run in particular.
  const Consumer consumer = parsed.value().value_or(Consumer{});

  if (!apply.dry_run && !root_or_unknown) {
    return fail(not_root());
  }

  // The listing opens no device: each opens at its first access, once the
  // run holds the lock (a dry run takes none), and closes as the function
  // returns.
  auto cpus = list_msr_cpus(paths.root);
  if (!cpus.ok()) return fail(failed(std::move(cpus).error()));

  // Held until the function returns, on every path; a dry run takes none.
  // The signals that end a run are held off from the lock on, so that none
  // can fall between the state file and the register writes; the hold ends
  // first, as the function returns, so a signal that came meanwhile ends the
  // run before it answers, and the lock goes with the process.
  const std::string state_file = msr_state_path(paths);
  std::optional<StateLock> lock;
  std::optional<SignalsHeld> signals_held;
  if (!apply.dry_run) {
    auto locked = lock_state_file(state_file);
    if (!locked.ok()) return fail(failed(std::move(locked).error()));
    lock = std::move(locked).value();
    signals_held.emplace();
  }
  MsrDevices devices =
      devices_for_run(paths.root, apply.dry_run ? DeviceUse::Read : DeviceUse::ReadAndWrite);

  const std::vector<RegisterSetting> settings = preset_settings(preset.value());
  const std::string name(preset_name(preset.value()));
  const std::size_t cpu_count = cpus.value().size();
  log_message("msr apply: preset " + name + " (" + std::to_string(settings.size()) +
              " register(s)) on " + std::to_string(cpu_count) + " CPU(s)" +
              (apply.dry_run ? ", dry run" : ""));

  auto readings = read_register_on_cpus(settings, cpus.value(), devices);
  if (!readings.ok()) return fail(failed(std::move(readings).error()));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    log_message("msr " + format_hex(settings[i].addr) + ": current " +
                current_text(readings.value()[i]) + ", writing " + format_hex(settings[i].value) +
                " under mask " + format_hex(settings[i].mask));
  }

  ApplyReport report{name, cpu_count, settings.size(), apply.dry_run, false};
  if (apply.dry_run) return report;

  auto saved =
      save_original_values(state_file, paths.root, name, consumer, settings, readings.value());
  if (!saved.ok()) return fail(failed(std::move(saved).error()));

  auto written = write_settings(devices, settings, readings.value());
  if (!written.ok()) return fail(failed(std::move(written).error()));
  log_message("msr apply: " + std::to_string(settings.size()) + " register(s) written on " +
              std::to_string(cpu_count) + " CPU(s)");

  report.state_kept = true;
  return report;
}

}  // namespace sorrelkin::msr

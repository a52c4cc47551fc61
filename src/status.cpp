// status reads what the machine allows and reports it. It is the one command
// meant for any user at any time, so it changes nothing and cannot fail:
// every source it cannot read becomes null, false or an empty list. It takes
// no lock and opens no state file; it only asks whether msr.json exists.

#include "status.h"

#include <sys/stat.h>

#include <memory>

#include "file_io.h"
#include "ops/hugepages/processes.h"
#include "ops/msr/presets.h"
#include "text.h"

namespace sorrelkin {

namespace {

// Any file type counts, and a symbolic link is followed.
bool can_stat(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

json::Value optional_text(const std::optional<std::string>& text) {
  if (!text) return json::Value(nullptr);
  return json::Value(*text);
}

void put_default_hugepage_kib(json::Object& answer, std::optional<std::uint64_t> kib) {
  answer.insert_or_assign("default_hugepage_kib", kib ? json::Value(*kib) : json::Value(nullptr));
}

void put_cpu(json::Object& answer, const std::optional<msr::CpuInfo>& cpu) {
  if (!cpu) {
    answer.insert_or_assign("cpu", json::Value(nullptr));
    return;
  }
  json::Object object;
  object.emplace("vendor", json::Value(cpu->vendor));
  object.emplace("family", json::Value(cpu->family));
  object.emplace("model", json::Value(cpu->model));
  object.emplace("name", json::Value(cpu->name));
  answer.insert_or_assign("cpu", json::Value(std::move(object)));
}

void put_secure_boot(json::Object& answer, std::optional<bool> secure_boot) {
  answer.insert_or_assign("secure_boot",
                          secure_boot ? json::Value(*secure_boot) : json::Value(nullptr));
}

bool has_word(const std::vector<std::string_view>& words, std::string_view word) {
  for (const std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> read_trimmed(const std::string& root, std::string_view relative) {
  auto content = read_file(join_path(root, relative));
  if (!content.ok() || !is_valid_utf8(content.value())) return std::nullopt;
  // Cut in place: /proc/cpuinfo runs to hundreds of kilobytes on a large
  // machine, and only a line feed or two goes.
  std::string text = std::move(content).value();
  const std::string_view trimmed = trim(text);
  const auto start = static_cast<std::size_t>(trimmed.data() - text.data());
  text.resize(start + trimmed.size());
  text.erase(0, start);
  return text;
}

std::string bracket_choice(std::string_view text) {
  for (const std::string_view word : split_white(text)) {
    if (word.size() > 1 && word.front() == '[' && word.back() == ']') {
      return std::string(word.substr(1, word.size() - 2));
    }
  }
  return std::string(trim(text));
}

std::vector<std::string_view> cpu_flags(std::string_view cpuinfo) {
  // The flags line comes early in the first processor's block; the text
  // holds one block per CPU, so the walk stops there.
  while (const auto next = next_line(cpuinfo)) {
    const std::string_view line = *next;
    if (!line.starts_with("flags") && !line.starts_with("Features")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return split_white(line.substr(colon + 1));
  }
  return {};
}

std::optional<bool> secure_boot_state(const std::string& root) {
  const std::string directory = join_path(root, "sys/firmware/efi/efivars");
  const UniqueDir dir = open_directory(directory);
  if (!dir) return std::nullopt;
  // An error of readdir ends the listing like its end does.
  while (const auto name = next_directory_name(dir)) {
    if (!lossy_utf8(*name).starts_with("SecureBoot-")) continue;
    // Only the first variable of that name is looked at, readable or not.
    auto content = read_file(directory + "/" + *name);
    if (!content.ok()) return std::nullopt;
    // Four bytes of attributes come first; the value is the byte after them.
    return content.value().size() >= 5 && content.value()[4] == 1;
  }
  return std::nullopt;
}

StatusReport report_status(bool root_or_unknown, const Paths& paths) {
  const std::string& root = paths.root;
  StatusReport report;
  const std::string cpuinfo = read_trimmed(root, "proc/cpuinfo").value_or("");
  const std::vector<std::string_view> flags = cpu_flags(cpuinfo);
  report.cpu = msr::parse_cpu_identity(cpuinfo);
  report.msr_module = can_stat(join_path(root, "dev/cpu/0/msr"));
  report.platform = "linux";
  if (report.msr_module) {
    report.msr_allow_writes = read_trimmed(root, "sys/module/msr/parameters/allow_writes");
  }
  if (const auto lockdown = read_trimmed(root, "sys/kernel/security/lockdown")) {
    report.lockdown = bracket_choice(*lockdown);
  }
  report.secure_boot = secure_boot_state(root);
  report.virtualized = has_word(flags, "hypervisor");
  report.hugepages = hugepages::list_pools(hugepages::pools_dir(root, std::nullopt), std::nullopt);
  for (const std::uint32_t node : hugepages::numa_nodes(root)) {
    for (const hugepages::PoolSnapshot& pool :
         hugepages::list_pools(hugepages::pools_dir(root, node), node)) {
      report.hugepages.push_back(pool);
    }
  }
  if (const auto thp = read_trimmed(root, "sys/kernel/mm/transparent_hugepage/enabled")) {
    report.thp = bracket_choice(*thp);
  }
  if (const auto meminfo = read_trimmed(root, "proc/meminfo")) {
    report.default_hugepage_kib = hugepages::proc_field_kb(*meminfo, "Hugepagesize:");
  }
  report.pdpe1gb = has_word(flags, "pdpe1gb");
  if (report.cpu) {
    if (const auto kind = msr::choose_auto_preset(*report.cpu)) {
      report.preset = std::string(msr::preset_name(msr::Preset{*kind, {}}));
    }
  }
  report.msr_saved = can_stat(msr_state_path(paths));
  report.root = root_or_unknown;
  return report;
}

json::Object status_report_json(const StatusReport& report) {
  json::Object answer;
  answer.emplace("platform", json::Value(report.platform));
  answer.emplace("root", json::Value(report.root));
  answer.emplace("msr_module", json::Value(report.msr_module));
  answer.emplace("msr_allow_writes", optional_text(report.msr_allow_writes));
  answer.emplace("lockdown", optional_text(report.lockdown));
  put_secure_boot(answer, report.secure_boot);
  answer.emplace("virtualized", json::Value(report.virtualized));
  hugepages::put_pool_records(answer, "hugepages", report.hugepages);
  answer.emplace("thp", optional_text(report.thp));
  put_default_hugepage_kib(answer, report.default_hugepage_kib);
  answer.emplace("pdpe1gb", json::Value(report.pdpe1gb));
  put_cpu(answer, report.cpu);
  answer.emplace("preset", optional_text(report.preset));
  answer.emplace("msr_saved", json::Value(report.msr_saved));
  return answer;
}

}  // namespace sorrelkin

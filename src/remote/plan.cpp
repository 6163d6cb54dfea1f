#include "remote/plan.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/system/fs.h"

namespace talvo::plan {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMachineChars = 60;
// How much of /proc/cpuinfo is read: the first processor's entry lies well inside it.
constexpr std::uint64_t kCpuinfoHead = std::uint64_t{64} << 10;

stdfs::path device_id_path(const paths::Paths& paths) { return paths.root / "device-id"; }
stdfs::path hardware_path(const paths::Paths& paths) { return paths.root / "device-hw"; }

// The data root's id files and the system's machine id alike, through the door for files of other
// programs (the system's are).
std::optional<std::string> trimmed_file(const stdfs::path& path) {
  auto text = fs::read_outside(path);
  if (!text) return std::nullopt;
  return std::string(text::trim(*text));
}

// The device id of each data root this process used, by the root's path, and the roots whose id
// is not on disk yet (its write failed): written again at each use until it is.
struct KeptIds {
  sync::Mutex<sync::Unordered<"plan device id">> mu;
  std::map<std::string, std::string> ids;
  std::set<std::string> unwritten;
  fs::Unsaved written{"this machine's device id"};
};
KeptIds& kept_ids() {
  static KeptIds kept;
  return kept;
}

struct MachineCell {
  std::once_flag once;
  std::atomic<bool> ready{false};
  std::optional<Machine> value;
};
MachineCell& machine_cell() {
  static MachineCell cell;
  return cell;
}

std::string cut(std::string_view text) {
  return std::string(text::take_chars(text::trim(text), kMachineChars));
}

// The value of `key` in a "key: value" listing such as /proc/cpuinfo, first line that has it.
std::optional<std::string_view> listed_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && text::trim(line.substr(0, colon)) == key) {
      return line.substr(colon + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string device_id(const paths::Paths& paths) {
  auto& kept = kept_ids();
  const std::lock_guard lock(kept.mu);
  const std::string root = paths.root.string();
  auto& id = kept.ids[root];
  if (!id.empty()) {
    if (kept.unwritten.contains(root) && kept.written.note(fs::write_atomic(device_id_path(paths), id, 0600)))
      kept.unwritten.erase(root);
    return id;
  }
  if (auto read = trimmed_file(device_id_path(paths)); read && !read->empty()) {
    id = *read;
  } else {
    id = random::uuid_v4();
    if (!kept.written.note(fs::write_atomic(device_id_path(paths), id, 0600))) kept.unwritten.insert(root);
  }
  return id;
}

void forget_device_id(const paths::Paths& paths) {
  auto& kept = kept_ids();
  const std::lock_guard lock(kept.mu);
  kept.ids.erase(paths.root.string());
  kept.unwritten.erase(paths.root.string());
  std::error_code ignored;
  stdfs::remove(device_id_path(paths), ignored);
}

std::optional<std::string> hardware_uuid() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto id = trimmed_file(file); id && !id->empty()) return id;
  }
  return std::nullopt;
}

bool came_from_another(const paths::Paths& paths, const std::string& uuid) {
  const auto recorded = trimmed_file(hardware_path(paths));
  return recorded && !recorded->empty() && *recorded != uuid;
}

void record_hardware(const paths::Paths& paths, const std::string& uuid) {
  if (trimmed_file(hardware_path(paths)) == uuid) return;
  // Written at each start: a failure is logged, and the next start tries again.
  if (auto written = fs::write_atomic(hardware_path(paths), uuid, 0644); !written) {
    log::write_stderr(
        fmt::format("plan: could not record this machine's hardware id: {}\n", written.error().fmt()));
  }
}

std::optional<Machine> machine_from(std::string_view product_name, std::string_view cpuinfo) {
  std::string model = cut(product_name);
  if (model.empty()) return std::nullopt;
  const auto chip = listed_value(cpuinfo, "model name");
  return Machine{.model = std::move(model), .chip = chip ? cut(*chip) : std::string()};
}

std::optional<Machine> machine() {
  auto& cell = machine_cell();
  std::call_once(cell.once, [&] {
    // The system's files, through the door. Only the first processor's "model name" is wanted,
    // so only the head of cpuinfo is read (it grows with the number of processors).
    const auto product = fs::read_outside("/sys/class/dmi/id/product_name");
    const auto cpuinfo = [] -> std::optional<std::string> {
      auto file = fs::open_outside("/proc/cpuinfo");
      if (!file) return std::nullopt;
      auto head = file->file.read_prefix(kCpuinfoHead);
      if (!head) return std::nullopt;
      return std::move(*head);
    }();
    cell.value = machine_from(product ? text::lossy_utf8(*product) : std::string(),
                              cpuinfo ? text::lossy_utf8(*cpuinfo) : std::string());
    cell.ready.store(true, std::memory_order_release);
  });
  return cell.value;
}

std::optional<Machine> machine_now() {
  auto& cell = machine_cell();
  if (!cell.ready.load(std::memory_order_acquire)) return std::nullopt;
  return cell.value;
}

std::string device_name_from(std::string_view machine_info, std::string_view host_name) {
  std::string_view rest = machine_info;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    line.remove_prefix(16);
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    if (const auto name = text::trim(line); !name.empty()) return std::string(name);
  }
  if (const auto name = text::trim(host_name); !name.empty()) return std::string(name);
  return "Mac";
}

const std::string& device_name() {
  static const std::string name = [] {
    const auto info = fs::read_outside("/etc/machine-info");
    char host[256] = {};
    const bool have_host = ::gethostname(host, sizeof host - 1) == 0;
    return device_name_from(info ? text::lossy_utf8(*info) : std::string(), have_host ? host : "");
  }();
  return name;
}

}  // namespace talvo::plan

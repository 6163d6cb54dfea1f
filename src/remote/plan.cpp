#include "remote/plan.h"

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"

namespace talvo::plan {
namespace {

namespace stdfs = std::filesystem;

stdfs::path device_id_path(const paths::Paths& paths) { return paths.root / "device-id"; }
stdfs::path hardware_path(const paths::Paths& paths) { return paths.root / "device-hw"; }

std::optional<std::string> trimmed_file(const stdfs::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  return std::string(text::trim(*text));
}

}  // namespace

std::string device_id(const paths::Paths& paths) {
  if (auto id = trimmed_file(device_id_path(paths)); id && !id->empty()) return *id;
  std::string id = random::uuid_v4();
  (void)fs::write_atomic(device_id_path(paths), id, 0600);
  return id;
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
  (void)fs::write_atomic(hardware_path(paths), uuid, 0644);
}

}  // namespace talvo::plan

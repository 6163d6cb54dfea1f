// Events recorded in run journals, by id or unique prefix.
//
// A journal line can hold the event asked for only when the id asked for appears in it as
// written, so lines without it are passed over unparsed; an id holding characters that JSON
// escapes is looked for by parsing every line.

#include <algorithm>

#include "base/system/fs.h"
#include "flow/routing/engine.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

bool lookup_needs_escape(std::string_view id) {
  return std::any_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || u < 0x20 || u >= 0x80;
  });
}

}  // namespace

std::optional<bus::BusEvent> find_event_in_run_journals(const stdfs::path& runs_dir, std::string_view id) {
  std::error_code ec;
  stdfs::directory_iterator it(runs_dir, ec);
  if (ec) return std::nullopt;
  const bool scan_all = lookup_needs_escape(id);
  std::optional<bus::BusEvent> candidate;
  std::size_t candidates = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto text = fs::read_file(it->path() / "journal.jsonl");
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!scan_all && line.find(id) == std::string_view::npos) continue;
      auto doc = json::parse(line);
      if (!doc || !doc->root().is_object()) continue;
      const Json& entry = doc->root();
      const auto kind = entry.find("kind");
      const auto found = entry.find("event");
      if (kind == entry.end() || *kind != "event" || found == entry.end()) continue;
      auto event = bus::BusEvent::from_value(*found);
      if (!event) continue;
      if (event->id == id) return std::move(*event);
      if (id.size() >= 6 && std::string_view(event->id).starts_with(id)) {
        ++candidates;
        candidate = std::move(*event);
      }
    }
  }
  if (candidates == 1) return candidate;
  return std::nullopt;
}

std::optional<bus::BusEvent> find_event_in_journals(state::RuntimeState& shared, std::string_view id) {
  return find_event_in_run_journals(shared.paths.flows_dir() / "runs", id);
}

}  // namespace talvo::flow

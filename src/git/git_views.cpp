// The client forms of the git layer's records, and the order of folder listings.

#include "git/git_views.h"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/common/text.h"
#include "base/json/json_fields.h"

namespace talvo::protocol {
namespace {

template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// "When present": an absent optional leaves its key out.
template <class T>
void put_present(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// Full Unicode lower-casing, locale independent; the listing order's key.
std::string unicode_lower(std::string_view s) {
  if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text::ascii_lower(s);
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The repository members of a "repo" state, each overload tagging its own variant.
struct StateJson {
  Json operator()(const GitState::Lost&) const { return Json{{"kind", "lost"}}; }
  Json operator()(const GitState::None&) const { return Json{{"kind", "none"}}; }
  Json operator()(const GitState::Repo& r) const {
    Json j{
        {"kind", "repo"},   {"branch", r.branch},         {"ahead", r.ahead},          {"behind", r.behind},
        {"dirty", r.dirty}, {"changes", list(r.changes)}, {"commits", list(r.commits)}};
    if (r.upstream) j["upstream"] = *r.upstream;
    return j;
  }
};

// The form-specific keys of a file body, added to the common ones.
struct BodyJson {
  Json& j;
  void operator()(const FileBody::Text& t) const {
    j["kind"] = "text";
    j["language"] = t.language;
    j["text"] = t.text;
  }
  void operator()(const FileBody::Image& i) const {
    j["kind"] = "image";
    j["data"] = i.data;
  }
  void operator()(const FileBody::Video&) const { j["kind"] = "video"; }
  void operator()(const FileBody::Audio&) const { j["kind"] = "audio"; }
  void operator()(const FileBody::Unknown& u) const {
    j["kind"] = "unknown";
    put_present(j, "data", u.data);
  }
  void operator()(const FileBody::TooLarge&) const { j["kind"] = "too_large"; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files, search hits, changes, commits, diffs and file contents

std::string_view name(FileKind k) { return k == FileKind::folder ? "folder" : "file"; }

Json FileEntry::to_json() const {
  Json j{{"name", name}, {"path", path}, {"kind", protocol::name(kind())}};
  if (!hits.empty()) j["hits"] = hits;
  return j;
}

void sort_listing(std::vector<FileEntry>& entries) {
  struct Keyed {
    std::string key;
    FileEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.push_back({unicode_lower(e.name), std::move(e)});
  // std::string compares as unsigned bytes (char_traits<char>::lt), so UTF-8 byte order holds.
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
    if (a.entry.folder != b.entry.folder) return a.entry.folder;
    return a.key < b.key;
  });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.entry));
}

namespace {

// clang-format off
constexpr auto kGrepHit = json::record<GrepHit>(
    "struct GrepHit",
    json::req("path", &GrepHit::path),
    json::req("line", &GrepHit::line),
    json::req("text", &GrepHit::text));
// clang-format on

// clang-format off
constexpr auto kChangeView = json::record<ChangeView>(
    "struct ChangeView",
    json::req("path", &ChangeView::path),
    json::req("status", &ChangeView::status),
    json::opt("old_path", &ChangeView::old_path),
    json::req("staged", &ChangeView::staged));
// clang-format on

// clang-format off
constexpr auto kCommitView = json::record<CommitView>(
    "struct CommitView",
    json::req("hash", &CommitView::hash),
    json::req("subject", &CommitView::subject),
    json::req("author", &CommitView::author),
    json::req("when", &CommitView::when),
    json::req("files", &CommitView::files),
    json::req("parents", &CommitView::parents),
    json::req("refs", &CommitView::refs));
// clang-format on

// clang-format off
constexpr auto kDiffBody = json::record<DiffBody>(
    "struct DiffBody",
    json::req("path", &DiffBody::path),
    json::req("patch", &DiffBody::patch),
    json::req("truncated", &DiffBody::truncated),
    json::req("binary", &DiffBody::binary));
// clang-format on

}  // namespace

Json GrepHit::to_json() const { return kGrepHit.to_json(*this); }
Json ChangeView::to_json() const { return kChangeView.to_json(*this); }
Json CommitView::to_json() const { return kCommitView.to_json(*this); }
Json DiffBody::to_json() const { return kDiffBody.to_json(*this); }

Json FileBody::to_json() const {
  Json j{{"path", path}, {"name", name}, {"bytes", bytes}, {"mime", mime}};
  std::visit(BodyJson{j}, form);
  return j;
}

Json GitState::to_json() const { return std::visit(StateJson{}, state); }

}  // namespace talvo::protocol

// pi's session files.
#include "agents/backends/pi_sessions.h"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "agents/transcript/transcript_text.h"
#include "base/common/env.h"
#include "base/common/text.h"
#include "platform/dirs.h"

namespace talvo::pi {
namespace {

namespace stdfs = std::filesystem;

using transcript::detail::member;
using transcript::detail::str_member;

// A title keeps at most this many characters.
constexpr std::size_t kTitleChars = 80;

std::optional<Json> parse_line(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return std::nullopt;
  return std::move(doc->root());
}

// The first line of `text` with something visible on it, trimmed, cut to the title length.
std::optional<std::string> title_of(std::string_view text) {
  std::optional<std::string> title;
  text::for_each_line(text, [&](std::string_view line) {
    // The walk goes on after a title is found, so this check keeps the first one.
    if (title) return;
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) title = std::string(text::take_chars(trimmed, kTitleChars));
  });
  return title;
}

// One session file read as a listing record, or none when it is not a session of `cwd` or has
// nothing to title it with.
std::optional<grok::SessionHit> read_session(std::string_view text, const stdfs::path& cwd) {
  std::size_t at = 0;
  std::optional<Json> header;
  // Lines that do not parse are skipped until one does, and that one must be the session header.
  // `at` ends just past it, so the walk over the entries below does not read it again.
  while (at < text.size() && !header) {
    const std::size_t end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    header = parse_line(line);
  }
  if (!header) return std::nullopt;
  const std::string* type = str_member(*header, "type");
  const std::string* id = str_member(*header, "id");
  if (type == nullptr || *type != "session" || id == nullptr) return std::nullopt;
  const std::string* where = str_member(*header, "cwd");
  // A header without a "cwd" is compared as an empty path.
  if (!grok::same_cwd(where != nullptr ? stdfs::path(*where) : stdfs::path(), cwd)) return std::nullopt;

  grok::SessionHit hit{.id = *id};
  // The header's time stands until a later entry brings its own.
  if (const std::string* ts = str_member(*header, "timestamp")) hit.updated_at = *ts;
  std::optional<std::string> title;
  text::for_each_line(text.substr(at), [&](std::string_view line) {
    const auto entry = parse_line(line);
    // A broken line, such as a half-written last one, costs only itself and not the whole file.
    if (!entry) return;
    // Entries of every type count here, before the message filter. The last timestamp in file
    // order wins, not the greatest.
    if (const std::string* ts = str_member(*entry, "timestamp")) hit.updated_at = *ts;
    const std::string* kind = str_member(*entry, "type");
    if (kind == nullptr || *kind != "message") return;
    const Json* message = member(*entry, "message");
    const std::string* role = message != nullptr ? str_member(*message, "role") : nullptr;
    if (role == nullptr || *role != "user") return;
    ++hit.messages;
    // Each user message is tried until one has visible text. One holding only an image is counted
    // above but gives no title, so the next one may supply it.
    if (!title) title = title_of(content_text(member(*message, "content")));
  });
  // A session whose user messages hold no visible text is left out, whatever its count.
  if (!title) return std::nullopt;
  hit.title = std::move(*title);
  return hit;
}

}  // namespace

stdfs::path agent_dir() {
  if (auto set = env::var("PI_CODING_AGENT_DIR")) return stdfs::path(*set);
  // With no home directory known, the path becomes /tmp/.pi/agent.
  const stdfs::path home = platform::home_dir().value_or(stdfs::path("/tmp"));
  return home / ".pi" / "agent";
}

std::vector<grok::SessionHit> list_sessions(const stdfs::path& cwd) {
  return list_sessions_in(agent_dir() / "sessions", cwd);
}

// Looks exactly two levels down, at sessions_dir/<folder>/<name>.jsonl. Folder names play no part
// in the match: each file is read, and the "cwd" in its header decides.
std::vector<grok::SessionHit> list_sessions_in(const stdfs::path& sessions_dir, const stdfs::path& cwd) {
  std::vector<grok::SessionHit> hits;
  std::error_code ec;
  stdfs::directory_iterator outer(sessions_dir, ec);
  // The error_code forms keep a missing directory from throwing; it gives an empty list.
  if (ec) return hits;
  for (; outer != stdfs::directory_iterator(); outer.increment(ec)) {
    if (ec) break;
    std::error_code inner_ec;
    stdfs::directory_iterator inner(outer->path(), inner_ec);
    // A plain file lying beside the folders cannot be opened as a directory and is passed over
    // here.
    if (inner_ec) continue;
    for (; inner != stdfs::directory_iterator(); inner.increment(inner_ec)) {
      if (inner_ec) break;
      const stdfs::path& file = inner->path();
      if (file.extension() != ".jsonl") continue;
      auto text = grok::read_session_file(file);
      // A single invalid byte sequence excludes the whole file, before any of it is parsed.
      if (!text || !text::is_utf8(*text)) continue;
      if (auto hit = read_session(*text, cwd)) hits.push_back(std::move(*hit));
    }
  }
  // Hits come in directory iteration order, which the standard leaves unspecified, so a caller
  // wanting the newest first has to sort by updated_at.
  return hits;
}

// Text parts are joined with nothing between them: "ab" and "cd" give "abcd". Parts of other types
// are skipped, and absent content gives empty text, which title_of turns into no title.
std::string content_text(const Json* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  for (const auto& part : *content) {
    const std::string* type = str_member(part, "type");
    const std::string* text = str_member(part, "text");
    if (type != nullptr && *type == "text" && text != nullptr) out += *text;
  }
  return out;
}

}  // namespace talvo::pi

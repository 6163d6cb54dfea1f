// Grok's session files and program checks.
#include "agents/backends/grok.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agents/backends/backend_run.h"
#include "agents/transcript/transcript_text.h"
#include "agents/transcript/transcript_user.h"
#include "base/common/env.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/json/json_fields.h"
#include "base/system/fs.h"
#include "platform/dirs.h"

namespace talvo::grok {
namespace {

using transcript::detail::member;
using transcript::detail::str_member;

// Grok's own file names inside one session folder. They are joined to a path that session_dir has
// already checked.
constexpr std::string_view kSummaryFile = "summary.json";
constexpr std::string_view kChatHistoryFile = "chat_history.jsonl";
// title_of_summary cuts this marker out of generated titles wherever it occurs, not just at the
// end.
constexpr std::string_view kEndOfSequence = "<|eos|>";

// Stands for several causes in probe: a configured path that does not exist, a run that fails
// other than by time-out, and a `--version` that exits with an error.
constexpr std::string_view kNotFound =
    "Can't find grok. Install the CLI and make sure agent stdio is on this version. Then retry.";
// require searches the error text for "does not support agent stdio". Rewording this message
// without changing that search would make require report the not-found text instead.
constexpr std::string_view kNoAgentStdio =
    "This grok build does not support agent stdio. Upgrade the official CLI.";

constexpr auto kSessionHit = json::record<SessionHit>(
    "struct SessionHit", json::req("id", &SessionHit::id), json::req("title", &SessionHit::title),
    json::req("updated_at", &SessionHit::updated_at), json::req("messages", &SessionHit::messages));

// Rounds up to whole seconds, so 1500 ms reads as "2s" and a limit under one second never reads as
// "0s". require recognises this message by the words "didn't answer", so they have to stay in both
// places.
std::string no_answer_text(std::chrono::milliseconds limit) {
  return fmt::format("grok didn't answer in {}s. Check the CLI, then retry.",
                     std::chrono::ceil<std::chrono::seconds>(limit).count());
}

// The working folder as grok names its sessions folder: its path as text, every "/" as "%2F".
std::string encode_cwd(const stdfs::path& cwd) {
  const std::string text = text::lossy_utf8(cwd.native());
  std::string out;
  out.reserve(text.size());
  // For example "/home/u/app" becomes "%2Fhome%2Fu%2Fapp". No other character is escaped.
  for (const char c : text) {
    if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

// The folder name comes from `cwd` exactly as given. Links are not resolved here, so a link and
// its target lead to two different sessions folders even though same_cwd treats them as equal.
std::optional<stdfs::path> sessions_of(const stdfs::path& cwd) {
  auto home = grok_home();
  if (!home) return std::nullopt;
  return *home / "sessions" / encode_cwd(cwd);
}

// Takes an optional so that the result of a path builder such as chat_history_path can be passed
// straight in; no path reads the same as no file.
std::optional<std::string> read_text(const std::optional<stdfs::path>& path) {
  if (!path) return std::nullopt;
  return read_session_file(*path);
}

void log_oversize(const stdfs::path& path) {
  // The shift by 20 turns bytes into MiB, so the limit of 64 << 20 bytes prints as 64.
  log::write_stderr(fmt::format("skipped session file {}: larger than {} MiB\n",
                                text::lossy_utf8(path.native()), kMaxSessionFile >> 20));
}

// Text that is not JSON gives none rather than an error, which lets callers skip a damaged file or
// line and go on. The root is moved out because the parsed document ends with this function.
std::optional<Json> parse_value(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  return std::move(doc->root());
}

// A user message's text: "content" as a text, or the "text" members of its parts joined by line
// feeds; none for any other shape.
std::optional<std::string> message_text(const Json& entry) {
  const Json* content = member(entry, "content");
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::string out;
  // A flag rather than a test for empty `out`: an empty first part still counts, so the parts ""
  // and "a" give "\na".
  bool first = true;
  for (const auto& part : *content) {
    const std::string* text = str_member(part, "text");
    if (text == nullptr) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  // An array without a single text part gives an empty text here, not none.
  return out;
}

// A count that is missing, negative or not a whole number reads as 0, so a strange summary still
// gives a listable session. As an example of the cut to 32 bits, 4294967298 becomes 2.
std::uint32_t message_count(const Json& summary) {
  const Json* n = member(summary, "num_chat_messages");
  if (n == nullptr) return 0;
  // Counts that do not fit keep their low 32 bits.
  if (n->is_number_unsigned()) return static_cast<std::uint32_t>(n->get<std::uint64_t>());
  if (n->is_number_integer() && n->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(n->get<std::int64_t>());
  }
  return 0;
}

// The first key that holds a string wins, even an empty one. With neither key the result is empty,
// which list_sessions sorts behind every real time.
std::string last_active(const Json& summary) {
  for (const auto key : {"last_active_at", "updated_at"}) {
    if (const std::string* at = str_member(summary, key)) return *at;
  }
  return {};
}

// The path's components without empty ones (a trailing "/") and without "." after the first.
std::vector<stdfs::path> components(const stdfs::path& p) {
  std::vector<stdfs::path> out;
  for (const auto& c : p) {
    // "/a/./b/" gives "/", "a", "b". A leading "." stays, so the path "." does not turn into an
    // empty list, and ".." is kept as it is.
    if (c.empty() || (!out.empty() && c == ".")) continue;
    out.push_back(c);
  }
  return out;
}

// canonical fails for a path that does not exist; the path as given then stands in, so two missing
// folders can still be compared by their text.
stdfs::path resolved(const stdfs::path& p) {
  std::error_code ec;
  auto canon = stdfs::canonical(p, ec);
  return ec ? p : canon;
}

backend::RunResult run_grok(const std::string& program, std::vector<std::string> args,
                            std::chrono::milliseconds timeout) {
  proc::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  return backend::output_within(std::move(cmd), timeout);
}

}  // namespace

OJson SessionHit::to_ojson() const { return kSessionHit.to_ojson(*this); }

std::optional<std::string> read_session_file(const stdfs::path& path) {
  auto text = fs::read_outside(path, kMaxSessionFile);
  if (!text) {
    // Only the size limit is logged. A missing or unreadable file is an ordinary case for these
    // readers and stays silent.
    if (text.error().why == fs::Unread::Why::too_large) log_oversize(path);
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<stdfs::path> grok_home() {
  if (auto set = env::var("GROK_HOME")) return stdfs::path(*set);
  if (auto home = platform::home_dir()) return *home / ".grok";
  return std::nullopt;
}

std::optional<stdfs::path> session_dir(const stdfs::path& cwd, std::string_view session_id) {
  // The check must come before the join: an id of ".." would leave the sessions folder, and an
  // absolute path on the right of "/" replaces everything to its left.
  if (!fs::is_plain_component(session_id)) return std::nullopt;
  auto sessions = sessions_of(cwd);
  if (!sessions) return std::nullopt;
  return *sessions / session_id;
}

std::optional<stdfs::path> chat_history_path(const stdfs::path& cwd, std::string_view session_id) {
  auto dir = session_dir(cwd, session_id);
  if (!dir) return std::nullopt;
  return *dir / kChatHistoryFile;
}

// A bad id, no grok home, an unreadable file and invalid JSON all end in the same none, so callers
// cannot tell these causes apart.
std::optional<Json> session_summary(const stdfs::path& cwd, std::string_view session_id) {
  auto dir = session_dir(cwd, session_id);
  if (!dir) return std::nullopt;
  auto text = read_text(*dir / kSummaryFile);
  if (!text) return std::nullopt;
  return parse_value(*text);
}

namespace {
std::optional<std::string> title_of_summary(const Json& summary) {
  const std::string* raw = str_member(summary, "generated_title");
  if (raw == nullptr) return std::nullopt;
  std::string cleaned = *raw;
  // After an erase the following text has moved up to `at`, so the search goes on from there.
  // "Fix<|eos|><|eos|>" finds the marker at 3 twice and ends as "Fix".
  for (std::size_t at = cleaned.find(kEndOfSequence); at != std::string::npos;
       at = cleaned.find(kEndOfSequence, at)) {
    cleaned.erase(at, kEndOfSequence.size());
  }
  const std::string_view trimmed = text::trim(cleaned);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into `cleaned`, which ends here, so the result has to be a copy.
  return std::string(trimmed);
}

// The title from a summary already read, else from the chat history beside it.
std::optional<std::string> title_with_summary(const std::optional<Json>& summary, const stdfs::path& cwd,
                                              std::string_view session_id) {
  if (summary) {
    if (auto title = title_of_summary(*summary)) return title;
  }
  // Reached only without a usable generated title, since the history may be a far larger file than
  // the summary. A session with no summary at all can still get its title here.
  auto history = read_text(chat_history_path(cwd, session_id));
  if (!history) return std::nullopt;
  return first_user_query(*history);
}
}  // namespace

// Unlike session_title, this never falls back to the chat history, so none means grok has not
// written a usable title.
std::optional<std::string> generated_title(const stdfs::path& cwd, std::string_view session_id) {
  auto summary = session_summary(cwd, session_id);
  if (!summary) return std::nullopt;
  return title_of_summary(*summary);
}

std::optional<std::string> session_title(const stdfs::path& cwd, std::string_view session_id) {
  return title_with_summary(session_summary(cwd, session_id), cwd, session_id);
}

std::optional<std::string> first_user_query(std::string_view chat_history) {
  std::optional<std::string> found;
  // The callback answers false to move on to the next line and true once a title is found, so the
  // rest of a long history is not parsed.
  text::for_each_line(chat_history, [&](std::string_view line) {
    auto entry = parse_value(line);
    if (!entry) return false;
    const std::string* type = str_member(*entry, "type");
    // Entries carrying a "synthetic_reason" are passed over because they are not something the
    // user typed.
    if (type == nullptr || *type != "user" || member(*entry, "synthetic_reason") != nullptr) return false;
    auto message = message_text(*entry);
    if (!message) return false;
    auto visible = transcript::visible_user_text(*message);
    if (!visible) return false;
    std::string_view first = *visible;
    if (const std::size_t end = first.find('\n'); end != std::string_view::npos) {
      first = first.substr(0, end);
      if (first.ends_with('\r')) first.remove_suffix(1);
    }
    first = text::trim(first);
    // Only the first visible line counts. If it is blank, the whole message is passed over and the
    // search moves to the next one, even when later lines hold text.
    if (first.empty()) return false;
    found = std::string(first);
    return true;
  });
  return found;
}

std::vector<SessionHit> list_sessions(const stdfs::path& cwd, std::span<const std::string> leave_out) {
  std::vector<SessionHit> hits;
  const auto folder = sessions_of(cwd);
  if (!folder) return hits;
  std::error_code ec;
  // The error-code form is used so that a working folder without any grok sessions gives an empty
  // list instead of an exception. If a later increment fails, the iterator becomes the end and the
  // hits found so far are returned.
  stdfs::directory_iterator it(*folder, ec);
  if (ec) return hits;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    // A link is not taken for a session folder: grok makes real folders.
    const auto status = it->symlink_status(ec);
    if (ec || status.type() != stdfs::file_type::directory) {
      ec.clear();
      continue;
    }
    std::string id = text::lossy_utf8(it->path().filename().native());
    // Checked before any file of the session is read, so left-out sessions cost no parsing.
    if (std::find(leave_out.begin(), leave_out.end(), id) != leave_out.end()) continue;
    const auto summary = session_summary(cwd, id);
    if (!summary) continue;
    // The summary's own record of the working folder overrules the folder name. A summary without
    // one, or with an empty one, is accepted on the strength of the folder it lies in.
    if (const std::string* where = transcript::detail::str_at(*summary, {"info", "cwd"});
        where != nullptr && !where->empty() && !same_cwd(*where, cwd)) {
      continue;
    }
    auto title = title_with_summary(summary, cwd, id);
    if (!title) continue;
    hits.push_back(SessionHit{.id = std::move(id),
                              .title = std::move(*title),
                              .updated_at = last_active(*summary),
                              .messages = message_count(*summary)});
  }
  // Times are compared as text, which gives the right order only while grok writes them in one
  // format whose text order is also time order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SessionHit& a, const SessionHit& b) { return a.updated_at > b.updated_at; });
  // The cut has to follow the sort: a directory is listed in no particular order, so stopping
  // early at the limit could lose the latest sessions.
  if (hits.size() > kMaxListed) hits.resize(kMaxListed);
  return hits;
}

bool same_cwd(const stdfs::path& a, const stdfs::path& b) {
  // Comparing components instead of text makes "/a/b/" equal to "/a/b" even when neither can be
  // resolved.
  return components(resolved(a)) == components(resolved(b));
}

bool looks_like_auth_error(std::string_view text) {
  const std::string lower = transcript::detail::lower(text);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // "authentication required" is what most agents answer when they have no credentials at all.
  if (has("not signed in") || has("unauthorized") || has("authentication required")) return true;
  // "OAuth login expired" matches through "auth" and "login", while "auth ok" does not match,
  // since "auth" alone is not enough.
  return has("auth") && (has("fail") || has("login") || has("unauth"));
}

ProbeOutcome probe(const paths::RuntimeConfig& cfg, std::chrono::milliseconds timeout) {
  const std::string& program = cfg.grok_bin;
  const auto failed = [](std::string why) { return ProbeOutcome{.ok = false, .error = std::move(why)}; };

  // A configured path that names nothing is not worth starting; a bare name is looked up.
  const stdfs::path as_path(program);
  std::error_code ec;
  // A missing "/opt/grok" has three components and fails at once. A bare name such as "grok-beta"
  // has one, so it goes on to the run below even though no such file lies in the current folder.
  if (program != "grok" && !stdfs::exists(as_path, ec) && components(as_path).size() > 1) {
    return failed(std::string(kNotFound));
  }

  const auto version = run_grok(program, {"--version"}, timeout);
  if (!version) {
    // A time-out gets its own text because the program was found but hung; telling the user to
    // install it would mislead.
    return failed(version.error() == backend::RunFailure::TimedOut ? no_answer_text(timeout)
                                                                   : std::string(kNotFound));
  }
  if (!version->status.success()) return failed(std::string(kNotFound));

  const auto help = run_grok(program, {"agent", "stdio", "--help"}, timeout);
  if (!help) {
    return failed(help.error() == backend::RunFailure::TimedOut ? no_answer_text(timeout)
                                                                : std::string(kNotFound));
  }
  // `--version` has already succeeded, so a failure here points at the subcommand and not at the
  // program. Only the exit status counts; the help text is not read.
  if (!help->status.success()) return failed(std::string(kNoAgentStdio));
  // The copy into a string is made before the temporary that the trimmed view points into goes
  // away. Empty output still counts as success, with an empty version.
  return ProbeOutcome{.ok = true, .version = std::string(text::trim(text::lossy_utf8(version->out)))};
}

Result<std::string> require(const paths::RuntimeConfig& cfg, std::chrono::milliseconds timeout) {
  auto outcome = probe(cfg, timeout);
  if (outcome.ok) return outcome.version.value_or("");
  // Reading the error without a check relies on probe setting it whenever `ok` is false, which its
  // `failed` helper does.
  const std::string& why = *outcome.error;
  // The probe's reason is passed on only for these two texts, matched by wording. A new kind of
  // failure in probe would be reported as not found until it is added here.
  if (why.find("does not support agent stdio") != std::string::npos ||
      why.find("didn't answer") != std::string::npos) {
    return fail(error::Error::backend_missing(why));
  }
  return fail(error::Error::backend_missing(std::string(kNotFound)));
}

}  // namespace talvo::grok

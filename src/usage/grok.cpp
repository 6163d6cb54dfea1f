/*
 * Reads each session's JSON record into at most one SessionUsage. units lists the files, and parse
 * goes over that list twice: first to learn the project folders from the ".cwd" files, then to
 * pass each "usage.json" with its folder to grok_file. There the turns, or failing them the
 * session's totals, go through add_model_usage into a ledger, while grok_base works out the base
 * from the same document. The first file that cannot be read or parsed ends the whole parse with
 * its error.
 */
#include "usage/grok.h"

#include <map>
#include <string>

#include <fmt/format.h>

#include "base/common/saturate.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "usage/readers.h"

namespace talvo::usage::grok {
namespace {

// Grok counts its cost in units of 1e-10 dollars.
constexpr double kGrokTicksPerDollar = 10'000'000'000.0;

// Only a JSON true counts; a missing key, a string or a number reads as false.
bool grok_true(const Json& v, std::string_view key) {
  if (!v.is_object()) return false;
  const auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

const Json* grok_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The prompt of the session's first request, when its first turn made exactly one call.
std::optional<std::uint64_t> grok_base(const Json& doc, const Json* session) {
  const Json* usage = nullptr;
  const Json* turns = grok_member(doc, "turns");
  if (turns != nullptr && turns->is_array() && !turns->empty()) {
    // The first turn is the one with the lowest turnNumber, not the first in the array: turns
    // numbered 3, 1, 2 yield turn 1. On a tie the earlier element stays.
    const Json* first = nullptr;
    std::uint64_t lowest = 0;
    for (const Json& turn : *turns) {
      const std::uint64_t n = num(turn, "turnNumber");
      if (first == nullptr || n < lowest) {
        first = &turn;
        lowest = n;
      }
    }
    usage = grok_member(*first, "modelUsage");
  } else if (session != nullptr) {
    usage = grok_member(*session, "modelUsage");
  }
  if (usage == nullptr || !usage->is_object() || usage->empty()) return std::nullopt;
  // Calls are summed over all models, so one model with a single call beside another with 0 gives
  // a base, while two models with one call each sum to 2 and give none.
  std::uint64_t calls = 0;
  std::uint64_t prompt = 0;
  for (const auto& [model, counts] : usage->items()) {
    const std::uint64_t n = num(counts, "modelCalls");
    calls = sat::add(calls, n);
    if (n == 1) prompt = sat::add(prompt, num(counts, "inputTokens"));
  }
  // A prompt of 0 is treated as unknown, not as a base of zero.
  if (calls != 1 || prompt == 0) return std::nullopt;
  return prompt;
}

Read<std::optional<SessionUsage>> grok_file(const stdfs::path& file, std::string cwd) {
  auto text = read(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = parse_whole(file, *text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const stdfs::path session_dir = file.parent_path();
  const std::string* id = text_member(*doc, "sessionId");
  const Json* session = grok_member(*doc, "session");
  // A flag on the document or on its session is enough to drop the cost of every turn in the file;
  // the token counts are still booked.
  const bool partial = grok_true(*doc, "costIsPartial") || grok_true(*doc, "usageIsIncomplete") ||
                       (session != nullptr &&
                        (grok_true(*session, "costIsPartial") || grok_true(*session, "usageIsIncomplete")));
  Ledger ledger;
  // The base comes from grok_base below, so the ledger is told not to track one of its own.
  ledger.track_base = false;
  const Json* turns = grok_member(*doc, "turns");
  // The session totals are used only when there are no turns at all. If turns exist but none can
  // be booked, the file gives no record rather than falling back.
  if (turns != nullptr && turns->is_array() && !turns->empty()) {
    for (const Json& turn : *turns) {
      const std::string* ended = text_member(turn, "endedAt");
      const auto when = ended != nullptr ? parse_iso8601(*ended) : std::nullopt;
      const Json* usage = grok_member(turn, "modelUsage");
      // Tested before the time, so a turn without usage is passed over silently and only one with
      // usage to lose is noted as having an unreadable time.
      if (usage == nullptr) continue;
      if (!when) {
        note_unreadable_time();
        continue;
      }
      add_model_usage(ledger, *when, *usage, partial);
    }
  } else if (const std::string* updated = text_member(*doc, "updatedAt")) {
    const Json* usage = session != nullptr ? grok_member(*session, "modelUsage") : nullptr;
    if (const auto when = parse_iso8601(*updated); when && usage != nullptr) {
      add_model_usage(ledger, *when, *usage, partial);
    } else if (usage != nullptr) {
      note_unreadable_time();
    }
  }
  // Nothing was booked, which is not an error: the empty optional makes parse skip the file.
  if (ledger.days.empty()) return std::optional<SessionUsage>{};
  // A record without a sessionId takes the name of its session folder.
  SessionUsage out{"grok", id != nullptr ? *id : name_of(session_dir), std::move(cwd),
                   grok_base(*doc, session), std::move(ledger).into_days()};
  return std::optional<SessionUsage>(std::move(out));
}

}  // namespace

std::vector<std::vector<stdfs::path>> units(const stdfs::path& home) {
  std::vector<stdfs::path> files;
  for (const auto& project : subfolders(home / ".grok" / "sessions")) {
    if (is_there(project / ".cwd")) files.push_back(project / ".cwd");
    for (const auto& session : subfolders(project)) {
      if (is_there(session / "usage.json")) files.push_back(session / "usage.json");
    }
  }
  if (files.empty()) return {};
  return {std::move(files)};
}

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  // Each project's folder, from its ".cwd" file when the unit holds it.
  std::map<stdfs::path, std::string> cwds;
  // A pass of its own, so every folder is known before a session needs it, whatever the order of
  // the unit.
  for (const auto& file : unit) {
    if (file.filename() != ".cwd") continue;
    auto saved = read(file);
    if (!saved) return std::unexpected(std::move(saved.error()));
    cwds[file.parent_path()] = std::string(text::trim(*saved));
  }
  std::vector<SessionUsage> out;
  for (const auto& file : unit) {
    if (file.filename() != "usage.json") continue;
    const stdfs::path project_dir = file.parent_path().parent_path();
    std::string cwd;
    if (const auto known = cwds.find(project_dir); known != cwds.end()) {
      cwd = known->second;
    } else if (is_there(project_dir / ".cwd")) {
      // Its ".cwd" was left out of the unit: the project's sessions are left out with it.
      continue;
    } else {
      // With no ".cwd" at all, the folder name itself is the encoded path: "%2Fhome%2Fwork"
      // becomes "/home/work".
      cwd = percent_decode(project_dir.filename().native());
    }
    auto record = grok_file(file, std::move(cwd));
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) out.push_back(std::move(**record));
  }
  return out;
}

void add_model_usage(Ledger& ledger, std::int64_t unix_secs, const Json& model_usage, bool partial) {
  if (!model_usage.is_object()) return;
  for (const auto& [model, counts] : model_usage.items()) {
    TokenCounts c;
    c.cache_read = num(counts, "cachedReadTokens");
    c.cache_write = num(counts, "cacheCreationTokens");
    c.input = net_input(num(counts, "inputTokens"), c.cache_read, c.cache_write);
    c.output = num(counts, "outputTokens");
    // The cost is set only when the member is present, so a cost of 0 ticks stays distinct from no
    // cost given. For example, 25,000,000,000 ticks make 2.5 dollars.
    if (!partial && grok_member(counts, "costUsdTicks") != nullptr) {
      c.cost = static_cast<double>(num(counts, "costUsdTicks")) / kGrokTicksPerDollar;
    }
    ledger.put(unix_secs, model, c, true);
  }
}

}  // namespace talvo::usage::grok

// Listing a backend's past sessions, and the option probe conversation.
#include "agents/backends/sessions.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agents/acp/acp_updates.h"
#include "agents/backends/acp_launch.h"
#include "agents/backends/pi_sessions.h"
#include "agents/transcript/transcript_text.h"
#include "base/common/text.h"
#include "core/config/config.h"

namespace talvo::sessions {
namespace {

using transcript::detail::member;
using transcript::detail::str_member;

// Stays as the title when an entry has none, or only white space.
constexpr std::string_view kUntitled = "Untitled";

// Reaching the deadline exactly already counts as late.
bool passed(sync::Deadline deadline) { return sync::Clock::now() >= deadline; }

}  // namespace

// `list` skips the require check for these ids, so an id added here also needs a branch of its own
// in `list`; otherwise it would be started over ACP unchecked.
bool from_disk(std::string_view backend_id) { return backend_id == "pi" || backend_id == "grok"; }

Result<std::vector<grok::SessionHit>> list(const backend::BackendSpec& spec, const stdfs::path& cwd,
                                           const ListOptions& options) {
  // Not being able to resume is an empty listing, not an error, and `cfg` and `paths` are not
  // touched.
  if (!spec.resumable) return std::vector<grok::SessionHit>{};
  if (!from_disk(spec.id)) {
    // `cfg` and `paths` are dereferenced from here on, so they must be set for every resumable
    // backend that is not read from disk.
    if (auto ok = spec.require_async(*options.cfg, *options.paths); !ok) return fail(std::move(ok.error()));
  }

  std::vector<grok::SessionHit> hits;
  if (spec.id == "pi") {
    hits = pi::list_sessions(cwd);
  } else if (spec.id == "grok") {
    // `finish` applies `leave_out` again below, so the result does not depend on how this call
    // uses it.
    hits = grok::list_sessions(cwd, options.leave_out);
  } else if (spec.speaks_pi) {
    return hits;
  } else {
    // The deadline covers the whole conversation, the child's stop included: a listing that comes
    // back after it is late however it ended.
    const sync::Deadline deadline = sync::deadline_after(options.limit);
    auto entries = acp_list(spec, *options.cfg, *options.paths, cwd, options.acp_v2, deadline);
    // Tested before the error, so a request that failed because time ran out reads as "took too
    // long" and not as "couldn't list sessions: acp timed out".
    if (passed(deadline))
      return fail(error::Error::msg(fmt::format("{} took too long to list sessions", spec.name)));
    if (!entries) {
      return fail(
          error::Error::msg(fmt::format("{} couldn't list sessions: {}", spec.name, entries.error().fmt())));
    }
    for (const auto& entry : *entries) {
      // An entry that gives no record is dropped on its own; the rest of the listing still stands.
      if (auto hit = hit_from_acp(entry, cwd)) hits.push_back(std::move(*hit));
    }
  }
  finish(hits, options.leave_out);
  return hits;
}

Result<std::vector<Json>> acp_list(const backend::BackendSpec& spec, const paths::RuntimeConfig& cfg,
                                   const paths::Paths& paths, const stdfs::path& cwd, bool acp_v2,
                                   sync::Deadline deadline) {
  acp::LaunchOptions options{
      .cwd = cwd, .env = {}, .acp_v2 = acp_v2, .terminal = false, .deadline = deadline};
  auto launched = acp::launch(spec, cfg, paths, options);
  if (!launched) return fail(std::move(launched.error()));
  // The child goes with `launched` on return: its whole process group is killed and reaped.
  return launched->child.session_list(cwd.string());
}

std::optional<grok::SessionHit> hit_from_acp(const Json& entry, const stdfs::path& cwd) {
  const std::string* id = str_member(entry, "sessionId");
  if (id == nullptr) return std::nullopt;
  // Only a text "cwd" that names another folder rules an entry out; one without it is kept, as the
  // request already asked for `cwd`.
  if (const std::string* where = str_member(entry, "cwd"); where != nullptr && !grok::same_cwd(*where, cwd)) {
    return std::nullopt;
  }
  grok::SessionHit hit{.id = *id, .title = std::string(kUntitled)};
  if (const std::string* title = str_member(entry, "title")) {
    if (const std::string_view trimmed = text::trim(*title); !trimmed.empty())
      hit.title = std::string(trimmed);
  }
  // Copied unparsed, because `finish` orders by the text itself.
  if (const std::string* updated = str_member(entry, "updatedAt")) hit.updated_at = *updated;
  return hit;
}

void finish(std::vector<grok::SessionHit>& hits, std::span<const std::string> leave_out) {
  // Runs before the cut below, so sessions already held do not use up places in the limited list.
  std::erase_if(hits, [&](const grok::SessionHit& hit) {
    return std::ranges::find(leave_out, hit.id) != leave_out.end();
  });
  // Descending by text: "2025-01-10" comes before "2025-01-09". The cut must follow the sort, or
  // it would keep the source's first entries and not the newest.
  std::ranges::stable_sort(
      hits, [](const grok::SessionHit& a, const grok::SessionHit& b) { return a.updated_at > b.updated_at; });
  if (hits.size() > grok::kMaxListed) hits.resize(grok::kMaxListed);
}

Result<ProbedConfig> read_config(const ConfigProbe& probe) {
  // One deadline covers both handshake attempts and the opening, so a refused version 2 leaves
  // less time for version 1.
  const sync::Deadline deadline = sync::deadline_after(probe.limit);
  const auto too_long = [&] {
    return error::Error::msg(fmt::format("{} took too long to report its models", probe.name));
  };
  // Once the deadline has passed, whatever error came back is reported as a timeout.
  const auto failed = [&](const error::Error& why) -> error::Error {
    if (passed(deadline)) return too_long();
    return error::Error::msg(fmt::format("{} couldn't report its models: {}", probe.name, why.fmt()));
  };
  const auto start = [&]() -> Result<acp::AcpChild> {
    auto child = probe.start();
    // Set right after the start, so that the handshake and `session/new` are both bound by it.
    if (child) child->set_deadline(deadline);
    return child;
  };

  // Stays empty until a handshake succeeds, which is how the version 1 step knows whether it is
  // needed.
  std::optional<acp::AcpChild> child;
  bool v2 = false;
  if (probe.v2) {
    auto first = start();
    // A child that cannot be started ends the probe; only a failed handshake or an answer with
    // another version falls back to version 1.
    if (!first) return fail(failed(first.error()));
    if (auto init = first->initialize_v2(probe.model_picker);
        init && init->version == acp::ProtocolVersion::V2) {
      // Moved out of the block, as `first` is destroyed at its end.
      child.emplace(std::move(*first));
      v2 = true;
    }
    // Otherwise the first child is stopped here, before the fresh one starts.
  }
  if (!child) {
    auto fresh = start();
    if (!fresh) return fail(failed(fresh.error()));
    if (auto init = fresh->initialize(/*terminal=*/false, probe.model_picker); !init)
      return fail(failed(init.error()));
    child.emplace(std::move(*fresh));
  }

  auto opened = child->session_new(probe.cwd);
  if (!opened) return fail(failed(opened.error()));
  // A session that opened successfully but late is still a failure.
  if (passed(deadline)) return fail(too_long());

  ProbedConfig out;
  out.session_id = std::move(opened->session_id);
  out.options = config::options_from_open(probe.grok_models, opened->result);
  bool have_commands = false;
  if (v2) {
    // An empty array counts as an answer too: the commands stay empty and the wait below is
    // skipped.
    if (const Json* listed = member(opened->result, "availableCommands");
        listed != nullptr && listed->is_array()) {
      out.commands.assign(listed->begin(), listed->end());
      have_commands = true;
    }
  }
  if (!have_commands) {
    // Agents announce their commands in a session update of their own, usually right after the
    // session opened; one that says nothing within the wait has none to offer.
    const sync::Deadline wait = sync::deadline_after(probe.commands_wait);
    while (true) {
      // `wait` is a fixed instant, so unrelated messages do not extend it. It starts after the
      // opening: with the defaults, up to 1 s on top of the 30 s.
      auto msg = child->inbox().recv_until(wait);
      if (!msg) break;
      if (!msg->method || *msg->method != "session/update" || !msg->params) continue;
      // Updates of other kinds give nothing here and the loop reads on; the first announcement is
      // taken.
      if (auto commands = acp::available_commands(*msg->params)) {
        out.commands = std::move(*commands);
        break;
      }
    }
  }
  return out;
}

}  // namespace talvo::sessions

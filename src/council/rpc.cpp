/*
 * Serves the council requests: `rpc` picks a handler by method name, and the handler reads its
 * parameters, works on the shared state and answers JSON or an error. Lookups go through the
 * council engine's runs under its lock. Where slow work follows (git, a transcript, a schema
 * check), the handler copies what it needs, releases the lock first, and looks the member up again
 * before it writes. Changes to a run go through a `RunChange` that must be committed, and
 * `emit_run` is called once the locks are released. Starting, stopping, editing and cleaning up
 * are passed on to the functions that do them.
 */
#include "council/rpc.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "agents/transcript/transcript_cache.h"
#include "base/system/fs.h"
#include "council/answers.h"
#include "council/defs.h"
#include "council/editor.h"
#include "council/schema.h"
#include "council/start.h"
#include "council/stop.h"
#include "council/views.h"
#include "store/root/procs.h"

namespace talvo::council {
namespace rpc_impl {

// A JSON integer of at least 0; none for anything else.
std::optional<std::uint64_t> count_param(const params::Params& params, std::string_view key) {
  // A non-negative integer can be held as unsigned or as signed, so both kinds are accepted. 5
  // gives 5, while -1, 5.0 and "5" give none, which the callers treat like a parameter that was
  // not sent.
  const Json* v = params.member(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The index counts from 0. An index of the wrong kind gets the same error as an absent one.
Result<std::uint64_t> member_param(const params::Params& params) {
  if (auto index = count_param(params, "member")) return *index;
  return fail(error::Error::msg("missing member"));
}

// Requests count members from 0 and messages from 1: index 2 is reported as member 3.
error::Error no_member(std::string_view run_id, std::uint64_t index) {
  return error::Error::msg(fmt::format("Run {} has no member {}.", run_id, index + 1));
}

Result<Json> list_defs(state::RuntimeState& shared) {
  // The list is copied and the settings lock ends with this statement, so `def_view`, which is
  // handed the whole shared state, runs without it.
  const std::vector<CouncilDef> councils = shared.settings.lock()->councils;
  Json views = Json::array();
  for (const CouncilDef& def : councils) views.push_back(def_view(shared, def));
  return Json{{"councils", std::move(views)}};
}

Result<Json> get_one(state::RuntimeState& shared, const params::Params& params) {
  auto id = req(params, "id");
  if (!id) return fail(std::move(id.error()));
  // A draft id is answered before the lookup among the saved councils; only this branch uses
  // "agent_id".
  if (is_draft_id(*id)) return draft_view(shared, *id, opt(params, "agent_id"));
  auto def = get_def(shared, *id);
  if (!def) return fail(std::move(def.error()));
  return Json{{"council", def_view(shared, *def)}};
}

// With "run_id" it answers that one run, and "agent_id" is then ignored. Otherwise it lists the
// runs, narrowed to those the agent called when "agent_id" is given.
Result<Json> status(state::RuntimeState& shared, const params::Params& params) {
  const auto run_id = opt(params, "run_id");
  const auto agent_id = opt(params, "agent_id");
  auto engine = shared.councils.lock();
  if (run_id) {
    const auto it = engine->runs.find(*run_id);
    if (it == engine->runs.end()) return fail(no_run(*run_id));
    return Json{{"run", view(it->second)}};
  }
  // These point into the engine's own map, so the lock has to stay held until the views are built.
  std::vector<const RunState*> runs;
  for (const auto& [id, run] : engine->runs) {
    if (agent_id && run.caller_agent_id != agent_id) continue;
    runs.push_back(&run);
  }
  // Newest first; the stable sort leaves runs created at the same time in the map's order.
  std::ranges::stable_sort(
      runs, [](const RunState* a, const RunState* b) { return a->created_ts > b->created_ts; });
  Json views = Json::array();
  for (const RunState* run : runs) views.push_back(view(*run));
  return Json{{"runs", std::move(views)}};
}

Result<Json> result(state::RuntimeState& shared, const params::Params& params) {
  auto run_id = req(params, "run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto engine = shared.councils.lock();
  const auto it = engine->runs.find(*run_id);
  if (it == engine->runs.end()) return fail(no_run(*run_id));
  return Json{{"run", result_view(it->second)}};
}

// A member with an agent that has not settled is read from the live transcripts, any other from
// the file stored for its run. Finding no blocks in either place answers an empty list, not an
// error.
Result<Json> read(state::RuntimeState& shared, const params::Params& params) {
  auto run_id = req(params, "run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto index = member_param(params);
  if (!index) return fail(std::move(index.error()));
  const auto limit = count_param(params, "limit");
  const auto detail_max = count_param(params, "detail_max");
  std::optional<std::string> live_agent;
  {
    auto engine = shared.councils.lock();
    // Asked separately from the member, so that an unknown run is not reported as a missing
    // member.
    if (!engine->runs.contains(*run_id)) return fail(no_run(*run_id));
    const Member* m = engine->member(*run_id, *index);
    if (m == nullptr) return fail(no_member(*run_id, *index));
    // The id is copied out because `m` may not be used once the engine's lock is gone.
    if (m->agent_id && !m->settled) live_agent = m->agent_id;
  }
  // Both sources are narrowed the same way; without "limit" the block count itself is the limit,
  // so none are dropped for it.
  const auto window = [&](std::span<const transcript::Block> blocks) {
    return transcript::narrow(blocks, limit.value_or(blocks.size()), detail_max).blocks;
  };
  if (live_agent) {
    std::vector<transcript::Block> blocks;
    {
      // Taken only after the engine's lock was released, since the two are not to be held
      // together. The blocks are narrowed inside this scope and turned into JSON after it.
      auto sup = shared.supervisor.lock();
      const auto held = shared.live_transcripts.with(
          [&](const agent::LiveTranscripts& live) { return agent::blocks_of(live, *live_agent); });
      if (held) blocks = window(*held);
    }
    return Json{{"blocks", transcript::to_json(blocks)}, {"agent_id", *live_agent}, {"live", true}};
  }
  std::vector<transcript::Block> blocks;
  // The file is named by the index from 0, so the member that messages call 2 is read from
  // "1.json". The run id becomes part of the path only after it was found among the engine's runs.
  const auto file = shared.paths.root / "councils" / *run_id / "transcripts" / fmt::format("{}.json", *index);
  if (auto text = fs::read_file(file)) {
    if (auto stored = transcript::read_blocks(*text)) blocks = window(*stored);
  }
  return Json{{"blocks", transcript::to_json(blocks)}, {"agent_id", nullptr}, {"live", false}};
}

// Keeps a settled member's trees for the user: puts each on a branch of its own, marks the member
// opened and unhides its worktrees. Each step can be repeated, so a call that failed halfway can
// be made again.
Result<Json> open(state::RuntimeState& shared, const params::Params& params) {
  auto run_id = req(params, "run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto index = member_param(params);
  if (!index) return fail(std::move(index.error()));
  std::vector<Tree> trees;
  {
    auto engine = shared.councils.lock();
    const Member* m = engine->member(*run_id, *index);
    if (m == nullptr) return fail(no_member(*run_id, *index));
    const std::uint64_t n = *index + 1;
    if (!m->settled) return fail(error::Error::msg(fmt::format("Member {} is still running.", n)));
    if (m->removed)
      return fail(error::Error::msg(fmt::format("Member {}'s working tree was already removed.", n)));
    if (m->trees.empty())
      return fail(error::Error::msg(fmt::format("Member {} never got a working tree.", n)));
    // Git runs on this copy, without the engine's lock.
    trees = m->trees;
  }
  std::vector<std::string> branches;
  for (const Tree& t : trees) {
    // A branch recorded by an earlier open is used again. Otherwise the name is built: run "r7",
    // index 1 gives "vesk/council-r7-2", and with the alias "api" it gives
    // "vesk/council-r7-2-api", which tells a member's several trees apart.
    std::string branch = t.branch  ? *t.branch
                         : t.alias ? fmt::format("vesk/council-{}-{}-{}", *run_id, *index + 1, *t.alias)
                                   : fmt::format("vesk/council-{}-{}", *run_id, *index + 1);
    auto current = git::git(t.path, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!current) return fail(std::move(current.error()));
    // A tree already on its branch is left alone; `checkout -b` would fail there because the
    // branch exists.
    if (text::trim(*current) != branch) {
      const procs::Booked booked;  // the checkout's hooks end with the runtime
      if (auto made = git::git(t.path, {"checkout", "-q", "-b", branch}); !made)
        return fail(std::move(made.error()));
    }
    branches.push_back(std::move(branch));
  }
  // The member is marked opened first: its trees are then never swept, whether or not the registry
  // shows them yet, and asking again finishes the job.
  {
    auto engine = shared.councils.lock();
    RunChange change(*engine, *run_id);
    // The lock was released while git ran, so the member is looked up again, and the loop stays
    // within both the current trees and the branches made.
    if (Member* m = engine->member(*run_id, *index)) {
      m->opened = true;
      for (std::size_t i = 0; i < m->trees.size() && i < branches.size(); ++i)
        m->trees[i].branch = branches[i];
    }
    if (auto saved = change.commit(); !saved) return fail(std::move(saved.error()));
  }
  {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    // A member's trees can belong to different projects, so each id is searched for through all of
    // them.
    for (const Tree& t : trees) {
      for (registry::ProjectRec& p : reg->projects) {
        for (registry::WorktreeRec& w : p.worktrees) {
          if (w.id == t.worktree_id) w.hidden = false;
        }
      }
    }
    if (auto saved = change.commit(shared.paths.registry()); !saved) {
      // The run was already changed and saved above, so its new state is announced even though the
      // registry could not be saved.
      emit_run(shared, *run_id);
      return fail(std::move(saved.error()));
    }
  }
  emit_run(shared, *run_id);
  shared.send_event("registry.changed", Json::object());
  Json ids = Json::array();
  for (const Tree& t : trees) ids.push_back(t.worktree_id);
  return Json{{"ok", true}, {"worktree_ids", std::move(ids)}, {"branches", branches}};
}

Result<Json> cancel(state::RuntimeState& shared, const params::Params& params) {
  auto run_id = req(params, "run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  if (auto stopped = stop(shared, *run_id, "canceled"); !stopped) return fail(std::move(stopped.error()));
  auto engine = shared.councils.lock();
  // Looked up after the stop, so the view shows the stopped run, and a run that is gone by now is
  // an error.
  const auto it = engine->runs.find(*run_id);
  if (it == engine->runs.end()) return fail(no_run(*run_id));
  return Json{{"run", view(it->second)}};
}

// Takes a member's JSON answer and stores it once it fits the run's schema. The agent id alone
// says which run and member it is for. A later answer that passes replaces the earlier one.
Result<Json> submit(state::RuntimeState& shared, const params::Params& params) {
  auto agent_id = req(params, "agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  const Json* given = params.present("data");
  if (given == nullptr) return fail(error::Error::msg("council submit needs data."));
  // A string is measured by its own bytes, anything else by its JSON text.
  const std::size_t size =
      given->is_string() ? given->get_ref<const std::string&>().size() : json::dump(*given).size();
  if (size > kMaxAnswerBytes) return fail(error::Error::msg("The answer is larger than 16 MiB."));
  Json data = *given;
  // A string may carry the answer as JSON text: "{\"a\":1}" becomes an object, while text that
  // does not parse stays a string.
  if (given->is_string()) {
    if (auto doc = json::parse(given->get_ref<const std::string&>())) data = doc->root();
  }
  CouncilTag tag;
  Json schema;
  {
    auto engine = shared.councils.lock();
    const auto member = engine->members_by_agent.find(*agent_id);
    if (member == engine->members_by_agent.end())
      return fail(error::Error::msg("council submit only works from a running council member."));
    tag = member->second;
    const auto run = engine->runs.find(tag.run_id);
    if (run == engine->runs.end() || !run->second.schema)
      return fail(error::Error::msg("This council run didn't ask for JSON."));
    schema = *run->second.schema;
  }
  // Checked on a copy of the schema, outside the engine's lock.
  auto errors = validate(schema, data);
  // The schema may want the string itself. With type "string" and the text "42", the parsed 42
  // fails but the text as given passes and is what gets stored. When nothing was parsed, `data`
  // equals the input and a second check would change nothing.
  if (!errors.empty() && given->is_string() && data != *given && validate(schema, *given).empty()) {
    data = *given;
    errors.clear();
  }
  if (!errors.empty()) {
    std::string text = "The JSON doesn't match the schema:";
    for (const auto& e : errors) text += "\n" + e;
    return fail(error::Error::msg(text));
  }
  {
    auto engine = shared.councils.lock();
    // The member may have ended while the schema was checked, so it must still be known before its
    // answer is written.
    if (!engine->members_by_agent.contains(*agent_id))
      return fail(error::Error::msg("council submit only works from a running council member."));
    RunChange change(*engine, tag.run_id);
    if (Member* m = engine->member(tag.run_id, tag.member)) {
      m->data = std::move(data);
      // Clears an error left on the member, as it now has a valid answer.
      m->data_error.reset();
    }
    if (auto saved = change.commit(); !saved) return fail(std::move(saved.error()));
  }
  emit_run(shared, tag.run_id);
  return Json{{"ok", true}};
}

Result<Json> clean(state::RuntimeState& shared, const params::Params& params) {
  // Without "run_id", `cleanup` is called with none and is not tied to one run.
  auto removed = cleanup(shared, opt(params, "run_id"));
  if (!removed) return fail(std::move(removed.error()));
  return Json{{"removed", *removed}};
}

}  // namespace rpc_impl

Result<Json> rpc(state::RuntimeState& shared, std::string_view method, const params::Params& params) {
  using namespace rpc_impl;
  if (method == "council_list") return list_defs(shared);
  if (method == "council_get") return get_one(shared, params);
  // The three edits share one function, which gets the method name to tell them apart.
  if (method == "council_create" || method == "council_update" || method == "council_delete") {
    return edit_def(shared, method, params);
  }
  if (method == "council_run") return run(shared, params);
  if (method == "council_status") return status(shared, params);
  if (method == "council_result") return result(shared, params);
  if (method == "council_read") return read(shared, params);
  if (method == "council_open") return open(shared, params);
  if (method == "council_cancel") return cancel(shared, params);
  if (method == "council_submit") return submit(shared, params);
  if (method == "council_cleanup") return clean(shared, params);
  return fail(error::Error::msg(fmt::format("unknown method {}", method)));
}

}  // namespace talvo::council

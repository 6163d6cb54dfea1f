/*
 * Builds the JSON answers about an agentflow run: what one round of a node produced, a node's
 * transcript, and where a run stands as seen from a run id or a folder. State is first read from
 * the engine's view, then joined with the run folder's journal and transcripts, the registry and
 * git. A transcript is put together from the history files of earlier rounds, followed by the
 * agent's live blocks or, when there are none, by the saved file. That order matters, because
 * rounds are numbered by counting user blocks from the start.
 */
#include "flow/views/node_views.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/transcript/transcript_cache.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "core/flows/flow_context.h"
#include "core/flows/flow_engine.h"
#include "core/flows/flow_targets.h"
#include "core/flows/flow_view.h"
#include "flow/nodes/finish.h"
#include "git/git.h"
#include "tasks/records/tasks.h"

namespace talvo::flow {
namespace node_views_impl {

namespace stdfs = std::filesystem;
using Blocks = std::vector<transcript::Block>;

// An absent value becomes an explicit null, so the key is still present in the answer.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The journal's events, in file order; lines that are no event are skipped.
std::vector<bus::BusEvent> journal_events(const stdfs::path& run_dir) {
  // The checks run left to right: the entry must be an object before its keys are looked up, and
  // `event` must be present before it is read. An event that does not convert is dropped without
  // an error.
  std::vector<bus::BusEvent> out;
  for (const auto& entry : read_journal(run_dir)) {
    if (!entry.is_object() || !entry.contains("kind") || entry["kind"] != "event" || !entry.contains("event"))
      continue;
    if (auto event = bus::BusEvent::from_value(entry["event"])) out.push_back(std::move(*event));
  }
  return out;
}

// The files of the node's history folder in path order; none when there is no folder.
Result<std::vector<stdfs::path>> history_files(const stdfs::path& run_dir, std::string_view scope,
                                               std::string_view node) {
  // `scope` and `node` go into the path unchecked here, so a caller must have matched them against
  // the run first.
  const stdfs::path dir = run_dir / "transcripts" / "history" / std::string(scope) / std::string(node);
  std::error_code ec;
  std::vector<stdfs::path> out;
  if (!stdfs::is_directory(dir, ec)) return out;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  if (ec) return fail(error::Error::io(ec.message()));
  // Directory iteration has no set order, while the readers append files as they come. Paths
  // compare as text, so file names must sort in round order as text: a name starting with 10 comes
  // before one starting with 2.
  std::ranges::sort(out);
  return out;
}

// The earlier rounds' blocks, skipping what cannot be read.
Blocks lenient_history(const stdfs::path& run_dir, std::string_view scope, std::string_view node) {
  // Used for a node's output, where a missing piece should not cost the whole answer. A skipped
  // file also takes its user blocks with it, so later rounds then count from a lower number.
  Blocks out;
  auto files = history_files(run_dir, scope, node);
  if (!files) return out;
  for (const auto& file : *files) {
    auto text = fs::read_file(file);
    if (!text) continue;
    auto blocks = transcript::read_blocks(*text);
    if (!blocks) continue;
    out.insert(out.end(), std::make_move_iterator(blocks->begin()), std::make_move_iterator(blocks->end()));
  }
  return out;
}

// The earlier rounds' blocks; a file that cannot be read or parsed fails.
Result<Blocks> strict_history(const stdfs::path& run_dir, std::string_view scope, std::string_view node) {
  // Used for the transcript itself, where a silent gap would mislead the reader. A missing history
  // folder is still no failure and gives an empty list.
  Blocks out;
  auto files = history_files(run_dir, scope, node);
  if (!files) return fail(files.error());
  for (const auto& file : *files) {
    auto text = fs::read_file(file);
    if (!text) return fail(text.error());
    auto blocks = transcript::read_blocks(*text);
    if (!blocks)
      return fail(
          error::Error::msg(fmt::format("Can't read the previous transcript: {}", blocks.error().fmt())));
    out.insert(out.end(), std::make_move_iterator(blocks->begin()), std::make_move_iterator(blocks->end()));
  }
  return out;
}

// The agent's live blocks; none when it has no live transcript.
std::optional<Blocks> live_blocks(state::RuntimeState& shared, const std::optional<std::string>& agent_id) {
  // The result tells two cases apart: nullopt sends the caller to the saved transcript file, while
  // an empty list means the agent is live but has no blocks to show.
  if (!agent_id) return std::nullopt;
  std::shared_ptr<const agent::Blocks> live;
  {
    // Both locks end with this block. Only the shared pointer leaves it, which keeps the blocks
    // alive while they are copied without holding up other users of the locks.
    auto [sup, transcripts] = sync::lock_in_order(shared.supervisor, shared.live_transcripts);
    if (!transcripts->contains(*agent_id)) return std::nullopt;
    live = agent::blocks_of(*transcripts, *agent_id);
  }
  return live ? Blocks(live->begin(), live->end()) : Blocks{};
}

// Keeps the last `limit` blocks and turns them into JSON: with 10 blocks and a limit of 3, the
// first 7 are erased. A limit of 0 leaves none, and no limit, or one at or above the size, keeps
// all. Details are trimmed only on the blocks that remain, and only when `detail_max` is given.
Json window(Blocks blocks, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> detail_max) {
  if (limit && *limit < blocks.size())
    blocks.erase(blocks.begin(), blocks.end() - static_cast<std::ptrdiff_t>(*limit));
  Json out = Json::array();
  for (auto& b : blocks)
    out.push_back(transcript::to_json(detail_max ? transcript::trim_detail(std::move(b), *detail_max) : b));
  return out;
}

// The change summary of a checkpoint, or nullopt when the folder is gone, git fails or there is
// nothing to list. With a base that differs from the checkpoint it covers everything between the
// two. Without one, or when both are the same commit and a diff would be empty, it shows what the
// checkpoint commit itself changed. The empty `--format=` drops the commit header so that only the
// stat remains.
std::optional<std::string> diff_stat(const stdfs::path& folder, const std::string& checkpoint,
                                     const std::optional<std::string>& base) {
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return std::nullopt;
  auto out = base && *base != checkpoint ? git::git(folder, {"diff", "--stat", *base, checkpoint})
                                         : git::git(folder, {"show", "--stat", "--format=", checkpoint});
  if (!out || text::trim(*out).empty()) return std::nullopt;
  return std::string(text::trim(*out));
}

// These topics tell of the node's progress rather than its results. `node.started` is left out
// here but still read by `node_output`, which takes the round's time limits from it.
bool hidden_from_outputs(std::string_view topic) {
  return topic == "node.stuck" || topic == "node.nudged" || topic == "node.started" ||
         topic == "node.waiting";
}

// The round number an event carries, or nullopt when it is missing, not an integer or negative.
// The sign is checked before the conversion, because -1 read as unsigned would turn into a huge
// round.
std::optional<std::uint64_t> round_of(const bus::BusEvent& e) {
  if (!e.data.is_object() || !e.data.contains("round")) return std::nullopt;
  const Json& r = e.data["round"];
  if (!r.is_number_integer() && !r.is_number_unsigned()) return std::nullopt;
  if (r.is_number_integer() && !r.is_number_unsigned() && r.get<std::int64_t>() < 0) return std::nullopt;
  return r.get<std::uint64_t>();
}

// What the ledger shows of the run's emitted events, by (chain, node).
using Emitted = std::map<std::pair<std::string, std::string>, Json>;

// Events are filed under the root chain, so the journal is read only when root is among the chains
// asked for, and a step of another chain finds no entry and shows an empty list. Lifecycle events
// and events without a node are passed over.
Emitted emitted_events(const stdfs::path& run_dir, const std::vector<std::string>& chain) {
  Emitted out;
  if (std::ranges::find(chain, "root") == chain.end()) return out;
  for (const auto& e : journal_events(run_dir)) {
    if (lifecycle(e.topic) || !e.subject.node_id) continue;
    const std::string text = payload_text(e.data);
    // `text` holds just the first line of the payload: "done\r\nmore" gives "done". Without a line
    // break the search returns npos and the whole payload is taken.
    Json item{{"event_id", e.id},
              {"key", opt(e.dedup_key)},
              {"summary", e.summary},
              {"text", text.substr(0, text.find_first_of("\r\n"))},
              {"topic", e.topic}};
    // Indexing the map creates a null entry for a node seen for the first time, which must become
    // an array before the push.
    auto& list = out[{"root", *e.subject.node_id}];
    if (list.is_null()) list = Json::array();
    list.push_back(std::move(item));
  }
  return out;
}

// Null when the run has no such chain or the chain has no root event, as can be the case for root.
Json scope_label_of(const Run& run, std::string_view scope) {
  const auto found = std::ranges::find(run.scopes, scope, &Scope::id);
  if (found == run.scopes.end() || !found->root_event) return nullptr;
  return scope_label(*found->root_event);
}

// One execution as a step of the run's context. The node's definition may be missing, so `kind`
// then falls back to "agent", `name` to the node's id and `council` to null. The trigger carries
// its full payload text, unlike the emitted events, which keep one line.
Json step_of(const Run& run, const Execution& e, const Emitted& emitted) {
  const NodeDef* def = run.def.node(e.node);
  Json trigger = nullptr;
  if (e.last_trigger) {
    trigger = Json{{"event_id", e.last_trigger->id},
                   {"from", opt(e.last_trigger->subject.node_id)},
                   {"summary", e.last_trigger->summary},
                   {"text", payload_text(e.last_trigger->data)},
                   {"topic", e.last_trigger->topic}};
  }
  const auto listed = emitted.find({e.scope, e.node});
  return Json{{"blocked_reason", opt(e.blocked_reason)},
              {"checkpoint", opt(e.checkpoint)},
              {"council", def != nullptr ? opt(def->council) : Json(nullptr)},
              {"council_run_id", opt(e.council_run_id)},
              {"emitted", listed != emitted.end() ? listed->second : Json::array()},
              {"ended_ts", e.ended_ts},
              {"kind", def != nullptr ? name(def->kind) : std::string_view("agent")},
              {"last_text", e.last_text},
              {"name", def != nullptr ? std::string(def->label()) : e.node},
              {"node", e.node},
              {"outcome", opt(e.last_outcome)},
              {"rounds", e.rounds},
              {"scope", e.scope},
              {"scope_label", scope_label_of(run, e.scope)},
              {"started_ts", e.started_ts},
              {"status", name(e.status)},
              {"trigger", std::move(trigger)}};
}

// A folder belongs to a run when it is the run's own working folder or that of one of its chains.
// The comparison goes through `git::same_path` rather than comparing strings.
bool used_folder(const Run& run, const stdfs::path& folder) {
  if (git::same_path(run.workdir, folder)) return true;
  return std::ranges::any_of(run.scopes, [&](const Scope& s) { return git::same_path(s.workdir, folder); });
}

}  // namespace node_views_impl

// Gives the closing reply of each round, with round n at index n - 1. A user block ends the round
// before it and opens a new one with empty text, and each assistant reply that is not blank
// replaces the one before. So user, "a", "b", user, user, "c" gives "b", "", "c": a round without
// a reply keeps its place, and later rounds keep their numbers.
std::vector<std::string> round_texts(const std::vector<transcript::Block>& blocks) {
  std::vector<std::string> out;
  std::optional<std::string> current;
  for (const auto& b : blocks) {
    if (b.as<transcript::Block::User>() != nullptr) {
      if (current) {
        out.push_back(std::move(*current));
      } else if (!out.empty()) {
        out.emplace_back();
      }
      current.emplace();
    } else if (const auto* reply = b.as<transcript::Block::Assistant>()) {
      if (!text::trim(reply->text).empty()) current = reply->text;
    }
  }
  if (current) out.push_back(std::move(*current));
  return out;
}

// Reports on the node's execution in the root chain only. Status, checkpoint and diff are those of
// the execution as it now stands, whichever round is asked for; the round selects the text and the
// listed events.
Result<Json> node_output(state::RuntimeState& shared, std::string_view run_id, std::string_view node_id,
                         std::optional<std::uint64_t> round_in) {
  using namespace node_views_impl;
  const std::optional<std::uint32_t> requested =
      round_in ? std::optional(static_cast<std::uint32_t>(*round_in)) : std::nullopt;
  std::uint32_t round = 0;
  std::optional<std::string> agent_id, checkpoint, worktree_id, base, mount;
  std::string status, last_text, workdir;
  stdfs::path run_dir;
  {
    // All that is needed is copied out inside this block, so the view is gone before files are
    // read, the registry is asked and git runs.
    const auto view = shared.flows.view();
    const auto held = view->run(run_id);
    if (!held) return fail(error::Error::msg(fmt::format("No run {}.", run_id)));
    const Run& run = *held;
    const auto e = std::ranges::find_if(
        run.executions, [&](const Execution& x) { return x.scope == "root" && x.node == node_id; });
    if (e == run.executions.end())
      return fail(error::Error::msg(fmt::format("Node {} has not executed in run {}.", node_id, run_id)));
    if (requested == 0u) return fail(error::Error::msg("round must be >= 1"));
    // The upper bound is checked only once the execution has counted a round. At a count of 0
    // there is nothing to compare with.
    if (requested && e->rounds > 0 && *requested > e->rounds) {
      return fail(error::Error::msg(
          fmt::format("Invalid round {}; node \"{}\" has {} round(s).", *requested, node_id, e->rounds)));
    }
    // Without a request the latest round is shown, and round 1 when none is counted yet. `round`
    // is therefore at least 1, which `round - 1` below relies on: it is unsigned and would wrap at
    // 0.
    round = requested.value_or(e->rounds == 0 ? 1 : e->rounds);
    agent_id = e->agent_id;
    status = name(e->status);
    checkpoint = e->checkpoint;
    last_text = e->last_text;
    worktree_id = e->worktree_id;
    base = e->base_sha;
    // In a run with several worktrees, the base recorded for this execution's worktree takes the
    // place of the general one, so the diff starts from a commit of the same repository as the
    // checkpoint.
    if (worktree_id) {
      if (const auto head = e->base_heads.find(*worktree_id); head != e->base_heads.end())
        base = head->second;
      const auto m = std::ranges::find(run.mounts, *worktree_id, &RunMount::worktree_id);
      if (m != run.mounts.end()) mount = m->path;
    }
    run_dir = view->run_dir(run_id).value_or(stdfs::path());
    workdir = run.workdir;
  }
  // Picks the folder git runs in: the mount of the execution's worktree first, then the path the
  // registry has for that worktree, and last the run's working folder, which also serves when the
  // registry no longer knows the worktree.
  stdfs::path folder = mount ? stdfs::path(*mount) : stdfs::path(workdir);
  if (!mount && worktree_id) {
    shared.registry.with([&](const registry::Registry& reg) {
      if (auto wt = reg.worktree(*worktree_id)) folder = (*wt)->path;
    });
  }

  Blocks blocks = lenient_history(run_dir, "root", node_id);
  if (auto live = live_blocks(shared, agent_id)) {
    // Live blocks take the place of the saved file and are not added to it; reading both could
    // count the same user blocks twice and shift the rounds.
    blocks.insert(blocks.end(), live->begin(), live->end());
  } else if (auto text = fs::read_file(run_dir / "transcripts" / transcript_name("root", node_id))) {
    if (auto saved = transcript::read_blocks(*text))
      blocks.insert(blocks.end(), saved->begin(), saved->end());
  }
  const auto texts = round_texts(blocks);
  std::string text;
  // The execution's last text stands in only when no round was asked for. A requested round
  // without a reply gives an empty text, since the last text may come from another round.
  if (round - 1 < texts.size() && !texts[round - 1].empty()) {
    text = texts[round - 1];
  } else if (!requested) {
    text = last_text;
  }

  const auto events = journal_events(run_dir);
  // The round's span runs from its own `node.started` up to, but not including, that of the next
  // round. If round 2 starts at 100 and round 3 at 180, an event at 99 or 180 is left out and one
  // at 179 is listed. A start that is not in the journal leaves that side open, so the latest
  // round has no upper limit. The sum is done in 64 bits so that it cannot wrap.
  std::optional<std::uint64_t> start, end;
  for (const auto& e : events) {
    if (e.topic != "node.started" || e.subject.node_id != node_id) continue;
    const auto r = round_of(e);
    if (r == round) start = e.ts;
    if (r == std::uint64_t{round} + 1) end = e.ts;
  }
  Json outputs = Json::array();
  for (const auto& e : events) {
    if (e.subject.node_id != node_id || hidden_from_outputs(e.topic)) continue;
    if ((start && e.ts < *start) || (end && e.ts >= *end)) continue;
    outputs.push_back(Json{{"event_id", e.id}, {"summary", e.summary}, {"topic", e.topic}});
  }
  const auto stat = checkpoint ? diff_stat(folder, *checkpoint, base) : std::nullopt;
  return Json{{"checkpoint", opt(checkpoint)},
              {"diff_stat", opt(stat)},
              {"node_id", node_id},
              {"outputs", std::move(outputs)},
              {"round", round},
              {"run_id", run_id},
              {"status", status},
              {"text", text}};
}

// Returns the blocks of one node in one chain, with `live` telling whether the end comes from a
// running agent or from the saved file. An absent or empty scope means root.
Result<Json> node_transcript(state::RuntimeState& shared, std::string_view run_id, std::string_view node_id,
                             std::optional<std::string> scope_in, std::optional<std::uint64_t> limit,
                             std::optional<std::uint64_t> detail_max) {
  using namespace node_views_impl;
  const std::string scope = scope_in && !scope_in->empty() ? *scope_in : std::string("root");
  std::optional<std::string> agent_id;
  stdfs::path run_dir;
  {
    const auto view = shared.flows.view();
    const auto held = view->run(run_id);
    if (!held) return fail(error::Error::msg(fmt::format("No run {}.", run_id)));
    const Run& run = *held;
    // Both names become parts of file paths: only a chain of this run and a node of its definition.
    if (!fs::is_plain_component(scope) ||
        (scope != "root" && std::ranges::find(run.scopes, scope, &Scope::id) == run.scopes.end()))
      return fail(error::Error::msg(fmt::format("This run has no chain {}.", scope)));
    if (!fs::is_plain_component(node_id) || run.def.node(node_id) == nullptr)
      return fail(error::Error::msg(fmt::format("Node {} is not in this agentflow.", node_id)));
    const auto e = std::ranges::find_if(
        run.executions, [&](const Execution& x) { return x.scope == scope && x.node == node_id; });
    // A node that has not run in this chain is no error at this point: the agent id stays null and
    // the files decide whether there is a transcript.
    if (e != run.executions.end()) agent_id = e->agent_id;
    run_dir = view->run_dir(run_id).value_or(stdfs::path());
  }
  auto history = strict_history(run_dir, scope, node_id);
  if (!history) return fail(history.error());
  Blocks blocks = std::move(*history);
  if (auto live = live_blocks(shared, agent_id)) {
    blocks.insert(blocks.end(), live->begin(), live->end());
    return Json{{"agent_id", opt(agent_id)},
                {"blocks", window(std::move(blocks), limit, detail_max)},
                {"live", true}};
  }
  auto text = fs::read_file(run_dir / "transcripts" / transcript_name(scope, node_id));
  if (text) {
    auto saved = transcript::read_blocks(*text);
    if (!saved) {
      // A saved file that does not read as blocks is passed on as its plain JSON value, or null
      // when it is not JSON. The limits and the earlier rounds do not apply to this answer.
      auto raw = json::parse(*text);
      return Json{
          {"agent_id", opt(agent_id)}, {"blocks", raw ? Json(raw->root()) : Json(nullptr)}, {"live", false}};
    }
    // An unreadable saved file is an error only when there are no earlier rounds either; otherwise
    // those are returned alone.
    blocks.insert(blocks.end(), saved->begin(), saved->end());
  } else if (blocks.empty()) {
    return fail(error::Error::msg("This node has no transcript."));
  }
  return Json{
      {"agent_id", opt(agent_id)}, {"blocks", window(std::move(blocks), limit, detail_max)}, {"live", false}};
}

// Describes a run from the place of one chain: the line of chains above it, their steps, its
// direct children, the task and the other runs of the folder. A given run id decides the run, and
// the folder then serves only to find the chain and to list the runs that used it.
Result<Json> run_context(state::RuntimeState& shared, std::optional<std::string> run_id,
                         std::optional<stdfs::path> folder) {
  using namespace node_views_impl;
  // The view is kept to the end of the function, because `used`, `run` and `execs` hold plain
  // pointers into the runs it owns.
  const auto view = shared.flows.view();
  std::vector<const Run*> used;
  if (folder) {
    for (const auto& [id, run] : view->runs) {
      if (used_folder(*run, *folder)) used.push_back(run.get());
    }
    std::ranges::stable_sort(used, [](const Run* a, const Run* b) { return a->created_ts > b->created_ts; });
  }
  const Run* run = nullptr;
  if (run_id) {
    const auto* found = view->runs.get(*run_id);
    if (found == nullptr) return fail(error::Error::msg(fmt::format("No run {}.", *run_id)));
    run = found->get();
  } else if (folder) {
    for (const auto& [id, held] : view->runs) {
      const Run& candidate = *held;
      if (!used_folder(candidate, *folder)) continue;
      // A live run beats one that has ended, and among equals the newer wins: a live run created
      // at 100 is chosen over an ended one created at 200.
      const bool better = run == nullptr || (candidate.live() && !run->live()) ||
                          (candidate.live() == run->live() && candidate.created_ts > run->created_ts);
      if (better) run = &candidate;
    }
    if (run == nullptr) return fail(error::Error::msg("This folder isn't an agentflow run's workdir."));
  } else {
    return fail(error::Error::msg("Not inside a Vesk worktree."));
  }

  // Root stands when no folder is given or the folder is not a chain's working folder, which can
  // happen when the run was named by id.
  std::string current = "root";
  if (folder) {
    const auto chain =
        std::ranges::find_if(run->scopes, [&](const Scope& s) { return git::same_path(s.workdir, *folder); });
    if (chain != run->scopes.end()) current = chain->id;
  }
  // From the current chain up its parents; a chain met twice is refused.
  std::vector<std::string> line{current};
  // The walk ends at a chain without a parent or one the run does not list. Without the check for
  // repeats, parents that form a circle would keep it going forever. Starting at c, with parent b
  // under root, it collects c, b, root, which is then reversed to run from the top down.
  for (;;) {
    const auto chain = std::ranges::find(run->scopes, line.back(), &Scope::id);
    if (chain == run->scopes.end() || !chain->parent) break;
    if (std::ranges::find(line, *chain->parent) != line.end())
      return fail(error::Error::msg(fmt::format("This run has no chain {}.", *chain->parent)));
    line.push_back(*chain->parent);
  }
  std::ranges::reverse(line);

  const Emitted emitted = emitted_events(view->run_dir(run->id).value_or(stdfs::path()), line);
  std::vector<const Execution*> execs;
  for (const auto& e : run->executions) {
    if (std::ranges::find(line, e.scope) != line.end()) execs.push_back(&e);
  }
  // Steps of all chains on the line are merged by start time. The stable sort leaves executions
  // with the same start in the run's own order.
  std::ranges::stable_sort(
      execs, [](const Execution* a, const Execution* b) { return a->started_ts < b->started_ts; });
  Json steps = Json::array();
  for (const Execution* e : execs) steps.push_back(step_of(*run, *e, emitted));

  // The four states are entered with 0 so that their keys appear even when no child has them. Only
  // direct children of the current chain count, not their descendants.
  std::map<std::string, std::uint64_t> counts{{"canceled", 0}, {"done", 0}, {"failed", 0}, {"running", 0}};
  std::uint64_t total = 0;
  for (const auto& s : run->scopes) {
    if (s.parent != current) continue;
    ++total;
    counts[std::string(run->scope_state(s.id))] += 1;
  }
  Json children{{"total", total}};
  for (const auto& [state, n] : counts) children[state] = n;

  Json task = nullptr;
  if (run->task_id) {
    // These values remain when the registry no longer has the task, so the id is still shown, with
    // a null stage and an empty title.
    task = Json{{"id", *run->task_id}, {"stage", nullptr}, {"title", ""}};
    shared.registry.with([&](const registry::Registry& reg) {
      if (auto t = reg.task(*run->task_id)) {
        task["stage"] = std::string((*t)->stage.name());
        task["title"] = tasks::title(**t);
      }
    });
  }
  Json runs = Json::array();
  for (const Run* r : used) {
    // `current` compares addresses, which works because both pointers lead to the same run object
    // held by the view. The list is empty when no folder was given.
    runs.push_back(Json{
        {"created_ts", r->created_ts}, {"current", r == run}, {"id", r->id}, {"status", name(r->status)}});
  }
  const auto chain = std::ranges::find(run->scopes, current, &Scope::id);
  Json replan = nullptr;
  if (run->replan) replan = run->replan->to_json();
  return Json{{"branch", chain != run->scopes.end() ? opt(chain->branch) : Json(nullptr)},
              {"chain", line},
              {"children", std::move(children)},
              {"created_ts", run->created_ts},
              {"ended_ts", run->ended_ts ? Json(*run->ended_ts) : Json(nullptr)},
              {"flow_id", run->flow_id},
              {"flow_name", run->def.name.empty() ? run->flow_id : run->def.name},
              {"paused", run->paused},
              {"replan", std::move(replan)},
              {"run_id", run->id},
              {"runs", std::move(runs)},
              {"scope", current},
              {"scope_label", scope_label_of(*run, current)},
              {"status", name(run->status)},
              {"steps", std::move(steps)},
              {"task", std::move(task)},
              {"workdir", run->scope_workdir(current)}};
}

}  // namespace talvo::flow

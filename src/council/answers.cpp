/*
 * Follows the agents of council runs and turns their last replies into results. Agent events enter
 * through ingest, which finds the member by agent id and hands endings to separate tasks. A
 * finished turn goes through on_idle, which checks the answer against the run's schema and may ask
 * once more. Each ending passes through claim, which lets one caller win, then settle_member,
 * which reaps the agent and collects its reply and diffs. The last member to settle completes the
 * run, and its report goes to the calling agent. Slow work is done on copies, outside the engine's
 * lock.
 */
#include "council/answers.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/supervisor/prompt_entry.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/sync/threads.h"
#include "base/system/fs.h"
#include "core/state/agent_tables.h"
#include "core/state/hooks.h"
#include "council/schema.h"
#include "council/views.h"
#include "store/councils/council_format.h"
#include "store/registry/registry_records.h"

namespace talvo::council {
namespace answers_impl {

namespace stdfs = std::filesystem;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string reminder_text(std::string_view council_name, std::string_view errors) {
  return fmt::format(
      "[from Vesk \u00b7 {} council] The caller asked for JSON matching the schema, and none valid has been "
      "submitted yet:\n{}\nSubmit it now with the `council` tool (`action=\"submit\"`, `data`=<the JSON>) or "
      "`\"$VESK_BIN\" council submit --json '<the JSON>'`, then give your final answer again.",
      council_name, errors);
}

// Null for params that are no object, a missing key or a value that is no string. The pointer
// leads into `params` and is good only as long as that value lives unchanged.
const std::string* param_text(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The trimmed title of a tool call in one update object; none for other updates.
std::optional<std::string> tool_title_in(const Json& update) {
  if (!update.is_object()) return std::nullopt;
  const std::string* kind = param_text(update, "sessionUpdate");
  if (kind == nullptr || (*kind != "tool_call" && *kind != "tool_call_update")) return std::nullopt;
  const std::string* title = param_text(update, "title");
  if (title == nullptr) return std::nullopt;
  const std::string_view t = text::trim(*title);
  // A title of blanks alone counts as none, so tool_title goes on to the next place.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The tool-call title an "agent.update" frame carries, looked for where session titles are: the
// params' "update", the update nested in it, then the params themselves.
std::optional<std::string> tool_title(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  if (const auto update = params.find("update"); update != params.end()) {
    if (auto found = tool_title_in(*update)) return found;
    if (update->is_object()) {
      if (const auto nested = update->find("update"); nested != update->end()) {
        if (auto found = tool_title_in(*nested)) return found;
      }
    }
  }
  return tool_title_in(params);
}

// Stops the member's agent for good and drops its record, keeping its transcript in the run's
// folder. The member's last reply, none without a live transcript.
std::optional<std::string> reap(state::RuntimeState& shared, std::string_view run_id, std::uint64_t index,
                                std::string_view agent_id) {
  agent::Dropped dropped;
  {
    // Both tables are locked together, so the agent leaves the registry and the supervisor in one
    // step.
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    dropped = agent::drop_agent(shared, *reg, *sup, agent_id);
    // The agent is stopped for good: its record goes whatever the save does, saved again by the tick.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  // The transcript is built and written with no lock held: a large one holds up nobody.
  agent::remove_files(shared, dropped);
  // No blocks means there was no live transcript: nothing is written, and settle_member records an
  // empty reply.
  if (!dropped.blocks) return std::nullopt;
  sync::check_unlocked("keeping a council member's transcript");
  const stdfs::path transcripts = shared.paths.root / "councils" / std::string(run_id) / "transcripts";
  Saved kept = fs::create_dir_all(transcripts);
  // The file is named by the zero-based index while the log counts from one: member 0 is kept as
  // "0.json" and logged as member 1. Mode 0600 lets only the owner read the conversation.
  if (kept)
    kept = fs::write_in_place(transcripts / fmt::format("{}.json", index),
                              transcript::to_text(*dropped.blocks), 0600);
  // The reply still reaches the run; a transcript that could not be kept is said so.
  if (!kept) {
    log::write_stderr(fmt::format("council: run {} member {}: could not keep the transcript: {}\n", run_id,
                                  index + 1, kept.error().fmt()));
  }
  return last_reply(*dropped.blocks);
}

// What on_idle decides under the engine's lock and carries out after letting it go.
enum class Verdict : std::uint8_t { done, invalid, remind };

}  // namespace answers_impl

// The task holds only a weak reference while it waits, so it does not keep the runtime state
// alive. Once it runs, the strong reference lasts until `fn` returns; if the state is already
// gone, `fn` is not called.
void spawn_council_task(state::RuntimeState& shared, std::string_view name,
                        std::move_only_function<void(state::RuntimeState&)> fn) {
  (void)sync::try_spawn(name, [weak = std::weak_ptr<state::RuntimeState>(shared.shared_from_this()),
                               fn = std::move(fn)]() mutable {
    if (const auto held = weak.lock()) fn(*held);
  });
}

// Endings are handed to tasks because finish and on_idle take further locks and may write files or
// compute diffs. The tasks capture copies of the tag, id and error, since the frame need not
// outlive this call.
void ingest(state::RuntimeState& shared, const protocol::Frame& frame) {
  using namespace answers_impl;
  const protocol::Event* event = frame.as_event();
  if (event == nullptr) return;
  const std::string* agent_id = param_text(event->params, "agent_id");
  if (agent_id == nullptr) return;
  std::optional<CouncilTag> tag;
  {
    auto engine = shared.councils.lock();
    const auto it = engine->members_by_agent.find(*agent_id);
    if (it != engine->members_by_agent.end()) tag = it->second;
  }
  // Agents that belong to no council member, or whose member has already been claimed, stop here.
  if (!tag) return;
  const std::string& method = event->method;
  if (method == "agent.turn_failed" || method == "agent.boot_failed") {
    const std::string* message = param_text(event->params, "message");
    std::string error = message != nullptr ? *message : std::string(kTurnDidNotFinish);
    spawn_council_task(shared, "council-end",
                       [tag = *tag, error = std::move(error)](state::RuntimeState& s) mutable {
                         finish(s, tag.run_id, tag.member, MemberState::failed, std::move(error));
                       });
  } else if (method == "agent.turn_done") {
    const std::string* stop = param_text(event->params, "stop_reason");
    // A canceled turn ends the member as stopped, and its partial reply is not checked against the
    // schema.
    if (stop != nullptr && *stop == "cancelled") {
      spawn_council_task(shared, "council-end", [tag = *tag](state::RuntimeState& s) {
        finish(s, tag.run_id, tag.member, MemberState::stopped, std::string("canceled"));
      });
    } else {
      spawn_council_task(shared, "council-idle", [tag = *tag, id = *agent_id](state::RuntimeState& s) {
        on_idle(s, tag.run_id, tag.member, id);
      });
    }
  } else if (method == "agent.update") {
    const auto title = tool_title(event->params);
    if (!title) return;
    bool changed = false;
    {
      auto engine = shared.councils.lock();
      // An unchanged title is ignored, so repeated updates of one tool call do not send the whole
      // run again.
      if (Member* m = engine->member(tag->run_id, tag->member); m != nullptr && m->action != title) {
        m->action = title;
        changed = true;
      }
    }
    // Sent after the block above closes, because emit_run takes the same engine lock.
    if (changed) emit_run(shared, tag->run_id);
  }
}

// Decides what a finished turn means for its member. It works in three steps: copy what is needed
// under locks, check the answer with none held, then look the member up again and record the
// verdict.
void on_idle(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index,
             const std::string& agent_id) {
  using namespace answers_impl;
  std::shared_ptr<const agent::Blocks> blocks;
  {
    auto sup = shared.supervisor.lock();
    if (const agent::AgentSlot* slot = sup->find(agent_id); slot != nullptr && slot->queue) {
      // Another turn is running or about to, so this reply is not the final one; the end of that
      // later turn brings the member here again.
      if (slot->queue->busy || !slot->queue->waiting.empty()) return;
    }
    // The transcripts' lock is taken inside the supervisor's, the order these two must keep. The
    // shared pointer keeps the blocks readable after both are released.
    blocks = shared.live_transcripts.with(
        [&](const agent::LiveTranscripts& live) { return agent::blocks_of(live, agent_id); });
  }
  // The reply may be the whole of a long turn: it is put together after the lock is let go.
  const std::string reply = blocks ? last_reply(*blocks) : std::string();
  // The schema is checked on a copy, outside the engine's lock: a hard schema takes a while.
  std::optional<Json> schema;
  {
    auto engine = shared.councils.lock();
    const Member* m = engine->member(run_id, index);
    if (m == nullptr || m->state != MemberState::running) return;
    // The schema stays none when the run has none or the member already holds data; either way the
    // checks are skipped and the verdict remains done.
    if (!m->data) schema = engine->runs.find(run_id)->second.schema;
  }
  std::optional<Json> value;
  std::vector<std::string> problems;
  // The size is tested before parsing, so an oversized answer costs neither a parse nor a
  // validation. A reply of exactly the limit is still read.
  if (schema && reply.size() > kMaxAnswerBytes) {
    problems.emplace_back("/: the answer is larger than 16 MiB");
  } else if (schema) {
    value = extract_json(reply);
    if (value) {
      problems = validate(*schema, *value);
    } else {
      problems.emplace_back("/: no JSON was submitted");
    }
  }
  Verdict verdict = Verdict::done;
  std::string council_name;
  std::string errors;
  {
    auto engine = shared.councils.lock();
    Member* m = engine->member(run_id, index);
    // The member may have ended while no lock was held, so its state is tested again.
    if (m == nullptr || m->state != MemberState::running) return;
    council_name = engine->runs.find(run_id)->second.council_name;
    // Data that arrived during the check wins: it is kept, and the problems found in the reply are
    // ignored.
    if (schema && !m->data) {
      if (problems.empty()) {
        m->data = std::move(value);
        m->data_error.reset();
      } else {
        errors = join_lines(problems);
        m->data_error = errors;
        // One reminder per member: the first bad answer gives remind and sets the flag, and a
        // second bad one finds it set and gives invalid.
        verdict = m->reminded ? Verdict::invalid : Verdict::remind;
        m->reminded = true;
      }
    }
    engine->save_kept(run_id);
  }
  // Runs with the engine's lock released, since finish takes it again.
  switch (verdict) {
    case Verdict::done: finish(shared, run_id, index, MemberState::done, std::nullopt); break;
    case Verdict::invalid:
      finish(shared, run_id, index, MemberState::invalid_output, std::string(kNoValidJson));
      break;
    case Verdict::remind:
      // When the reminder goes out, the member stays running and its next finished turn returns
      // here. When it cannot be sent, no further turn would come, so the member fails at once.
      if (auto sent = flow::send_text(shared, agent_id, reminder_text(council_name, errors)); !sent)
        finish(shared, run_id, index, MemberState::failed, sent.error().fmt());
      break;
  }
}

// The single step that ends a member. The caller holds the engine's lock, so when two endings
// race, such as a failure and a cancel, the first changes the state and the second gets false and
// must do nothing more.
bool claim(Engine& engine, std::string_view run_id, std::uint64_t index, MemberState state,
           std::optional<std::string> error) {
  Member* m = engine.member(run_id, index);
  if (m == nullptr || !is_live(m->state)) return false;
  m->state = state;
  m->ended_ts = registry::now_ms();
  m->error = std::move(error);
  m->action.reset();
  // From here on ingest finds no tag for this agent, so its late events are dropped.
  if (m->agent_id) engine.members_by_agent.erase(*m->agent_id);
  engine.save_kept(run_id);
  return true;
}

// Only the caller whose claim succeeded goes on, so a member is announced and settled once. The
// new state is sent before settling, which can take long.
void finish(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index, MemberState state,
            std::optional<std::string> error) {
  const bool ended =
      shared.councils.with([&](Engine& e) { return claim(e, run_id, index, state, std::move(error)); });
  if (!ended) return;
  emit_run(shared, run_id);
  settle_member(shared, run_id, index);
}

// Gathers what an ended member leaves behind. Ids and trees are copied out first, the slow work is
// done on the copies, and the results are stored under a second lock.
void settle_member(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index) {
  using namespace answers_impl;
  std::optional<std::string> agent_id;
  std::vector<Tree> trees;
  {
    auto engine = shared.councils.lock();
    const Member* m = engine->member(run_id, index);
    if (m == nullptr || m->settled) return;
    agent_id = m->agent_id;
    trees = m->trees;
  }
  std::optional<std::string> reply;
  // With an agent the reply is always set, if only to an empty text; without one it stays none and
  // the member's own reply is left as it is.
  if (agent_id) reply = reap(shared, run_id, index, *agent_id).value_or("");
  std::vector<git::FileStat> files;
  bool diffed = false;
  // A failed diff is logged and leaves the stored files untouched. The member still settles, as
  // the run could not complete otherwise.
  if (auto fault = sync::contain([&] { files = diff(trees); })) {
    log::write_stderr(
        fmt::format("council: diff of run {} member {} failed: {}\n", run_id, index + 1, *fault));
  } else {
    diffed = true;
  }
  std::optional<std::pair<std::string, std::string>> report;
  {
    auto engine = shared.councils.lock();
    Member* m = engine->member(run_id, index);
    if (m == nullptr) return;
    if (agent_id) engine->members_by_agent.erase(*agent_id);
    if (reply) m->reply = std::move(*reply);
    if (diffed) {
      m->files = std::move(files);
      // The list may have changed since it was copied, so the index is bounded by both lengths.
      for (std::size_t i = 0; i < trees.size() && i < m->trees.size(); ++i) m->trees[i].end = trees[i].end;
    }
    // Must come before complete, which counts this member as open until the flag is set.
    m->settled = true;
    m->action.reset();
    // Done under the same lock as the flag, so of several members settling at once only the last
    // sees them all settled, and one report is made.
    report = complete(*engine, run_id);
    engine->save_kept(run_id);
  }
  emit_run(shared, run_id);
  if (!report) return;
  spawn_council_task(shared, "council-report", [report = std::move(*report)](state::RuntimeState& s) {
    if (auto sent = hooks::deliver(s, report.first, report.second); !sent) {
      log::write_stderr(
          fmt::format("[council] report dropped: -> {}: {}\n", report.first, sent.error().fmt()));
    }
  });
}

// Closes the run once every member has settled, and returns the caller's id with the report text.
// None can mean that the run is unknown, still open or already closed, but also that it has just
// closed and has no caller to tell. The caller holds the engine's lock and saves the run.
std::optional<std::pair<std::string, std::string>> complete(Engine& engine, std::string_view run_id) {
  const auto it = engine.runs.find(run_id);
  if (it == engine.runs.end()) return std::nullopt;
  RunState& run = it->second;
  if (run.status != RunStatus::running) return std::nullopt;
  std::size_t done = 0;
  for (const Member& m : run.members) {
    if (!m.settled) return std::nullopt;
    if (m.state == MemberState::done) ++done;
  }
  // With three members, three done gives done, none gives failed, and one or two give partial. A
  // run without members counts as done, because the first test compares 0 with 0.
  run.status = done == run.members.size() ? RunStatus::done
               : done == 0                ? RunStatus::failed
                                          : RunStatus::partial;
  run.ended_ts = registry::now_ms();
  if (!run.caller_agent_id) return std::nullopt;
  // The view is taken after status and end time are set, so the report shows the final state.
  const Json v = view(run);
  std::string report = fmt::format("[from Vesk \u00b7 {} council] {}", run.council_name, status_line(v));
  for (const Json& m : v["members"]) report += "\n" + member_line(m, run.reason);
  report += fmt::format(
      "\nFull results: \"$VESK_BIN\" council result {} (or the `council` tool, action=\"result\").",
      run.run_id);
  return std::pair{*run.caller_agent_id, std::move(report)};
}

// Takes the engine's lock itself, so it must not be called with that lock held. The view is built
// under it and sent after its release; an unknown run sends nothing.
void emit_run(state::RuntimeState& shared, std::string_view run_id) {
  std::optional<Json> v;
  {
    auto engine = shared.councils.lock();
    const auto it = engine->runs.find(run_id);
    if (it != engine->runs.end()) v = view(it->second);
  }
  if (v) shared.send_event("council.run", Json{{"run", std::move(*v)}});
}

std::optional<NodeResult> node_result(const RunState& run) {
  if (run.status == RunStatus::running) return std::nullopt;
  // Every member's reply goes into the text: a large one holds up no request.
  sync::check_unlocked("building a council's result");
  // Must be called with no lock held, so a run from the engine's table has to be copied out first.
  return NodeResult{format_result(result_view(run)), run.status, run.reason};
}

// Finds JSON in a free-form reply. The trimmed whole is tried first, and any JSON value counts
// there, so a bare 42 is returned and left to the schema to judge. Otherwise the text is cut at
// each ``` and the pieces are tried from the last to the first, so a final answer wins over
// earlier drafts.
std::optional<Json> extract_json(std::string_view reply) {
  const std::string_view whole = text::trim(reply);
  if (auto doc = json::parse(whole)) return Json(doc->root());
  std::vector<std::string_view> pieces;
  std::string_view rest = whole;
  for (;;) {
    const auto at = rest.find("```");
    // Without a further fence `at` is npos, and substr takes all that is left as the last piece.
    pieces.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 3);
  }
  // Fences are not paired, so text between blocks is tried too. For "Here: ```json {"a":1}```
  // Done" the pieces are "Here: ", "json {"a":1}" and " Done"; the last fails to parse, and the
  // middle one gives the object.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = *it;
    // Drops the fence's language tag in upper or lower case; the length test keeps substr to
    // pieces that can hold it.
    if (piece.size() >= 4 && text::ascii_lower(piece.substr(0, 4)) == "json") piece.remove_prefix(4);
    piece = text::trim(piece);
    if (piece.empty()) continue;
    if (auto doc = json::parse(piece)) return Json(doc->root());
  }
  return std::nullopt;
}

// Searches from the end and skips blocks of other kinds, such as those after the last assistant
// text. Without an assistant block the result is an empty string, which on_idle treats like a
// reply without JSON.
std::string last_reply(std::span<const transcript::Block> blocks) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (const auto* a = it->as<transcript::Block::Assistant>()) return a->text;
  }
  return {};
}

}  // namespace talvo::council

/*
 * Takes one prompt request from raw parameters to the target agent's queue. send_agent reads the
 * parameters, checks the agent and its folder, restarts a promoted chat if needed, publishes a
 * message event for a named sender, and builds the prompt before taking the registry and
 * supervisor locks together. Under those locks enter_waking queues the prompt or sends it out, and
 * keep_status_when_queued settles which status the record keeps. If the agent was marked waking,
 * wake_entered must follow once the locks are released, even when the entry failed.
 */
#include "runtime/agent/agent_send.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/supervisor/boot.h"
#include "agents/supervisor/prompt_entry.h"
#include "agents/supervisor/supervise.h"
#include "base/common/text.h"
#include "flow/nodes/settle.h"
#include "flow/views/run_requests.h"
#include "runtime/agent/agent_lifecycle.h"
#include "runtime/agent/prompt_notes.h"
#include "runtime/file_refs.h"
#include "runtime/runtime.h"
#include "tasks/records/task_hub.h"
#include "wire/bus_event.h"
#include "workspace/attach.h"
#include "workspace/files.h"

namespace talvo::runtime {

namespace {

namespace stdfs = std::filesystem;

// Its metadata can be read.
bool send_folder_exists(const stdfs::path& p) {
  std::error_code ec;
  const auto st = stdfs::status(p, ec);
  // Any error counts as absence: a folder whose status is refused for lack of permission gives
  // false, as does a dangling link, and checked_agent then marks its worktree lost.
  return !ec && stdfs::exists(st);
}

struct SendParams {
  std::string agent_id;
  std::string text;
  std::optional<std::string> from_agent;
  std::optional<std::string> from;
  std::vector<files::FileRef> files;
  std::vector<std::string> attachment_paths;
  std::vector<attach::ImageAttach> images;
  std::optional<std::string> task_id;
  bool retry = false;
  bool notify = false;
};

// Only a bad agent_id fails here. Entries of the wrong shape in files or attachment_paths are
// dropped silently, so a request whose text is blank and whose only file reference doesn't parse
// reaches send_agent with no content and is refused there as an empty prompt.
Result<SendParams> read_send_params(const Params& params) {
  SendParams p;
  auto id = params.text("agent_id");
  if (!id) return fail(id.error());
  p.agent_id = std::move(*id);
  p.text = params.any_text("text").value_or("");
  p.from_agent = params.opt_text("from_agent");
  // The sending agent wins over an outside name: from is read only without from_agent, so the two
  // are never both set.
  if (!p.from_agent) p.from = params.trimmed("from");
  if (const Json* files = params.member("files"); files != nullptr && files->is_array()) {
    for (const auto& item : *files) {
      if (auto ref = parse_file_ref(item)) p.files.push_back(std::move(*ref));
    }
  }
  if (const Json* paths = params.member("attachment_paths"); paths != nullptr && paths->is_array()) {
    for (const auto& item : *paths) {
      if (item.is_string()) p.attachment_paths.push_back(item.get<std::string>());
    }
  }
  p.images = attach::images_param(params.value());
  p.task_id = params.opt_text("task_id");
  p.retry = params.flag("retry");
  p.notify = params.flag("notify");
  return p;
}

// A promoted chat restarts on its saved session in its new worktree; the restart's reply is not
// needed, only its refusal.
Result<void> restart_promoted(Runtime& rt, std::string_view agent_id) {
  auto reopened = reopen_agent(rt, agent_id, false);
  if (!reopened) return fail(std::move(reopened.error()));
  return {};
}

// The run and node of an agentflow agent, with the task and projects its run works for.
bus::EventSubject flow_run_subject(state::RuntimeState& shared, const protocol::FlowTag& tag) {
  flow::RunSubject of_run = flow::run_subject(shared, tag.run_id);
  bus::EventSubject subject;
  subject.task_id = std::move(of_run.task_id);
  subject.project_ids = std::move(of_run.project_ids);
  subject.run_id = tag.run_id;
  subject.node_id = tag.node_id;
  return subject;
}

}  // namespace

Result<Entered> enter_waking(state::RuntimeState& shared, agent::Supervisor& sup, std::string_view agent_id,
                             queue::QueuedPrompt prompt, std::optional<std::uint64_t>& wake,
                             agent::SaveAfterLocks& save) {
  // Marking comes before the entry, so the prompt joins a queue already held for the wake. The
  // number is written to the caller's variable before anything can fail, which lets the caller
  // resume the agent on the error paths too.
  wake = agent::mark_waking(sup, agent_id);
  auto effect = agent::enter_prompt(sup, agent_id, std::move(prompt));
  if (!effect) return fail(effect.error());
  Entered out;
  out.queue_len = sup.queue_len(agent_id);
  // No effect to carry out means the prompt only joined the queue. The supervisor lock is still
  // held, so the newest id is this prompt's: with 4 and 5 waiting, it enters as 6 and queued_id
  // becomes 6.
  if (std::holds_alternative<queue::Nothing>(*effect)) {
    if (const auto ids = sup.queued_ids(agent_id); !ids.empty()) out.queued_id = ids.back();
  }
  auto applied = agent::apply_effect(shared, sup, agent_id, std::move(*effect), save);
  if (!applied) return fail(applied.error());
  out.status = *applied;
  return out;
}

void keep_status_when_queued(registry::AgentRec& rec, Entered& entered) {
  if (entered.queued_id) {
    entered.status = rec.status;
  } else {
    rec.status = entered.status;
  }
}

Result<void> wake_entered(state::RuntimeState& shared, std::string_view agent_id, std::uint64_t seq,
                          Entered& entered) {
  auto resumed = agent::resume_started_seq(shared, agent_id, seq);
  if (!resumed) {
    // The request fails: its prompt must not go out with the next wake.
    if (entered.queued_id) (void)shared.supervisor.lock()->queue_of(agent_id).take(*entered.queued_id);
    return resumed;
  }
  // The registry is locked only after the resume has returned, and the status is read afresh
  // because the one taken at entry predates the wake. If the record is gone by now, the entry's
  // status stays.
  auto reg = shared.registry.lock();
  if (auto rec = reg->agent(agent_id)) entered.status = (*rec)->status;
  return {};
}

Result<std::pair<registry::AgentRec, registry::WorktreeRec>> checked_agent(state::RuntimeState& shared,
                                                                           std::string_view agent_id) {
  auto reg = shared.registry.lock();
  auto rec = reg->agent(agent_id);
  if (!rec) return fail(error::Error::unknown_agent());
  if ((*rec)->status == protocol::AgentStatus::lost) return fail(error::Error::lost());
  auto wt = reg->worktree((*rec)->worktree_id);
  if (!wt) return fail(wt.error());
  if ((*wt)->lost || !send_folder_exists((*wt)->path)) {
    (void)reg->mark_lost((*rec)->worktree_id);
    return fail(error::Error::lost());
  }
  // Both records are copied because the pointers belong to the registry and may be used only under
  // its lock, which ends here.
  return std::pair{**rec, **wt};
}

Result<Reply> send_agent(Runtime& rt, const Params& params) {
  state::RuntimeState& shared = rt.shared();
  auto p = read_send_params(params);
  if (!p) return fail(p.error());
  const std::string& id = p->agent_id;

  auto checked = checked_agent(shared, id);
  if (!checked) return fail(checked.error());
  const auto& [rec, wt] = *checked;

  // Blank text is enough when something else gives the prompt a purpose: a file, an image, an
  // attachment path, a retry or a named sender.
  const bool has_content = !text::trim(p->text).empty() || !p->files.empty() || !p->images.empty() ||
                           p->retry || !p->attachment_paths.empty() || p->from_agent || p->from;
  if (!has_content) return fail(error::Error::empty_prompt());

  // The supervisor lock lasts only for this statement, so the restart below runs without it.
  const bool promote = agent::take_promote_restart(*shared.supervisor.lock(), id, rec);
  if (promote) {
    if (auto restarted = restart_promoted(rt, id); !restarted) return fail(restarted.error());
  }

  // Only another agent can wait for the outcome. An outside sender has no agent id to record, and
  // an agent prompting itself is left out.
  const bool waiter = p->notify && p->from_agent && *p->from_agent != id;

  // The prefix goes into the prompt alone; the event carries the bare text. For the text "done",
  // the agent reads the sender's prefix and then "done", while the event's data holds just "done".
  // A prompt with neither sender gets no prefix and no event.
  std::string effective = p->text;
  std::optional<bus::Draft> draft;
  if (p->from_agent) {
    effective = source_prefix(shared, *p->from_agent) + " " + p->text;
    const std::optional<protocol::FlowTag> tag = flow::flow_tag_of(shared, *p->from_agent);
    draft.emplace();
    if (tag) {
      draft->source = bus::EventSource::flow(*p->from_agent, tag->flow_id);
      draft->subject = flow_run_subject(shared, *tag);
    } else {
      draft->source = bus::EventSource::cli(*p->from_agent);
    }
  } else if (p->from) {
    effective = fmt::format("[from Vesk \u00b7 {}] {}", *p->from, p->text);
    draft.emplace();
    draft->source = bus::EventSource::user();
  }
  if (draft) {
    draft->topic = "message";
    draft->summary = bus::BusEvent::summarize(p->text);
    draft->data = Json{{"to", id}, {"text", p->text}};
    (void)shared.publish_offered(std::move(*draft));
  }

  const auto noted = add_prompt_notes(shared, NoteInput{effective, p->from_agent, p->from, waiter, rec, wt});

  // The attachments are resolved, the pasted images stored and the referenced files read before
  // the registry and supervisor locks are taken: nothing that waits for the disk holds them up.
  const auto hub = task_hub::hub_attach_ctx(*shared.registry.lock(), rec.worktree_id, p->task_id);
  // The worktree comes first and repeats are skipped: worktree /a with extra roots /b, /a, /b
  // gives /a, /b.
  std::vector<stdfs::path> roots{wt.path};
  for (const auto& extra : hub.extra_roots) {
    if (std::ranges::find(roots, extra) == roots.end()) roots.push_back(extra);
  }
  auto attachments = attach::resolve_disk_attachments_with_hub(wt.path, roots, hub.ctx, p->attachment_paths);
  auto pasted =
      attach::cache_agent_clipboard_images(shared.paths, id, p->images, shared.config.max_file_bytes);
  if (!pasted) return fail(pasted.error());
  for (auto& a : *pasted) attachments.push_back(std::move(a));
  const bool embedded = shared.supervisor.with(
      [&](const agent::Supervisor& sup) { return agent::takes_embedded_context(sup, id); });
  auto prompt = agent::build_prompt(shared.config, wt.path, roots, hub.ctx, noted.text, p->files, p->images,
                                    std::move(attachments), p->retry, embedded);
  if (!prompt) return fail(prompt.error());

  Entered entered;
  std::optional<std::uint64_t> wake;
  // The lambda's scope ends the locks before wake_entered runs, which locks the registry itself.
  auto done = [&]() -> Result<void> {
    // Declared before the locks, so it is destroyed after them; moving it below them would run its
    // save while they are still held.
    agent::SaveAfterLocks save;
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    auto into_queue = enter_waking(shared, *sup, id, std::move(*prompt), wake, save);
    if (!into_queue) return fail(into_queue.error());
    entered = *into_queue;
    // Reached only once the prompt is entered, so a failed entry leaves the lead in place for the
    // next prompt.
    if (noted.promoted_note) forget_promoted_lead(shared, id);
    // The record is looked up again, since rec is a copy taken earlier and changing it wouldn't
    // reach the registry.
    if (auto target = reg->agent_mut(id)) {
      keep_status_when_queued(**target, entered);
      (*target)->touch();
      if (waiter && std::ranges::find((*target)->notify, *p->from_agent) == (*target)->notify.end()) {
        (*target)->notify.push_back(*p->from_agent);
      }
    }
    // The prompt is in the agent's queue or on its way already, which no failed save can take
    // back: the record of it is kept whatever the save does.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
    return {};
  }();
  // The wake comes before the check of done, because an agent marked waking must be resumed even
  // if its prompt wasn't entered. When both fail, the wake's error is the one returned.
  if (wake) {
    if (auto woken = wake_entered(shared, id, *wake, entered); !woken) return fail(woken.error());
  }
  if (!done) return fail(done.error());
  rt.emit_registry();

  // After a wake the status is the resumed agent's, while queued and queue_len still describe the
  // moment of entry.
  const auto status = entered.status;
  const bool queued = entered.queued_id.has_value();
  const std::size_t queue_len = entered.queue_len;
  Json body{{"status", std::string(protocol::name(status))}, {"queued", queued}, {"queue_len", queue_len}};
  return Reply(std::move(body), rt.snapshot_mode(SnapshotMode::fast), SnapshotKind::complete);
}

}  // namespace talvo::runtime

// Prompts on their way to an agent: building a prompt's content and entering it into the agent's
// queue, carrying out what the queue decided (a prompt line or a cancel to the holder), painting a
// sent prompt into the live transcript, and posting desktop notifications about agents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/supervisor/to_holder.h"
#include "base/common/error.h"
#include "core/agents/queue.h"
#include "core/agents/supervisor.h"
#include "core/state/events.h"
#include "core/state/notifier.h"
#include "core/state/runtime_state.h"
#include "store/registry/status.h"
#include "store/root/paths.h"
#include "workspace/attach.h"
#include "workspace/files.h"

namespace talvo::agent {

// Builds a prompt: its ACP content (the full text, hints included; the attachment limit of the
// runtime configuration; files embedded or, without `embedded_context`, linked) and the prompt as
// the queue keeps it (its text without hints). Reads the referenced files and the folders, so it
// runs before the registry and supervisor locks are taken. Fails with the content builder's errors.
Result<queue::QueuedPrompt> build_prompt(const paths::RuntimeConfig& config, const std::filesystem::path& cwd,
                                         std::span<const std::filesystem::path> extra_roots,
                                         const std::optional<attach::HubCtx>& hub, std::string_view text,
                                         std::span<const files::FileRef> refs,
                                         std::span<const attach::ImageAttach> images,
                                         std::vector<transcript::UserAttachment> attachments, bool retry,
                                         bool embedded_context);
// Whether the agent accepts embedded resources in prompts: what its greeting said, true when it
// said nothing (or the agent was never attached). The caller holds the supervisor lock.
bool takes_embedded_context(const Supervisor& sup, std::string_view agent_id);
// Enters a built prompt into the agent's queue, storing it as the agent's last prompt once the
// queue took it. The caller holds the supervisor lock and acts on the result. Fails with
// empty_prompt (nothing stored).
Result<queue::Effect> enter_prompt(Supervisor& sup, std::string_view agent_id, queue::QueuedPrompt prompt);

// Carries out a queue effect: a prompt line (then painted and announced unless a retry) or a
// cancel to the holder; the agent's status afterwards (running or idle). Fails with
// send_to_holder's error. The caller holds the supervisor lock; a painted prompt's save goes into
// `save` (see paint_sent).
Result<protocol::AgentStatus> apply_effect(state::RuntimeState& shared, Supervisor& sup,
                                           std::string_view agent_id, queue::Effect effect,
                                           SaveAfterLocks& save);

// Adds a sent prompt to the agent's live transcript as a user message and sends
// "agent.prompt_sent". What the user wrote is never left to the next save point: the transcript
// cache save of the list as it now stands goes into `save` (replacing what it held), to be written
// once the caller's locks are released. Takes the live-transcripts lock; the caller holds the
// supervisor lock.
void paint_sent(state::RuntimeState& shared, const Supervisor& sup, std::string_view agent_id,
                const queue::QueuedPrompt& prompt, SaveAfterLocks& save);

enum class NotifyKind : std::uint8_t { need, done, error };
// Posts a desktop notification about the agent and sends "notify.posted", unless the kind's
// switch is off or the agent is the one in focus. A null notifier posts nothing but still
// announces.
void emit_notify(notify::Notifier* notifier, const std::optional<std::string>& focused,
                 std::string_view agent_id, std::string_view title, NotifyKind kind, bool needs_on,
                 bool done_on, state::EventSink& events);

}  // namespace talvo::agent

// ---- agentflow and council prompts

namespace talvo::flow {

// Enters the text as a plain prompt of the agent (no attachments, its worktree folder as the
// working folder) the way a client's send does, and carries out the queue's decision: sent to the
// holder at once and painted when no turn runs, else queued. Does not wake a sleeping agent.
// Fails with "unknown agent", the worktree lookup's error, or the queue's or holder's error.
// Takes the registry and supervisor locks; the caller holds neither.
Result<void> send_text(state::RuntimeState& shared, std::string_view agent_id, std::string_view text);

}  // namespace talvo::flow

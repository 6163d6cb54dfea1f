/*
 * Takes an agent from its record to a ready, attached holder, either by a boot on a thread of its
 * own or by a resume on the caller's thread. Both copy what they need out of the registry under
 * its lock, start the holder and wait for it with no lock held, then take both locks and attach. A
 * start carries a boot sequence number, compared again once both locks are held, so a start that
 * was overtaken leaves the agent to the newer one. A finishing step then clears the starting mark,
 * unless the number has changed by that time.
 */
#include "agents/supervisor/boot.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <variant>

#include "agents/backends/backend.h"
#include "agents/backends/grok.h"
#include "agents/supervisor/agent_env.h"
#include "agents/supervisor/attach_holder.h"
#include "agents/supervisor/prompt_entry.h"
#include "agents/transcript/transcript_grok.h"
#include "base/sync/locks.h"
#include "base/sync/task_group.h"
#include "base/system/fs.h"

namespace talvo::agent {

namespace stdfs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Small pieces

sync::Mutex<sync::Unordered<"boot timeouts">> g_timeouts_mu;
// Guarded by `g_timeouts_mu`; read it through `timeouts()`, which hands out a copy, so a wait
// already running keeps the limit it began with.
ReadyTimeouts g_timeouts;

ReadyTimeouts timeouts() {
  std::lock_guard lock(g_timeouts_mu);
  return g_timeouts;
}

// Boots run here; the runtime's exit stops the group, which makes a waiting boot stop its holder.
sync::TaskGroup& boot_threads() {
  // Built on first use and shared by all boots; C++ makes this initialization safe when two
  // threads get here at once.
  static sync::TaskGroup group("boot");
  return group;
}

// Resolves links and relative parts. The error-code overload reports a missing or unreadable path
// through `ec` instead of throwing, and the path then comes back as it was given.
stdfs::path canonical_or_same(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

// What a start needs of the agent's record, copied out under the registry lock.
struct StartPlan {
  backend::SpecRef spec;
  stdfs::path worktree;  // canonical when possible
  stdfs::path start;     // canonical when possible
  std::optional<std::string> session_id;
  std::optional<protocol::FlowTag> flow;
  bool auto_allow = false;
  bool force_off = false;
  bool skip_permissions = false;
  std::optional<Json> config;
  bool council = false;
};

// Copies only the fields that come straight from the record; `spec`, `worktree` and `start` need
// lookups that can fail, so the callers fill those in themselves. The caller holds the registry
// lock.
void copy_record(StartPlan& plan, const registry::AgentRec& rec) {
  plan.session_id = rec.grok_session_id;
  plan.flow = rec.flow;
  plan.auto_allow = rec.auto_allow;
  plan.force_off = rec.force_off;
  plan.skip_permissions = rec.skip_permissions;
  plan.config = rec.config;
  plan.council = rec.council.has_value();
}

// A holder started for the plan, with the catalog stamp it drew.
struct Started {
  holder::Handle handle;
  std::future<holder::Ready> ready;
  std::uint64_t stamp = 0;
};

// Builds the command and the environment and starts the holder; no lock may be held.
Result<Started> start_holder(state::RuntimeState& shared, std::string_view agent_id, const StartPlan& plan) {
  const auto& spec = *plan.spec;
  auto command = backend_command(spec, shared.config, shared.paths, plan.start, plan.skip_permissions,
                                 plan.flow.has_value());
  if (!command) return fail(command.error());
  // `fetch_add` gives the value before the increment, so starts running side by side draw
  // different stamps: with the counter at 7, this start gets 7 and the next one 8. It is drawn
  // before the holder exists and later handed to `attach_holder`.
  const std::uint64_t stamp = shared.stamp_counter.fetch_add(1);
  bool acp_v2 = false;
  if (spec.supports_v2 && !spec.speaks_pi)
    acp_v2 = shared.settings.with([](const auto& s) { return s.acp_v2; });

  acp::EnvPairs runtime_env =
      vesk_env(shared.paths, agent_id, plan.worktree, plan.flow, plan.auto_allow, plan.force_off);
  // `unattended_env` depends on whether the record carries a council; its pairs are appended after
  // the agent's own ones, and the whole list goes to `child_env` together with the backend's
  // environment.
  for (auto& pair : unattended_env(plan.council)) runtime_env.push_back(std::move(pair));
  acp::EnvPairs env = child_env(spec.env(shared.config), runtime_env);

  holder::HoldArgs args;
  args.agent_id = std::string(agent_id);
  args.cwd = plan.start;
  args.program = std::move(command->program);
  args.args = std::move(command->args);
  args.env = std::move(env);
  args.backend = spec.id;
  args.session_id = plan.session_id;
  args.pi = spec.speaks_pi;
  // The holder is asked to replay only when the backend's history is not read from disk.
  // `read_disk_history` tests the same trait the other way round, so a session's past comes from
  // one source or the other.
  args.replay_history = !spec.history_from_disk;
  args.acp_v2 = acp_v2;
  auto [handle, ready] = holder::start(std::move(args));
  return Started{std::move(handle), std::move(ready), stamp};
}

// Waits for the ready signal until the deadline, or until `stop` is requested: then the holder is
// told to stop and the wait goes on for the signal it then drops.
Result<void> wait_ready_until(std::chrono::seconds timeout, const holder::Handle& handle,
                              std::future<holder::Ready>& ready, std::stop_token stop) {
  // The deadline stays at the clock's maximum, meaning no limit, for a negative timeout and for
  // one so large that adding it to `now` would overflow. A timeout of 30 s gives `now` + 30 s.
  const auto now = sync::Clock::now();
  sync::Deadline deadline = sync::Deadline::max();
  if (timeout.count() >= 0 &&
      timeout < std::chrono::duration_cast<std::chrono::seconds>(sync::Deadline::max() - now)) {
    deadline = now + timeout;
  }
  bool told_to_stop = false;
  for (;;) {
    // A future cannot be woken by a stop token, so the wait is cut into slices of 100 ms and the
    // token is looked at between them. Without a possible stop there is nothing to look at, and
    // one wait runs to the deadline.
    auto slice = sync::Clock::now() + std::chrono::milliseconds(100);
    if (!stop.stop_possible()) slice = deadline;
    // The smaller of the two keeps the last slice from running past the deadline: with 30 ms left,
    // it waits 30 ms and not 100. Readiness is tested before the clock, so a signal that arrives
    // just in time still counts.
    const auto state = ready.wait_until(std::min(slice, deadline));
    if (state == std::future_status::ready) break;
    if (sync::Clock::now() >= deadline) {
      handle.kill();
      return fail(error::Error::holder("agent didn't come up in time"));
    }
    // The flag makes the stop request kill the holder once, not in every slice. The deadline still
    // bounds the rest of the wait.
    if (!told_to_stop && stop.stop_requested()) {
      told_to_stop = true;
      handle.kill();
    }
  }
  try {
    // A holder that ended early answers in one of two ways: with a text in the variant, which goes
    // into the message, or by dropping its promise, which makes `get` throw `future_error`. `get`
    // uses the future up, so it cannot be waited on a second time.
    auto value = ready.get();
    if (const auto* text = std::get_if<std::string>(&value)) {
      return fail(error::Error::holder(fmt::format("agent exited during startup: {}", *text)));
    }
    return {};
  } catch (const std::future_error&) {
    return fail(error::Error::holder("agent exited during startup"));
  }
}

// ---------------------------------------------------------------------------------------------
// Boot

enum class BootOutcome { booted, gone, superseded };

// `gone` (the record was removed) and `superseded` (the sequence number moved on) are returned as
// outcomes and not as errors, so `finish_boot` reports no failure for them. `expect`, when given,
// is the session the holder must turn out to be on.
Result<BootOutcome> boot_inner(state::RuntimeState& shared, std::string_view agent_id,
                               const std::optional<std::string>& expect, std::uint64_t seq,
                               std::stop_token stop) {
  StartPlan plan;
  {
    auto reg = shared.registry.lock();
    auto rec = reg->agent(agent_id);
    if (!rec) return BootOutcome::gone;
    auto spec = backend::get((*rec)->backend);
    if (!spec) return fail(spec.error());
    auto wt = reg->worktree((*rec)->worktree_id);
    if (!wt) return fail(wt.error());
    if ((*wt)->lost || !fs::exists((*wt)->path)) return fail(error::Error::lost());
    plan.spec = std::move(*spec);
    plan.worktree = canonical_or_same((*wt)->path);
    plan.start = canonical_or_same(spawn_dir(**rec, plan.worktree));
    copy_record(plan, **rec);
  }

  // A holder that is already alive is only attached to: `ours` and `stamp` stay empty, which keeps
  // this boot from killing a holder it did not start and tells `attach_holder` that it was running
  // before.
  const bool alive =
      shared.supervisor.with([&](const Supervisor& sup) { return sup.holder_alive(agent_id); });
  std::optional<holder::Handle> ours;
  std::optional<std::uint64_t> stamp;
  if (!alive) {
    auto started = start_holder(shared, agent_id, plan);
    if (!started) return fail(started.error());
    {
      auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
      // The agent may have been removed or started anew while no lock was held. The slot does not
      // know the new holder yet, so nothing but this boot could stop it on these two early
      // returns.
      if (!reg->agent(agent_id)) {
        started->handle.kill();
        return BootOutcome::gone;
      }
      if (sup->boot_seq_of(agent_id) != seq) {
        started->handle.kill();
        return BootOutcome::superseded;
      }
      // The slot gets its link before the wait, so the holder is on record with the supervisor
      // while it is still coming up.
      sup->slot(agent_id).handle = started->handle.link();
      park_inherited(shared, *sup, agent_id, plan.config, plan.spec->id);
    }
    // A start that has a session to load gets the longer limit: 60 s against 30 s with the default
    // values.
    const auto limit = plan.session_id ? timeouts().boot_with_session : timeouts().boot;
    if (auto up = wait_ready_until(limit, started->handle, started->ready, stop); !up)
      return fail(up.error());
    ours = started->handle;
    stamp = started->stamp;
  }

  // The files the attach may take from are read before the locks are taken.
  auto cached = read_cache_for_attach(shared, agent_id);
  Blocks history;
  // Read only when a certain session is expected, and put in only after the greeting has confirmed
  // that session.
  if (expect) history = read_disk_history(plan.start, *expect, plan.spec->id);
  // Declared ahead of the locks on purpose: locals are destroyed in reverse order, so the locks
  // are released first and the save goes after them, on early returns too. The same order is kept
  // wherever a `SaveAfterLocks` appears below.
  SaveAfterLocks save;
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  // Both checks are made again because the wait for readiness may have taken a long time with no
  // lock held. Only a holder started by this boot is stopped here.
  if (!reg->agent(agent_id)) {
    if (ours) ours->kill();
    return BootOutcome::gone;
  }
  if (sup->boot_seq_of(agent_id) != seq) {
    if (ours) ours->kill();
    return BootOutcome::superseded;
  }
  auto attached = attach_holder(shared, *reg, *sup, agent_id, stamp, std::move(cached));
  if (!attached) return fail(attached.error());
  save = std::move(*attached);
  if (expect) {
    auto rec = reg->agent_mut(agent_id);
    // The attach has brought the record up to date from the greeting, so the record now names the
    // session the holder is really on. If `expect` is A and the holder came up on B, the record is
    // set back to A and the boot fails.
    if (!rec || (*rec)->grok_session_id != *expect) {
      // The record keeps the session asked for, and the holder stopped here is forgotten with its
      // channel, so its end is no death for the keep-alive to restart on a new session.
      if (rec) (*rec)->grok_session_id = *expect;
      sup->slot(agent_id).sender.reset();
      sup->kill_holder(agent_id);
      return fail(error::Error::msg("couldn't load that session"));
    }
    put_disk_history(shared, agent_id, std::move(history));
  }
  auto rec = reg->agent(agent_id);
  if (!rec) return BootOutcome::gone;
  // The handle is written while both locks are still held; if the write fails, the boot counts as
  // failed and `finish_boot` reports it.
  if (auto written = registry::persist_handle(shared.paths, **rec); !written) return fail(written.error());
  return BootOutcome::booted;
}

// The end of a boot: the failure message, none when it booted, was gone or was superseded.
std::optional<std::string> finish_boot(state::RuntimeState& shared, std::string_view agent_id,
                                       std::uint64_t seq, const Result<BootOutcome>& outcome) {
  SaveAfterLocks save;
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  // An overtaken boot must touch nothing: the starting mark, the queue and the status now belong
  // to the start with the newer number, which does its own ending.
  if (sup->boot_seq_of(agent_id) != seq) return std::nullopt;
  sup->slot(agent_id).starting = false;

  std::optional<std::string> message;
  auto rec = reg->agent_mut(agent_id);
  if (rec) {
    if (!outcome) {
      message = outcome.error().fmt();
    } else if (*outcome == BootOutcome::booted) {
      // Ends the hold that starting put on the queue and takes the next step from it, which may be
      // to send a waiting prompt.
      auto effect = sup->queue_of(agent_id).settle_and_next();
      // Asked before the effect is moved into `apply_effect`, since afterwards it can no longer be
      // relied on. The status becomes running only if a prompt was really sent.
      const bool sends = std::holds_alternative<queue::Send>(effect);
      auto applied = apply_effect(shared, *sup, agent_id, std::move(effect), save);
      if (!applied) {
        // A prompt that could not be sent counts as a failed boot here, whereas `finish_resume`
        // lets the resume succeed.
        message = applied.error().fmt();
      } else if (sends) {
        (*rec)->status = protocol::AgentStatus::running;
      }
    } else if (*outcome == BootOutcome::gone) {
      sup->kill_holder(agent_id);
    }
  } else if (outcome && *outcome == BootOutcome::gone) {
    sup->kill_holder(agent_id);
  }

  // Reached with a message only while the record exists: a failure for an agent that has been
  // removed sets no message and sends no failure event.
  if (message) {
    if (rec) (*rec)->status = protocol::AgentStatus::error;
    (void)sup->settle_turn(agent_id);
    shared.send_event("agent.boot_failed", Json{{"agent_id", agent_id}, {"message", *message}});
  }
  // The registry is saved and announced for every outcome that gets this far, since the status or
  // the session may have changed even when the boot failed.
  registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  shared.send_event("registry.changed", Json::object());
  return message;
}

std::optional<std::string> run_boot(state::RuntimeState& shared, std::string_view agent_id,
                                    const std::optional<std::string>& expect, std::uint64_t seq,
                                    std::stop_token stop) {
  // A placeholder, since `Result` needs some value; both the normal path and the handler replace
  // it.
  Result<BootOutcome> outcome = BootOutcome::gone;
  try {
    outcome = boot_inner(shared, agent_id, expect, seq, stop);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure, so `finish_boot` still runs and the agent does not
    // stay marked as starting.
    outcome = fail(error::Error::msg(e.what()));
  }
  return finish_boot(shared, agent_id, seq, outcome);
}

// ---------------------------------------------------------------------------------------------
// Resume

Result<void> finish_resume(state::RuntimeState& shared, std::string_view agent_id, std::uint64_t seq,
                           Result<void> result) {
  SaveAfterLocks save;
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  // A newer start owns the agent now, so its starting mark and queue are left alone and the caller
  // just gets its result back.
  if (sup->boot_seq_of(agent_id) != seq) return result;
  sup->slot(agent_id).starting = false;
  auto rec = reg->agent_mut(agent_id);
  // Setting the error status and sending the failure event are left to boots; a failed resume only
  // settles the turn and hands the error to its caller.
  if (!result || !rec) {
    (void)sup->settle_turn(agent_id);
    return result;
  }
  auto effect = sup->queue_of(agent_id).settle_and_next();
  const bool sends = std::holds_alternative<queue::Send>(effect);
  // A prompt that cannot be sent goes back to the queue; the resume itself succeeded.
  if (auto applied = apply_effect(shared, *sup, agent_id, std::move(effect), save); applied && sends) {
    (*rec)->status = protocol::AgentStatus::running;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ReadyTimeouts ready_timeouts() { return timeouts(); }

void set_ready_timeouts_for_testing(ReadyTimeouts t) {
  std::lock_guard lock(g_timeouts_mu);
  g_timeouts = t;
}

// An empty stop token can never be triggered, so this is a single wait up to the deadline that
// only the ready signal ends sooner.
Result<void> wait_ready(std::chrono::seconds timeout, const holder::Handle& handle,
                        std::future<holder::Ready>& ready) {
  return wait_ready_until(timeout, handle, ready, std::stop_token{});
}

// Every check that can fail comes before the record is appended, so an error leaves both the
// registry and the supervisor as they were. The record returned is a copy; later changes must go
// through the registry.
Result<registry::AgentRec> register_agent(registry::Registry& reg, Supervisor& sup,
                                          std::string_view worktree_id, std::optional<std::string> session_id,
                                          std::string_view backend_id, std::optional<std::string> summary) {
  auto spec = backend::get(backend_id);
  if (!spec) return fail(spec.error());
  // Refused here because a record with a session the backend cannot resume would only fail later,
  // at its boot.
  if (session_id && !(*spec)->resumable) {
    return fail(error::Error::msg(fmt::format("{} sessions can't be resumed here yet", (*spec)->name)));
  }
  auto wt = reg.worktree(worktree_id);
  if (!wt) return fail(wt.error());
  if ((*wt)->lost || !fs::exists((*wt)->path)) return fail(error::Error::lost());
  const stdfs::path folder = canonical_or_same((*wt)->path);

  std::string text;
  if (summary) {
    text = std::move(*summary);
  } else if (session_id && (*spec)->id == "grok") {
    // The grok program keeps a title per session; it names the agent until the user does.
    text = grok::session_title(folder, *session_id).value_or(std::string());
  }

  registry::AgentRec rec;
  rec.id = registry::new_id();
  rec.worktree_id = std::string(worktree_id);
  rec.backend = (*spec)->id;
  rec.grok_session_id = std::move(session_id);
  rec.summary = std::move(text);
  rec.status = protocol::AgentStatus::idle;
  rec.last_activity = registry::now_ms();
  rec.created_ts = registry::now_ms();
  // The mark draws the sequence number that `boot_agent` reads back later, so registering comes
  // before booting.
  reg.agents.push_back(rec);
  (void)sup.mark_starting(rec.id);
  return rec;
}

// Takes the supervisor lock for a moment to read the number, so the caller must not hold it. The
// future is dropped, which does not block because it comes from a promise and not from
// `std::async`.
void boot_agent(const std::shared_ptr<state::RuntimeState>& shared, std::string agent_id,
                std::optional<std::string> expect) {
  const auto seq = shared->supervisor.with([&](const Supervisor& sup) { return sup.boot_seq_of(agent_id); });
  (void)boot_agent_seq(shared, std::move(agent_id), std::move(expect), seq);
}

// The future is fulfilled by one of three paths: the thread's normal end, the fault handler, or
// the refusal to start a thread. In the last case `finish_boot` runs on the calling thread and
// takes both locks, so the caller must hold neither.
std::future<std::optional<std::string>> boot_agent_seq(const std::shared_ptr<state::RuntimeState>& shared,
                                                       std::string agent_id,
                                                       std::optional<std::string> expect, std::uint64_t seq) {
  // Shared because both callbacks and the refusal path below need the same promise, and a promise
  // cannot be copied.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  auto started = boot_threads().start(
      fmt::format("boot-{}", agent_id.substr(0, 8)),
      [shared, agent_id, expect, seq, done](std::stop_token stop) {
        done->set_value(run_boot(*shared, agent_id, expect, seq, stop));
      },
      [done, shared, agent_id, seq](std::string_view, std::string_view fault) {
        // A boot that died of a fault still ends: the agent must not stay starting.
        try {
          // If the thread had already set the value before the fault, `set_value` throws
          // `future_error`, which is swallowed because the waiting side has its answer.
          done->set_value(finish_boot(*shared, agent_id, seq, fail(error::Error::msg(std::string(fault)))));
        } catch (const std::future_error&) {
        }
      });
  if (!started) {
    // No thread (the runtime is stopping, or the system refused one): the boot fails here.
    done->set_value(finish_boot(*shared, agent_id, seq, fail(started.error())));
  }
  return result;
}

Result<void> resume_agent(state::RuntimeState& shared, std::string_view agent_id) {
  std::uint64_t seq = 0;
  {
    auto sup = shared.supervisor.lock();
    // Test and mark happen under one lock, so of two calls at the same time only one starts the
    // agent. The other returns success at once, without waiting for that start to end.
    if (sup->is_starting(agent_id)) return {};
    seq = sup->mark_starting(agent_id);
  }
  return resume_started_seq(shared, agent_id, seq);
}

std::optional<std::uint64_t> mark_waking(Supervisor& sup, std::string_view agent_id) {
  if (sup.has_holder(agent_id) || sup.is_starting(agent_id)) return std::nullopt;
  return sup.mark_starting(agent_id);
}

Result<void> resume_started_seq(state::RuntimeState& shared, std::string_view agent_id, std::uint64_t seq) {
  Result<void> result;
  try {
    // Like `run_boot`, this turns an exception into a failure so that the ending step still runs.
    // All of it happens on the caller's thread.
    result = resume_inner(shared, agent_id, seq);
  } catch (const std::exception& e) {
    result = fail(error::Error::msg(e.what()));
  }
  return finish_resume(shared, agent_id, seq, std::move(result));
}

Result<void> resume_inner(state::RuntimeState& shared, std::string_view agent_id, std::uint64_t seq) {
  StartPlan plan;
  {
    auto reg = shared.registry.lock();
    auto rec = reg->agent(agent_id);
    if (!rec) return fail(error::Error::unknown_agent());
    auto spec = backend::get((*rec)->backend);
    if (!spec) return fail(spec.error());
    if ((*rec)->status == protocol::AgentStatus::lost) return fail(error::Error::lost());
    auto wt = reg->worktree((*rec)->worktree_id);
    if (!wt) return fail(wt.error());
    // Unlike a boot, which only fails, a resume that finds the folder missing also marks the
    // worktree lost in the registry.
    if (!fs::exists((*wt)->path)) {
      (void)reg->mark_lost((*rec)->worktree_id);
      return fail(error::Error::lost());
    }
    plan.spec = std::move(*spec);
    plan.worktree = (*wt)->path;
    plan.start = canonical_or_same(spawn_dir(**rec, plan.worktree));
    copy_record(plan, **rec);
  }

  // Run after the registry lock is released, because checking the backend runs its program. It
  // comes before the test for a living holder, so a failing check also stops a mere attach.
  if (auto ok = plan.spec->require_async(shared.config, shared.paths); !ok) return fail(ok.error());

  const bool alive =
      shared.supervisor.with([&](const Supervisor& sup) { return sup.holder_alive(agent_id); });
  // The holder survived, so attaching is enough: there is no readiness to wait for, and the
  // missing stamp marks it as one that was already running.
  if (alive) {
    auto cached = read_cache_for_attach(shared, agent_id);
    SaveAfterLocks save;
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    if (sup->boot_seq_of(agent_id) != seq) return fail(error::Error::msg("superseded"));
    auto attached = attach_holder(shared, *reg, *sup, agent_id, std::nullopt, std::move(cached));
    if (!attached) return fail(attached.error());
    save = std::move(*attached);
    return {};
  }

  // Resolved only now because the attach path above has no use for it; `start_holder` passes it
  // into the agent's environment.
  plan.worktree = canonical_or_same(plan.worktree);
  auto started = start_holder(shared, agent_id, plan);
  if (!started) return fail(started.error());
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    if (!reg->agent(agent_id)) {
      started->handle.kill();
      return fail(error::Error::msg("the agent is gone"));
    }
    if (sup->boot_seq_of(agent_id) != seq) {
      started->handle.kill();
      return fail(error::Error::msg("superseded"));
    }
    sup->slot(agent_id).handle = started->handle.link();
    park_inherited(shared, *sup, agent_id, plan.config, plan.spec->id);
  }

  if (auto up = wait_ready(timeouts().resume, started->handle, started->ready); !up) return up;

  auto cached = read_cache_for_attach(shared, agent_id);
  Blocks history;
  // Read for the session the record had before the start, because the greeting is taken in only by
  // the attach below.
  if (plan.session_id) history = read_disk_history(plan.start, *plan.session_id, plan.spec->id);
  SaveAfterLocks save;
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  if (sup->boot_seq_of(agent_id) != seq) {
    started->handle.kill();
    return fail(error::Error::msg("superseded"));
  }
  auto rec = reg->agent_mut(agent_id);
  if (!rec) return fail(error::Error::unknown_agent());
  (*rec)->status = protocol::AgentStatus::idle;
  // The record was just set to idle, before the attach, so whatever the attach writes to it comes
  // later and stands.
  auto attached = attach_holder(shared, *reg, *sup, agent_id, started->stamp, std::move(cached));
  if (!attached) return fail(attached.error());
  save = std::move(*attached);

  auto again = reg->agent(agent_id);
  if (!again) return fail(error::Error::unknown_agent());
  // The old session's history is put in only if the holder came back on that same session; after a
  // change from A to B it would belong to another conversation. The first test is needed because
  // two empty optionals compare equal.
  if ((*again)->grok_session_id && (*again)->grok_session_id == plan.session_id) {
    put_disk_history(shared, agent_id, std::move(history));
  }
  if (auto written = registry::persist_handle(shared.paths, **again); !written) return written;
  shared.send_event("registry.changed", Json::object());
  return {};
}

void park_inherited(state::RuntimeState& shared, Supervisor& sup, std::string_view agent_id,
                    const std::optional<Json>& inherited, std::string_view backend_id) {
  std::optional<Json> state = inherited;
  // The backend's cached state is only a fallback for an agent without a state of its own. With
  // neither, `fresh` stays empty and just the choices parked before remain.
  if (!state) state = shared.config_cache.with([&](const config::Cache& c) { return c.get(backend_id); });
  config::Assignments fresh;
  if (state) fresh = config::Cache::sets(*state);
  auto& slot = sup.slot(agent_id);
  // Choices parked earlier (the user's own, made while the agent was down) win over inherited ones.
  auto merged = config::Cache::merge(std::move(fresh), std::exchange(slot.parked, {}));
  slot.parked = std::move(merged);
}

// A backend without the trait, a missing file and an unreadable one all give an empty result,
// which `put_disk_history` ignores, so callers need no error path.
Blocks read_disk_history(const stdfs::path& start_dir, std::string_view session_id,
                         std::string_view backend_id) {
  auto spec = backend::get(backend_id);
  if (!spec || !(*spec)->history_from_disk) return {};
  const auto file = grok::chat_history_path(start_dir, session_id);
  if (!file) return {};
  auto text = grok::read_session_file(*file);
  if (!text) return {};
  return transcript::from_chat_history(*text);
}

void replay_disk_history(state::RuntimeState& shared, const stdfs::path& start_dir,
                         std::string_view session_id, std::string_view agent_id,
                         std::string_view backend_id) {
  put_disk_history(shared, agent_id, read_disk_history(start_dir, session_id, backend_id));
}

void put_disk_history(state::RuntimeState& shared, std::string_view agent_id, Blocks blocks) {
  // Returning here keeps an empty history from creating an entry for the agent.
  if (blocks.empty()) return;
  shared.live_transcripts.with([&](LiveTranscripts& live) {
    auto current = blocks_of(live, agent_id);
    // Tested and written under the same lock, so blocks that arrived from the holder in the
    // meantime are not overwritten by the history from disk.
    if (current && !current->empty()) return;
    // The entry gets a new list instead of having the old one filled, so a reader that still holds
    // the earlier pointer sees no change under its hands.
    live[std::string(agent_id)] = std::make_shared<Blocks>(std::move(blocks));
  });
}

}  // namespace talvo::agent

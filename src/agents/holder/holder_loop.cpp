// The child message loop: the only reader of what the agent's child sends. The agent's requests
// and the notifications that matter come first; replies to the holder's own requests are taken
// only while no request waits, so an answer the agent expects is never stuck behind a turn end.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/acp/acp_names.h"
#include "agents/acp/acp_requests.h"
#include "agents/acp/acp_term.h"
#include "agents/acp/acp_updates.h"
#include "agents/holder/holder.h"
#include "agents/transcript/transcript_fold.h"
#include "base/common/log.h"
#include "base/sync/locks.h"
#include "core/config/config.h"

namespace talvo::holder {

namespace {

constexpr auto kGraceDelay = std::chrono::seconds(10);

const std::string* loop_str(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const std::string* update_kind(const Json& params) {
  if (!params.is_object()) return nullptr;
  const auto u = params.find("update");
  return u == params.end() ? nullptr : loop_str(*u, "sessionUpdate");
}

bool is_user_echo(const std::string* kind) {
  return kind != nullptr && (*kind == "user_message_chunk" || *kind == "user_message");
}

std::string_view without_underscores(std::string_view method) {
  while (method.starts_with('_')) method.remove_prefix(1);
  return method;
}

// After 10 s, a backend that said it was busy only because its task list moved, and has said
// nothing since, counts as idle again.
void start_grace_timer(const std::shared_ptr<Session>& session) {
  (void)sync::try_spawn("hold-grace", [session] {
    if (session->stop && session->stop->wait_until(sync::deadline_after(kGraceDelay))) return;
    if (!session->stop) std::this_thread::sleep_for(kGraceDelay);
    auto s = session->state.lock();
    if (offturn(session->agent_id).busy && !s->turn && s->status == "idle") {
      recompute_offturn(*s, session->agent_id, BusyMode::clear);
    }
  });
}

// Shows a version-1 terminal's final output in its tool call once the command has ended.
void start_follower(const std::shared_ptr<Session>& session, std::string terminal_id, std::string tool_call,
                    std::string session_id) {
  (void)sync::try_spawn(
      "hold-follow", [session, terminal_id = std::move(terminal_id), tool_call = std::move(tool_call),
                      session_id = std::move(session_id)] {
        auto found = acp_term::final_update(session->agent_id, terminal_id, session_id, tool_call);
        if (!found) return;
        Json update = std::move(*found);
        const std::uint64_t seq = session->state.with([&](HoldState& s) {
          transcript::apply_in(s.transcript, update, std::nullopt);
          return s.next_seq();
        });
        session->send_line(msg::Update{.update = std::move(update), .seq = seq});
      });
}

std::vector<std::string> sdk_task_labels(const Json& message) {
  std::vector<std::string> labels;
  const auto tasks = message.find("tasks");
  if (tasks == message.end() || !tasks->is_array()) return labels;
  for (const Json& task : *tasks) {
    if (!task.is_object()) continue;
    if (const auto ambient = task.find("ambient");
        ambient != task.end() && ambient->is_boolean() && ambient->get<bool>()) {
      continue;
    }
    if (const std::string* d = loop_str(task, "description")) {
      labels.push_back(*d);
    } else if (const std::string* t = loop_str(task, "task_type")) {
      labels.push_back(*t);
    } else {
      labels.emplace_back("background task");
    }
  }
  return labels;
}

// "+42" and "42" read as 42; anything else (a sign, a blank, an overflow) is no number.
std::optional<std::uint64_t> prompt_number(const Json& u) {
  const std::string* text = loop_str(u, "prompt_id");
  if (text == nullptr) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

void grok_session_notification(const std::shared_ptr<Session>& session, const acp::Rpc& message) {
  std::optional<Json> config_line;
  {
    auto s = session->state.lock();
    const Json* u = nullptr;
    if (message.params && message.params->is_object()) {
      if (const auto it = message.params->find("update"); it != message.params->end()) u = &*it;
    }
    const std::string* kind = u != nullptr ? loop_str(*u, "sessionUpdate") : nullptr;
    if (kind != nullptr && *kind == "turn_completed") {
      const auto n = prompt_number(*u);
      if (!(s->turn && n && *s->turn == *n)) recompute_offturn(*s, session->agent_id, BusyMode::clear);
    } else if (kind != nullptr && *kind == "background_tasks") {
      std::vector<std::string> labels;
      if (const auto tasks = u->find("tasks"); tasks != u->end() && tasks->is_array()) {
        for (const Json& task : *tasks) {
          const std::string* status = loop_str(task, "status");
          if (status == nullptr || *status != "running") continue;
          if (const std::string* d = loop_str(task, "description")) {
            labels.push_back(*d);
          } else if (const std::string* c = loop_str(task, "command")) {
            labels.push_back(*c);
          } else {
            labels.emplace_back("background task");
          }
        }
      }
      const bool changed = labels != s->tasks;
      s->tasks = std::move(labels);
      if (changed) recompute_offturn(*s, session->agent_id, BusyMode::keep);
    } else if (kind != nullptr && *kind == "hook_run_started") {
      const std::string* event = loop_str(*u, "event_name");
      if (event != nullptr && *event == "user_prompt_submit" && !s->turn) {
        recompute_offturn(*s, session->agent_id, BusyMode::set);
      }
    }
    if (message.params) {
      if (auto usage = config::grok_context(*message.params, s->grok_catalog)) {
        if (config::fold_update(s->options, s->usage, *usage))
          config_line = config::state(s->options, s->usage);
      }
    }
  }
  if (config_line) session->send_line(msg::ConfigState{.config = std::move(*config_line)});
}

void grok_models_notification(const std::shared_ptr<Session>& session, const acp::Rpc& message) {
  std::optional<Json> config_line;
  session->state.with([&](HoldState& s) {
    if (!s.grok_models || !message.params) return;
    auto models = config::grok_models_update(*message.params);
    if (!models) return;
    s.options = std::move(models->options);
    s.grok_catalog = std::move(models->catalog);
    config_line = config::state(s.options, s.usage);
  });
  if (config_line) session->send_line(msg::ConfigState{.config = std::move(*config_line)});
}

void dispatch(const std::shared_ptr<Session>& session, LoopState& loop, acp::Rpc& message) {
  if (handle_cancel_request(*session, message)) return;
  if (message.is_request()) {
    handle_agent_request(session, message);
    return;
  }
  handle_notification(session, loop, std::move(message));
}

}  // namespace

void on_sdk_message(const std::shared_ptr<Session>& session, const Json& message) {
  auto s = session->state.lock();
  const Offturn before = offturn(session->agent_id);
  const bool was_busy = before.busy;
  const bool in_turn = s->turn.has_value();
  const std::string* subtype = loop_str(message, "subtype");
  if (subtype == nullptr) return;
  if (*subtype == "background_tasks_changed") {
    auto labels = sdk_task_labels(message);
    s->tasks = labels;
    if (!in_turn && s->status == "idle" && !was_busy && labels != before.tasks) {
      recompute_offturn(*s, session->agent_id, BusyMode::set);
      start_grace_timer(session);
    }
    recompute_offturn(*s, session->agent_id, BusyMode::keep);
  } else if (*subtype == "session_state_changed") {
    const std::string* state = loop_str(message, "state");
    if (state == nullptr) return;
    std::optional<bool> busy;
    if (*state == "idle") {
      busy = false;
    } else if ((*state == "running" || *state == "requires_action") && !in_turn) {
      busy = true;
    }
    if (!busy || *busy == was_busy) return;
    recompute_offturn(*s, session->agent_id, *busy ? BusyMode::set : BusyMode::clear);
    // Sent with the state still locked, so no turn can start between the check and the line.
    if (!*busy && !in_turn) session->send_line(msg::Settled{.finished = false});
  }
}

void handle_notification(const std::shared_ptr<Session>& session, LoopState& loop, acp::Rpc message) {
  const std::string method_text = message.method.value_or("");
  const std::string_view method = without_underscores(method_text);
  if (method == "claude/sdkMessage" && message.params && message.params->is_object() &&
      message.params->contains("message")) {
    on_sdk_message(session, (*message.params)["message"]);
    return;
  }
  if (method.starts_with(acp::kGrokExtPrefix)) {
    const std::string_view rest = method.substr(acp::kGrokExtPrefix.size());
    if (rest == "/session_notification") {
      grok_session_notification(session, message);
      return;
    }
    if (rest == "/models/update") {
      grok_models_notification(session, message);
      return;
    }
  }
  if (message.chunk && !session->speaks_v2) {
    handle_text_chunk(*session, *message.chunk);
    return;
  }
  if (!message.params) return;
  Json params = std::move(*message.params);
  if (session->speaks_v2) {
    auto passed = v2_prehandle(session, loop, std::move(params));
    if (!passed) return;
    params = std::move(*passed);
  }
  handle_session_update(session, loop, std::move(params));
}

void handle_session_update(const std::shared_ptr<Session>& session, LoopState& loop, Json params) {
  auto mapped = acp::map_update(acp::Rpc::notify("session/update", std::move(params)));
  if (!mapped) return;
  Json update = std::move(*mapped);
  bool wrapped = false;
  if (session->speaks_v2) {
    auto routed = v2_route(session, loop, std::move(update));
    if (!routed) return;
    update = std::move(routed->first);
    wrapped = routed->second;
  } else {
    const auto inlined = acp_term::inline_terminal_output(session->agent_id, update);
    const Json* u = update.is_object() && update.contains("update") ? &update["update"] : nullptr;
    const std::string* call = u != nullptr ? loop_str(*u, "toolCallId") : nullptr;
    const std::string* sid = loop_str(update, "sessionId");
    for (const auto& id : inlined) {
      if (call == nullptr || sid == nullptr || loop.followed.contains(id)) continue;
      loop.followed.insert(id);
      start_follower(session, id, *call, *sid);
    }
  }

  if (config::is_config_update(update)) {
    std::optional<Json> config_line;
    session->state.with([&](HoldState& s) {
      if (config::fold_update(s.options, s.usage, update)) config_line = config::state(s.options, s.usage);
    });
    if (config_line) session->send_line(msg::ConfigState{.config = std::move(*config_line)});
    return;
  }

  std::uint64_t seq = 0;
  const bool dropped = session->state.with([&](HoldState& s) {
    const std::string* kind = update_kind(update);
    if (session->speaks_v2 && !s.replaying && is_user_echo(kind)) {
      if (!wrapped && s.turn) {
        s.echo_seen = true;
        s.echoes_user = true;
      }
      if (s.turn || !s.steers.empty()) return true;
    }
    if (s.turn && !wrapped) {
      if (auto text = turn_failure::update_error(s.backend, update)) s.last_error = std::move(text);
    }
    if (transcript::find_tagged_depth(update, 0)) s.no_reply = false;
    s.live.push_back(update);
    if (s.live.size() > kLiveUpdates) s.live.erase(s.live.begin(), s.live.end() - kLiveUpdates);
    transcript::apply_in(s.transcript, update, std::nullopt);
    if (auto commands = acp::available_commands(update)) s.commands = std::move(*commands);
    seq = s.next_seq();
    return false;
  });
  if (!dropped) session->send_line(msg::Update{.update = std::move(update), .seq = seq});
}

void handle_text_chunk(Session& session, const acp::TextChunk& chunk) {
  // What handle_session_update does with chunk.to_json(), which the update mapping and the
  // terminal inlining leave as it is and which is no configuration update and no user echo.
  const std::uint64_t seq = session.state.with([&](HoldState& s) {
    if (s.turn) {
      if (auto text = turn_failure::chunk_error(s.backend, chunk)) s.last_error = std::move(text);
    }
    s.no_reply = false;
    if (s.live.size() >= kLiveUpdates) s.live.erase(s.live.begin(), s.live.end() - (kLiveUpdates - 1));
    s.live.push_back(chunk.to_json());
    transcript::apply_text_chunk(s.transcript, chunk);
    return s.next_seq();
  });
  session.send_encoded(encode_chunk_update(chunk, seq));
}

namespace {

// The most taken messages' room a loop keeps between passes.
constexpr std::size_t kKeptTaken = 1024;

// The loop's own state and the queues it reads, taken by one pass at a time: on the loop's
// thread, or on the child's stdout reader right after it queued them.
struct Loop {
  Loop(std::shared_ptr<Session> s, sync::Receiver<acp::Rpc> rq, sync::Receiver<acp::Rpc> rp,
       std::shared_ptr<sync::Latch> latch)
      : session(std::move(s)), requests(std::move(rq)), replies(std::move(rp)), caught_up(std::move(latch)) {}

  // Held for a pass, with no lock: a pass handles the agent's requests, and some run a child (a
  // terminal's command).
  sync::Turn<sync::Unordered<"holder loop pass">> running;
  const std::shared_ptr<Session> session;
  sync::Receiver<acp::Rpc> requests;
  sync::Receiver<acp::Rpc> replies;
  const std::shared_ptr<sync::Latch> caught_up;
  LoopState state;
  bool requests_open = true;
  bool replies_open = true;
  // The agent's requests and notifications taken by the pass at work, all that were queued at
  // once: one lock for the lot rather than one per message.
  std::vector<acp::Rpc> taken;

  void handle(acp::Rpc& message, bool is_reply) {
    // One message that trips a fault is lost; the loop goes on with the next.
    if (auto fault = sync::contain([&] {
          if (is_reply) {
            handle_reply(session, message);
          } else {
            dispatch(session, state, message);
          }
        })) {
      log::write_stderr(fmt::format("holder: agent message dropped: {}\n", *fault));
    }
  }

  // Handles everything queued, the agent's requests and notifications first. Under `running`.
  void pass() {
    for (;;) {
      if (requests_open) {
        auto got = requests.recv_all_until(taken, sync::Deadline::min());
        if (got) {
          for (acp::Rpc& request : taken) handle(request, false);
          taken.clear();
          // A burst is not kept in memory once handled.
          if (taken.capacity() > kKeptTaken) taken = {};
          continue;
        }
        if (got.error() == sync::RecvError::closed) requests_open = false;
      }
      if (caught_up && !caught_up->is_set()) {
        if (!session->state.with([](HoldState& s) { return s.replaying; })) caught_up->set();
      }
      if (replies_open) {
        auto got = replies.try_recv();
        if (got) {
          handle(*got, true);
          continue;
        }
        if (got.error() == sync::RecvError::closed) replies_open = false;
      }
      return;
    }
  }
};

}  // namespace

void run_child_loop(std::shared_ptr<Session> session, sync::Receiver<acp::Rpc> requests,
                    sync::Receiver<acp::Rpc> replies, std::shared_ptr<sync::Latch> caught_up,
                    acp::AcpChild* child) {
  auto loop = std::make_shared<Loop>(session, std::move(requests), std::move(replies), std::move(caught_up));
  auto wake = std::make_shared<sync::Signal>();
  // What the child's reader has just queued is handled there when no pass runs, one thread hop
  // less for every message; this thread then only wakes for what a running pass may have missed
  // (the reader found one running) and for the end. The hook stays with the child and does
  // nothing once this loop has ended. Without such a child, the queues wake this thread.
  const bool hooked = child != nullptr && child->on_queued([weak = std::weak_ptr<Loop>(loop), wake] {
    const auto l = weak.lock();
    if (!l) return;
    const auto running = l->running.try_take();
    if (!running) {
      wake->notify();
      return;
    }
    l->pass();
    if (!l->requests_open && !l->replies_open) wake->notify();
  });
  if (!hooked) {
    loop->requests.set_waker(wake);
    loop->replies.set_waker(wake);
  }
  for (;;) {
    {
      const auto running = loop->running.take();
      loop->pass();
      if (!loop->requests_open && !loop->replies_open) break;
    }
    wake->wait();
  }
  if (!hooked) {
    const auto running = loop->running.take();
    loop->requests.set_waker(nullptr);
    loop->replies.set_waker(nullptr);
  }
  if (session->stop) session->stop->set();
}

}  // namespace talvo::holder

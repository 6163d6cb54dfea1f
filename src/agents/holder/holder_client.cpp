// One supervisor connection to a holder: the first hello, a writer forwarding the line channel and
// a reader carrying out the supervisor's messages. Each direction has a thread of its own, so a
// large line each way at once cannot wedge the pair.
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "agents/acp/acp_requests.h"
#include "agents/holder/holder.h"
#include "agents/transcript/transcript_need.h"
#include "agents/transcript/transcript_user.h"
#include "base/common/text.h"
#include "base/system/proc.h"
#include "core/config/config.h"

namespace talvo::holder {
namespace {

// A supervisor line longer than this is dropped as it is read.
constexpr std::size_t kMaxSupervisorLine = std::size_t{64} << 20;

// Writes the whole text; false when the peer is gone or the socket was shut down.
// What the connection writer gathers at most before it writes.
constexpr std::size_t kWriteBatchBytes = std::size_t{256} << 10;

bool conn_write(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Moves the lines queued for `out` into its pending bytes, each with its line feed, until none
// is left, the batch is full, or a lag or the end is met. Under out.mu.
void take_queued(ConnOut& out) {
  while (!out.lagged && !out.closed && out.pending.size() < kWriteBatchBytes) {
    auto got = out.lines.try_recv();
    if (!got) return;
    std::visit(
        [&](auto&& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, sync::Closed>) {
            out.closed = true;
          } else if constexpr (std::is_same_v<T, sync::Lagged>) {
            out.lagged = true;
          } else {
            out.pending += *v;
            out.pending += '\n';
          }
        },
        *got);
  }
}

Json prompt_blocks(const std::vector<Json>& blocks) { return Json(blocks); }

std::string current_workdir(const Session& s) {
  std::shared_lock lock(s.workdir_mu);
  return s.workdir.cwd.string();
}

// An id as the agent and the supervisor may both have written it: 7, 7.0 and "7" are one id.
std::string normalised_need_id(const Json& id) {
  if (id.is_number_integer()) return id.dump();
  if (id.is_number_float()) {
    const double d = id.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
      return Json(static_cast<std::int64_t>(d)).dump();
    return id.dump();
  }
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    const bool canonical = !s.empty() && s.size() <= 19 &&
                           std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }) &&
                           (s == "0" || s[0] != '0');
    return canonical ? s : "text:" + s;
  }
  return id.dump();
}

// Sets "running" when the last open request was answered while the holder waited for the user;
// the caller holds the lock and sends the line once it is released.
bool leave_needs_status(HoldState& st) {
  if (!st.needs.empty() || st.status != "needs") return false;
  st.status = "running";
  return true;
}

void do_prompt(Session& s, msg::Prompt m) {
  const std::string cwd = current_workdir(s);
  const auto tree = snapshot(cwd);
  const Json blocks = prompt_blocks(m.blocks);
  {
    auto st = s.state.lock();
    st->changes_base.reset();
    if (tree) st->changes_base = std::pair{cwd, *tree};
    st->status = "running";
    st->turn = m.id;
    st->no_reply = true;
    st->last_error.reset();
    st->message_id.reset();
    st->prompt_answered = false;
    st->echo_seen = false;
    st->running_seen = false;
    if (s.clear_stderr_tail) s.clear_stderr_tail();
    if (st->kimi_home) {
      st->kimi_turn = turn_failure::KimiTurn::start(*st->kimi_home, s.session_id);
    } else {
      st->kimi_turn.reset();
    }
    if (!m.retry) {
      const auto files = transcript::user_files_from_prompt(blocks, cwd);
      transcript::push_user_with_attachments(st->transcript, transcript::user_text_from_prompt(blocks), files,
                                             m.attachments);
    }
    recompute_offturn(*st, s.agent_id, BusyMode::keep);
  }
  s.push(acp::Rpc::req(m.id, "session/prompt", Json{{"sessionId", s.session_id}, {"prompt", blocks}}));
}

void do_steer(Session& s, msg::Steer m) {
  const std::string cwd = current_workdir(s);
  const Json blocks = prompt_blocks(m.blocks);
  std::uint64_t request = 0;
  {
    auto st = s.state.lock();
    if (st->speaks_v2 && st->turn) {
      request = ++st->next_steer_id;
      st->steers[request] =
          SteerEntry{m.id, transcript::user_text_from_prompt(blocks),
                     transcript::user_files_from_prompt(blocks, cwd), std::move(m.attachments)};
    }
  }
  if (request == 0) {
    s.send_line(msg::Steered{m.id, false});
    return;
  }
  s.push(acp::Rpc::req(request, "session/prompt", Json{{"sessionId", s.session_id}, {"prompt", blocks}}));
}

void do_cancel(Session& s) {
  const bool v2 = s.state.lock()->speaks_v2;
  if (!v2) {
    std::map<std::string, Need> taken;
    {
      auto st = s.state.lock();
      taken = std::exchange(st->needs, {});
      for (const auto& [key, need] : taken) {
        transcript::resolve_need(st->transcript, acp::request_id_key(need.id), "cancelled", "");
      }
    }
    for (const auto& [key, need] : taken)
      s.push(acp::Rpc::with_result(need.id, acp::cancelled_result(need.method)));
  }
  s.push(acp::Rpc::notify("session/cancel", Json{{"sessionId", s.session_id}}));
}

void do_cancel_item(Session& s, const msg::CancelItem& m) {
  const std::string session = m.session_id.value_or(s.session_id);
  if (!m.terminal_id && !m.tool_call_id) {
    s.push(acp::Rpc::notify("session/cancel", Json{{"sessionId", session}}));
    return;
  }
  const std::uint64_t id = ++s.state.lock()->next_cancel_id;
  if (m.terminal_id) {
    s.push(
        acp::Rpc::req(id, "terminal/cancel", Json{{"sessionId", session}, {"terminalId", *m.terminal_id}}));
  } else {
    s.push(
        acp::Rpc::req(id, "tool_call/cancel", Json{{"sessionId", session}, {"toolCallId", *m.tool_call_id}}));
  }
}

void do_answer(Session& s, msg::Answer m) {
  const std::string key = acp::request_id_key(m.id);
  Json reply_id = m.id;
  std::string transcript_key = key;
  bool running = false;
  {
    auto st = s.state.lock();
    auto it = st->needs.find(key);
    // The one open request also takes an answer whose id is the same number or text written
    // differently; an answer for anything else goes back under its own id.
    if (it == st->needs.end() && st->needs.size() == 1 &&
        normalised_need_id(st->needs.begin()->second.id) == normalised_need_id(m.id)) {
      it = st->needs.begin();
    }
    if (it != st->needs.end()) {
      reply_id = it->second.id;
      transcript_key = acp::request_id_key(reply_id);
      st->needs.erase(it);
    }
    transcript::resolve_need(st->transcript, transcript_key, "answered", "");
    running = leave_needs_status(*st);
  }
  if (running) s.send_line(msg::Status{"running"});
  s.push(acp::Rpc::with_result(std::move(reply_id), std::move(m.result)));
}

void do_auto_allow(Session& s, const msg::AutoAllow& m) {
  s.auto_allow.store(m.on);
  if (!m.on) return;
  std::vector<Need> answered;
  bool running = false;
  {
    auto st = s.state.lock();
    for (auto it = st->needs.begin(); it != st->needs.end();) {
      if (it->second.method != "session/request_permission") {
        ++it;
        continue;
      }
      transcript::resolve_need(st->transcript, it->first, "answered", "");
      answered.push_back(std::move(it->second));
      it = st->needs.erase(it);
    }
    running = leave_needs_status(*st);
  }
  for (const auto& need : answered) s.push(acp::Rpc::with_result(need.id, acp::allow_result(need.params)));
  if (running) s.send_line(msg::Status{"running"});
}

void do_set_config(Session& s, msg::SetConfig m) {
  const std::string value_text = m.value.is_string() ? m.value.get<std::string>() : std::string();
  std::optional<acp::Rpc> request;
  std::optional<msg::ConfigDone> refused;
  {
    auto st = s.state.lock();
    const std::uint64_t id = ++st->next_config_id;
    if (st->grok_models) {
      auto target = config::grok_set_target(st->grok_catalog, st->options, m.config_id, value_text);
      if (target) {
        st->pending[id] = PendingSet{m.id, target->model, target->effort};
        Json params{{"sessionId", s.session_id}, {"modelId", target->model}};
        if (target->effort) params["_meta"] = Json{{"reasoningEffort", *target->effort}};
        request = acp::Rpc::req(id, "session/set_model", std::move(params));
      } else {
        const std::string message = m.config_id == "model" || m.config_id == "effort"
                                        ? fmt::format("no such {}: {}", m.config_id, value_text)
                                        : fmt::format("unknown config option: {}", m.config_id);
        refused = msg::ConfigDone{m.id, false, message, config::state(st->options, st->usage)};
      }
    } else {
      st->pending[id] = PendingSet{m.id, std::nullopt, std::nullopt};
      Json params{{"sessionId", s.session_id}, {"configId", m.config_id}, {"value", m.value}};
      if (m.value.is_boolean()) {
        params["type"] = "boolean";
      } else if (st->speaks_v2) {
        params["type"] = "id";
      }
      request = acp::Rpc::req(id, "session/set_config_option", std::move(params));
    }
  }
  if (refused) s.send_line(std::move(*refused));
  if (request) s.push(*request);
}

void do_context_usage(Session& s, const msg::ContextUsage& m) {
  Json result = s.state.lock()->context_usage.value_or(Json());
  s.send_line(msg::ContextUsageDone{m.id, std::move(result)});
}

void do_set_cwd(Session& s, const msg::SetCwd& m) {
  bool changed = false;
  std::string now;
  {
    std::unique_lock lock(s.workdir_mu);
    changed = s.workdir.set_cwd(m.cwd);
    now = s.workdir.cwd.string();
  }
  if (!changed) return;
  std::optional<std::uint64_t> turn;
  {
    auto st = s.state.lock();
    if (st->turn) {
      st->changes_base.reset();
      turn = st->turn;
    }
  }
  if (!turn) return;
  const auto tree = snapshot(now);
  auto st = s.state.lock();
  if (tree && st->turn == turn) st->changes_base = std::pair{now, *tree};
}

// The reader side of a connection: one message at a time, each to completion.
void read_supervisor_lines(Session& s, int fd) {
  // The connection carries little this way and a stream of lines the other: waiting in poll()
  // keeps the supervisor's reads of that stream from waking this thread each time.
  proc::LineReader reader(fd, kMaxSupervisorLine, proc::LineReader::Wait::poll);
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) return;
    if ((*line)->truncated) {
      std::fputs("holder: dropped a supervisor line over 64 MiB\n", stderr);
      continue;
    }
    if (!text::is_utf8((*line)->text)) return;
    auto m = decode((*line)->text);
    if (!m) continue;
    handle_message(s, std::move(*m));
  }
}

}  // namespace

void handle_message(Session& s, HoldMsg m) {
  std::visit(
      [&](auto&& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::Prompt>) {
          do_prompt(s, std::move(v));
        } else if constexpr (std::is_same_v<T, msg::Steer>) {
          do_steer(s, std::move(v));
        } else if constexpr (std::is_same_v<T, msg::Cancel>) {
          do_cancel(s);
        } else if constexpr (std::is_same_v<T, msg::CancelItem>) {
          do_cancel_item(s, v);
        } else if constexpr (std::is_same_v<T, msg::Answer>) {
          do_answer(s, std::move(v));
        } else if constexpr (std::is_same_v<T, msg::AutoAllow>) {
          do_auto_allow(s, v);
        } else if constexpr (std::is_same_v<T, msg::SetConfig>) {
          do_set_config(s, std::move(v));
        } else if constexpr (std::is_same_v<T, msg::ContextUsage>) {
          do_context_usage(s, v);
        } else if constexpr (std::is_same_v<T, msg::SetCwd>) {
          do_set_cwd(s, v);
        }
        // The holder's own messages coming back are ignored.
      },
      std::move(m));
}

void handle_client(std::shared_ptr<Session> session, std::shared_ptr<PipeEnd> conn, sync::TaskGroup& group) {
  const int fd = conn->fd();
  auto lines = session->subscribe_lines();
  {
    // Under the state lock, so no line that changes the state can come between the hello's
    // picture and what this connection forwards next.
    auto st = session->state.lock();
    if (!conn_write(fd, encode(hello_of(*st)) + "\n")) {
      (void)::shutdown(fd, SHUT_RDWR);
      return;
    }
  }

  auto wake = std::make_shared<sync::Signal>();
  auto reader_done = std::make_shared<std::atomic<bool>>(false);
  auto reader = group.start("holder-read", [session, conn, wake, reader_done](std::stop_token) {
    read_supervisor_lines(*session, conn->fd());
    reader_done->store(true);
    wake->notify();
  });
  if (!reader) {
    (void)::shutdown(fd, SHUT_RDWR);
    return;
  }

  // No waker on the subscription: every line is sent through Session::send_line, which writes it
  // or wakes this thread.
  auto out = std::make_shared<ConnOut>(fd, std::move(lines), wake);
  session->stop->add_waker(wake);
  {
    std::lock_guard lock(session->outs_mu);
    session->outs.push_back(out);
  }
  for (;;) {
    const bool ending = session->stop->is_set() || reader_done->load();
    std::unique_lock lock(out->mu);
    if (out->failed) break;
    // The lines queued at one moment leave in one write: a connection that falls behind catches
    // up with fewer system calls instead of falling further behind.
    if (!ending) take_queued(*out);
    if (!out->pending.empty()) {
      if (!conn_write(fd, out->pending)) break;
      out->pending.clear();
      continue;
    }
    if (ending || out->closed) break;
    // Lost lines the connection no longer keeps: the supervisor starts again from a fresh
    // greeting. This is the only greeting after the first.
    if (out->lagged) {
      std::string hello;
      {
        auto st = session->state.lock();
        hello = encode(hello_of(*st));
      }
      hello += '\n';
      if (!conn_write(fd, hello)) break;
      out->lagged = false;
      continue;
    }
    lock.unlock();
    wake->wait();
  }
  {
    std::lock_guard lock(session->outs_mu);
    std::erase(session->outs, out);
  }
  {
    std::lock_guard lock(out->mu);
    out->failed = true;  // nobody writes to this connection any more
  }
  session->stop->remove_waker(wake);
  // Ends the reader too, which may be blocked reading.
  (void)::shutdown(fd, SHUT_RDWR);
}

void Session::forward_now() {
  std::lock_guard list(outs_mu);
  for (const auto& out : outs) {
    std::unique_lock lock(out->mu, std::try_to_lock);
    // A writer busy with this connection, or work only it may do (a lag, a write that did not
    // finish, the end), leaves the line to it.
    if (!lock || out->failed || out->lagged || out->closed || !out->pending.empty()) {
      out->wake->notify();
      continue;
    }
    take_queued(*out);
    std::string_view rest = out->pending;
    while (!rest.empty()) {
      const ssize_t n = ::send(out->fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // full, or failed: the writer waits or finds out
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    out->pending.erase(0, out->pending.size() - rest.size());
    if (!out->pending.empty() || out->lagged || out->closed) out->wake->notify();
  }
}

}  // namespace talvo::holder

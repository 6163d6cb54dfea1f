// The agent's own requests: terminals (answered on the child's message loop, except a wait for a
// terminal's exit, which may take as long as the command runs: it waits on a thread of its own,
// kMaxTerminalWaits of them per agent at most), answers the holder gives without the user, and the
// needs that wait for the user's answer through the supervisor.
#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agents/acp/acp_names.h"
#include "agents/acp/acp_requests.h"
#include "agents/acp/acp_term.h"
#include "agents/holder/holder.h"
#include "agents/transcript/transcript_need.h"
#include "base/common/log.h"
#include "base/sync/pool.h"

namespace talvo::holder {

namespace {

constexpr std::array<std::string_view, 5> kTerminalMethods = {
    "terminal/create", "terminal/output", "terminal/kill", "terminal/release", "terminal/wait_for_exit"};

bool is_terminal_method(std::string_view method) {
  for (const auto m : kTerminalMethods) {
    if (m == method) return true;
  }
  return false;
}

// Runs one terminal request and answers it; a created terminal keeps the agent busy and is
// watched until it has ended.
void serve_terminal_request(const std::shared_ptr<Session>& session, const acp::Rpc& request) {
  acp::EnvPairs env;
  std::filesystem::path folder;
  {
    std::shared_lock lock(session->workdir_mu);
    env = session->workdir.env;
    folder = session->workdir.cwd;
  }
  const Json params = request.params ? *request.params : Json::object();
  acp::Rpc answer = acp_term::handle(*request.id, *request.method, params, session->agent_id, env, folder);
  if (*request.method == "terminal/create" && answer.result && answer.result->is_object()) {
    const auto it = answer.result->find("terminalId");
    if (it != answer.result->end() && it->is_string()) {
      acp_term::terms().set_busy(session->agent_id, true);
      session->state.with([&](HoldState& s) { recompute_offturn(s, session->agent_id, BusyMode::keep); });
      watch_terminals(session, it->get<std::string>());
    }
  }
  session->push(answer);
}

// Answers one terminal request, containing its faults: in place, or, for a wait for a terminal's
// exit, on a thread of its own while the agent has fewer than kMaxTerminalWaits waiting.
void start_terminal_request(const std::shared_ptr<Session>& session, const acp::Rpc& request) {
  const auto serve = [session, request] {
    if (auto fault = sync::contain([&] { serve_terminal_request(session, request); })) {
      session->push(acp::Rpc::err(*request.id, *fault));
    }
  };
  if (*request.method != "terminal/wait_for_exit") {
    serve();
    return;
  }
  if (session->terminal_waits.fetch_add(1) >= kMaxTerminalWaits) {
    session->terminal_waits.fetch_sub(1);
    session->push(acp::Rpc::err(*request.id, std::string(pool::kTooManyWaiting)));
    return;
  }
  auto started = sync::try_spawn("hold-term-req", [session, serve] {
    serve();
    session->terminal_waits.fetch_sub(1);
  });
  if (!started) {
    session->terminal_waits.fetch_sub(1);
    session->push(acp::Rpc::err(*request.id, started.error().fmt()));
  }
}

}  // namespace

void handle_agent_request(const std::shared_ptr<Session>& session, const acp::Rpc& request) {
  const std::string& method = *request.method;
  if (is_terminal_method(method)) {
    start_terminal_request(session, request);
    return;
  }
  if (auto need = acp::interactive_need(request)) {
    const bool auto_allow = session->auto_allow.load();
    if (auto_allow && need->method == acp::kRequestPermission) {
      session->push(acp::Rpc::with_result(need->id, acp::allow_result(need->params)));
      return;
    }
    if (need->method == acp::kElicitationCreate) {
      if (auto_allow) {
        if (auto accepted = acp::elicitation_auto_accept(need->params)) {
          session->push(acp::Rpc::with_result(need->id, std::move(*accepted)));
          return;
        }
      }
      if (!acp::elicitation_answerable(need->params)) {
        log::write_stderr(
            "declined an elicitation we can't render (no multiple-choice fields) — see "
            "acp::elicitation_answerable\n");
        session->push(acp::Rpc::with_result(need->id, Json{{"action", "decline"}}));
        return;
      }
    }
    if (session->unattended) {
      session->push(acp::Rpc::with_result(need->id, acp::cancelled_result(need->method)));
      return;
    }
    const std::string key = acp::request_id_key(need->id);
    const std::uint64_t seq = session->state.with([&](HoldState& s) {
      s.status = "needs";
      s.needs.insert_or_assign(key, *need);
      transcript::apply_need(s.transcript, key, need->method, need->params);
      return s.next_seq();
    });
    session->send_line(msg::Status{.status = "needs"});
    session->send_line(msg::Need{.id = need->id, .method = need->method, .params = need->params, .seq = seq});
    return;
  }
  const auto [inner, inner_params] =
      acp::unwrap_ext_method(method, request.params ? *request.params : Json::object());
  (void)inner_params;
  if (auto ack = acp::extension_ack(inner)) {
    session->push(acp::Rpc::with_result(*request.id, std::move(*ack)));
    return;
  }
  log::write_stderr(
      fmt::format("unhandled agent request {}; answered method_not_found — see acp::extension_ack\n", inner));
  session->push(acp::method_not_found(*request.id));
}

bool handle_cancel_request(Session& session, const acp::Rpc& message) {
  const auto withdrawn = acp::cancel_request_id(message);
  if (!withdrawn) return false;
  const std::string key = acp::request_id_key(*withdrawn);
  std::optional<holder::Need> need;
  bool back_to_running = false;
  std::uint64_t seq = 0;
  session.state.with([&](HoldState& s) {
    const auto it = s.needs.find(key);
    if (it == s.needs.end()) return;
    need = std::move(it->second);
    s.needs.erase(it);
    transcript::resolve_need(s.transcript, key, "cancelled", "");
    seq = s.next_seq();
    if (s.needs.empty() && s.status == "needs") {
      s.status = "running";
      back_to_running = true;
    }
  });
  if (!need) return true;
  session.push(acp::Rpc::with_result(need->id, acp::cancelled_result(need->method)));
  session.send_line(msg::NeedResolved{.id = need->id, .status = "cancelled", .seq = seq});
  if (back_to_running) session.send_line(msg::Status{.status = "running"});
  return true;
}

}  // namespace talvo::holder

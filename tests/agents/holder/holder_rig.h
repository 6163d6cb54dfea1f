// A holder session without a child: the test plays the agent by feeding the loop's two channels and
// reading what the holder writes to the agent, and plays the supervisor by reading the holder's
// lines.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/acp/acp_term.h"
#include "agents/holder/holder.h"
#include "base/json/json.h"
#include "base/sync/broadcast.h"
#include "base/sync/channel.h"
#include "base/sync/latch.h"
#include "support/fake_program.h"

namespace talvo::holder::rig {

inline std::string fresh_agent_id() {
  static std::atomic<int> counter{0};
  return "rig-agent-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Kills the agent's terminals and waits for their readers, which must not outlive the test.
inline void end_terminals(const std::string& agent_id) {
  acp_term::terms().kill_owner(agent_id);
  EXPECT_TRUE(testing::eventually([] { return acp_term::terms().readers() == 0; }));
}

class Rig {
 public:
  explicit Rig(bool speaks_v2 = false) {
    auto [tx, rx] = sync::Channel<std::string>::unbounded();
    to_agent_ = std::move(rx);
    session = std::make_shared<Session>(std::move(tx));
    session->agent_id = fresh_agent_id();
    session->session_id = "s1";
    session->speaks_v2 = speaks_v2;
    session->unattended = false;
    session->stop = std::make_shared<StopFlag>();
    session->state.with([&](HoldState& s) {
      s.session_id = "s1";
      s.agent_id = session->agent_id;
      s.backend = "claude";
      s.speaks_v2 = speaks_v2;
    });
    lines_.emplace(keep_every_line(*session));
    auto [rq_tx, rq_rx] = sync::Channel<acp::Rpc>::unbounded();
    auto [rp_tx, rp_rx] = sync::Channel<acp::Rpc>::unbounded();
    requests_ = std::move(rq_tx);
    replies_ = std::move(rp_tx);
    requests_rx_ = std::move(rq_rx);
    replies_rx_ = std::move(rp_rx);
    caught_up = std::make_shared<sync::Latch>();
  }

  // A session whose agent is a real child: the loop reads the child's queues and the holder's
  // answers go to its stdin.
  Rig(sync::Sender<std::string> writer, sync::Receiver<acp::Rpc> requests, sync::Receiver<acp::Rpc> replies) {
    session = std::make_shared<Session>(std::move(writer));
    session->agent_id = fresh_agent_id();
    session->session_id = "s1";
    session->stop = std::make_shared<StopFlag>();
    session->state.with([&](HoldState& s) {
      s.session_id = "s1";
      s.agent_id = session->agent_id;
      s.backend = "claude";
    });
    lines_.emplace(keep_every_line(*session));
    requests_rx_ = std::move(requests);
    replies_rx_ = std::move(replies);
    caught_up = std::make_shared<sync::Latch>();
  }

  // The child whose stdout reader may take the loop's work (as a serving holder lets it), if any.
  acp::AcpChild* reader_child = nullptr;

  ~Rig() {
    close();
    end_terminals(session->agent_id);
    forget_offturn(session->agent_id);
    session->stop->set();
  }

  void start() {
    loop_ = std::thread(
        [s = session, rq = std::move(*requests_rx_), rp = std::move(*replies_rx_), c = caught_up,
         child = reader_child]() mutable { run_child_loop(s, std::move(rq), std::move(rp), c, child); });
  }

  // Ends both channels and waits for the loop to finish.
  void close() {
    requests_.reset();
    replies_.reset();
    if (loop_.joinable()) loop_.join();
  }

  void agent_sends(acp::Rpc m) { requests_->send(std::move(m)); }
  void agent_replies(acp::Rpc m) { replies_->send(std::move(m)); }
  void close_requests() { requests_.reset(); }

  // The next holder line, parsed; nothing within the time.
  std::optional<Json> line(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    for (;;) {
      auto got = lines_->recv_for(within);
      if (!got) return std::nullopt;
      if (const auto* item = std::get_if<std::shared_ptr<const std::string>>(&*got))
        return Json::parse(**item);
      if (std::holds_alternative<sync::Closed>(*got)) return std::nullopt;
    }
  }
  // A line already sent, without waiting.
  std::optional<Json> pending_line() { return line(std::chrono::milliseconds(0)); }

  // The next JSON-RPC message the holder wrote to the agent.
  std::optional<Json> to_agent(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto got = to_agent_->recv_for(within);
    if (!got) return std::nullopt;
    return Json::parse(*got);
  }

  template <class F>
  auto with_state(F&& fn) {
    return session->state.with(std::forward<F>(fn));
  }

  std::shared_ptr<Session> session;
  std::shared_ptr<sync::Latch> caught_up;

 private:
  std::optional<sync::Receiver<std::string>> to_agent_;
  // The test reads the holder's lines as a client would, but on a loaded machine it can fall more
  // than the ring behind a flood: it keeps every line, so what it checks is what the holder sent.
  static sync::Subscriber<std::string> keep_every_line(Session& s) {
    return s.lines.subscribe_keeping([](const std::string&) { return true; });
  }
  std::optional<sync::Subscriber<std::string>> lines_;
  std::optional<sync::Sender<acp::Rpc>> requests_;
  std::optional<sync::Sender<acp::Rpc>> replies_;
  std::optional<sync::Receiver<acp::Rpc>> requests_rx_;
  std::optional<sync::Receiver<acp::Rpc>> replies_rx_;
  std::thread loop_;
};

inline acp::Rpc notification(std::string method, Json params) {
  return acp::Rpc::notify(std::move(method), std::move(params));
}

inline acp::Rpc session_update(Json update, std::string session_id = "s1") {
  return notification("session/update",
                      Json{{"sessionId", std::move(session_id)}, {"update", std::move(update)}});
}

inline acp::Rpc agent_message(const char* text) {
  return session_update(
      Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}

}  // namespace talvo::holder::rig

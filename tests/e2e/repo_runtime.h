// A real runtime on a fresh data root whose one project is a real repository, for the tests that
// talk to it over the socket as a client would.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures/fake-acp-agent/fake_agent.h"
#include "git/git_fixture.h"
#include "store/registry/registry.h"
#include "store/settings/settings.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/records.h"
#include "support/runtime_process.h"

namespace talvo::e2e {

using testing::FrameClient;
using testing::RuntimeProcess;
using testing::TempDir;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

inline constexpr auto kTurn = 60s;

inline Json answer_of(const std::optional<protocol::Frame>& f) {
  if (!f) return "no answer";
  if (const auto* res = f->as_res()) return res->body;
  return f->to_line();
}

// One request's outcome as the client saw it, with the events that came before the answer.
struct Call {
  Json body;                         // the "res" body; null when refused or unanswered
  std::optional<protocol::Err> err;  // the "err" frame
  std::vector<std::string> events;   // the methods of the events read while waiting
  bool answered = false;

  // "code: message" of a refusal; "(answered) <body>" or "no answer" otherwise.
  std::string refusal() const {
    if (err) return err->code + ": " + err->message;
    return answered ? "(answered) " + body.dump() : "no answer";
  }
  // How many "registry.changed" came before the answer.
  std::size_t changes() const {
    return static_cast<std::size_t>(std::ranges::count(events, "registry.changed"));
  }
};

// A runtime started on a data root that holds its saved registry and settings, and a client that
// has shaken hands with it.
struct RuntimeSession {
  stdfs::path home;
  std::unique_ptr<RuntimeProcess> rt;
  std::optional<FrameClient> c;
  int seq = 0;
  // Every event this session read, in order: (method, params).
  std::vector<std::pair<std::string, Json>> seen;
  // Extra "K=V" environment entries for the runtime.
  std::vector<std::string> env;

  // Saves the registry (and settings) into `data_root` and starts the runtime there.
  void start_on(const stdfs::path& data_root, const registry::Registry& reg,
                const std::optional<settings::Settings>& set = std::nullopt) {
    ASSERT_TRUE(reg.save(data_root / "registry.json").has_value());
    if (set) {
      ASSERT_TRUE(set->save(data_root / "settings.json").has_value());
    }
    home = data_root;
    ASSERT_NO_FATAL_FAILURE(restart());
  }

  // Starts the runtime (again) on the same data root, after it ended.
  void restart() {
    c.reset();
    rt = RuntimeProcess::start(home, env);
    ASSERT_NE(rt, nullptr);
    c = rt->connect();
    ASSERT_TRUE(c) << "the runtime did not listen; its standard error:\n" << stderr_tail();
    ASSERT_TRUE(c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}))
        << "the runtime did not answer the handshake; its standard error:\n"
        << stderr_tail();
  }

  // Kills the runtime at once, as a crash would, and starts it again on the same data root.
  void crash_and_restart() {
    ASSERT_EQ(::kill(rt->pid(), SIGKILL), 0);
    ASSERT_TRUE(rt->wait_exit());
    ASSERT_NO_FATAL_FAILURE(restart());
  }

  // The last lines the runtime wrote on standard error (where a crash reports itself).
  std::string stderr_tail(std::size_t n = 60) const {
    if (!rt) return "";
    const auto lines = rt->lines();
    std::string out;
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
      out += lines[i] + "\n";
    return out;
  }

  void quit() {
    auto bye = c->request("bye", "quit_runtime");
    EXPECT_TRUE(bye && bye->as_res()) << "the runtime did not answer quit; its standard error:\n"
                                      << stderr_tail();
    EXPECT_TRUE(rt->wait_exit());
    c.reset();
  }

  // Sends one request and reads until its answer, keeping the events that come first.
  Call call(const std::string& method, Json params, std::chrono::milliseconds wait = 30s) {
    const std::string id = "r" + std::to_string(++seq);
    Call out;
    if (!c->send(protocol::Frame::req(id, method, std::move(params)))) return out;
    while (auto frame = c->read_frame(wait)) {
      if (const auto* ev = frame->as_event()) {
        out.events.push_back(ev->method);
        seen.emplace_back(ev->method, ev->params);
      } else if (const auto* res = frame->as_res(); res != nullptr && res->id == id) {
        out.body = res->body;
        out.answered = true;
        return out;
      } else if (const auto* err = frame->as_err(); err != nullptr && err->id == id) {
        out.err = *err;
        out.answered = true;
        return out;
      }
    }
    return out;
  }

  // The body of an answer that has to be a success.
  Json ok(const std::string& method, Json params) {
    const Call r = call(method, params);
    EXPECT_TRUE(r.answered && !r.err) << method << " " << params.dump() << ": " << r.refusal();
    return r.body;
  }

  // "code: message" of a request that has to be refused.
  std::string refused(const std::string& method, Json params) {
    return call(method, std::move(params)).refusal();
  }

  // Whether "registry.changed" came before the answer or comes within a deadline after it: the
  // event and the answer travel apart. Await every change a test makes, so none is left over for
  // the next request.
  bool saw_change(const Call& r) {
    if (r.changes() > 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = c->read_frame(10s);
      if (!frame) return false;
      if (const auto* ev = frame->as_event()) {
        seen.emplace_back(ev->method, ev->params);
        if (ev->method == "registry.changed") return true;
      }
    }
    return false;
  }

  // Reads events until `n` bus events of `topic` have been seen in all; those seen. Fewer when
  // the deadline passes first.
  std::vector<Json> bus_events(std::string_view topic, std::size_t n, std::chrono::milliseconds wait = 10s) {
    const auto of_topic = [&] {
      std::vector<Json> out;
      for (const auto& [method, params] : seen) {
        if (method == "bus.event" && params.value("topic", "") == topic) out.push_back(params);
      }
      return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (of_topic().size() < n && std::chrono::steady_clock::now() < deadline) {
      auto frame = c->read_frame(wait);
      if (!frame) break;
      if (const auto* ev = frame->as_event()) seen.emplace_back(ev->method, ev->params);
    }
    return of_topic();
  }

  // The body of an answer that has to be a success announced with "registry.changed".
  Json changed(const std::string& method, Json params) {
    const Call r = call(method, params);
    EXPECT_TRUE(r.answered && !r.err) << method << " " << params.dump() << ": " << r.refusal();
    EXPECT_TRUE(saw_change(r)) << method << " sent no registry.changed";
    return r.body;
  }

  // The registry's part of a fresh snapshot.
  Json snapshot() {
    const Json snap = ok("snapshot", Json::object());
    return snap.contains("snapshot") ? snap["snapshot"] : snap;
  }

  // The "setup" of worktree `id` in a fresh snapshot (null when it has none).
  Json setup_of(const std::string& id) {
    const Json snap = snapshot();
    for (const auto& p : snap["projects"]) {
      for (const auto& w : p["worktrees"]) {
        if (w.value("id", "") == id) return w.value("setup", Json());
      }
    }
    return "no worktree " + id;
  }
  // Waits, event by event (each kept in `seen`), until the setup of worktree `id` is something
  // other than running; its last value at the deadline otherwise.
  Json settled_setup(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Json now = setup_of(id);
    while (now == Json{{"state", "running"}} && std::chrono::steady_clock::now() < deadline) {
      if (auto frame = c->read_frame(200ms)) {
        if (const auto* ev = frame->as_event()) seen.emplace_back(ev->method, ev->params);
      }
      now = setup_of(id);
    }
    return now;
  }
};

// A runtime on a fresh data root whose one project ("p1", worktree "w-main") is a real repository,
// with the given backends and agents, and a client that has shaken hands.
struct RepoRuntime : RuntimeSession {
  TempDir tmp;

  void start(std::vector<backend::CustomBackend> backends, std::vector<registry::AgentRec> agents = {}) {
    const stdfs::path repo = testing::gitfx::make_repo(tmp / "repo");
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
    reg.agents = std::move(agents);
    settings::Settings set;
    set.custom_backends = std::move(backends);
    ASSERT_NO_FATAL_FAILURE(start_on(tmp / "data", reg, set));
  }

  // Reads events until the agent asks for something; false when it does not within the deadline.
  bool await_need(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + kTurn;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = c->read_frame(kTurn);
      if (!frame) return false;
      const auto* ev = frame->as_event();
      if (ev != nullptr && ev->method == "agent.need" && ev->params.is_object() &&
          ev->params.value("agent_id", "") == id) {
        return true;
      }
    }
    return false;
  }
};

// Environment entries that preload the shim built beside the test programs
// (tests/fixtures/kill-at-rename) into the runtime, with its variables `armed` ("K=V" entries). A
// checked build's runtime accepts a library loaded ahead of its sanitizer's.
inline std::vector<std::string> preloaded_shim(std::vector<std::string> armed) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env{
      "LD_PRELOAD=" + (stdfs::path(TALVO_BIN_DIR) / "libtalvo_kill_at_rename.so").string(),
      std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
          "verify_asan_link_order=0"};
  for (auto& entry : armed) env.push_back(std::move(entry));
  return env;
}

// The shim armed to kill the runtime just before the n-th rename onto a path that contains `text`.
inline std::vector<std::string> killed_before_rename(const std::string& text, int n) {
  return preloaded_shim({"TALVO_TEST_KILL_RENAME=" + text + ":" + std::to_string(n)});
}

// The same, counting only the renames made once the file `from` exists.
inline std::vector<std::string> killed_before_rename_from(const std::string& text, int n,
                                                          const std::string& from) {
  return preloaded_shim(
      {"TALVO_TEST_KILL_RENAME=" + text + ":" + std::to_string(n), "TALVO_TEST_KILL_RENAME_FROM=" + from});
}

// The same shim, making every rename onto a path that contains `text` wait `wait` first.
inline std::vector<std::string> slowed_renames(const std::string& text, std::chrono::milliseconds wait) {
  return preloaded_shim({"TALVO_TEST_SLOW_RENAME=" + text + ":" + std::to_string(wait.count())});
}

// The fake ACP agent `fake` as the user-defined backend `id`.
inline backend::CustomBackend fake_backend(const testing::FakeAgent& fake, std::string id) {
  backend::CustomBackend b;
  b.id = std::move(id);
  b.name = "Quick";
  b.command = fake.program().string();
  b.args = {fake.scenario().string()};
  b.env = {{"FAKE_ACP_LOG", fake.log().string()}};
  return b;
}

// An agent of `backend` in worktree "w-main" whose saved session is `session_id`. Every agent of
// the registry sleeps when the runtime starts; a send wakes it.
inline registry::AgentRec sleeping_agent(std::string backend, std::string session_id) {
  registry::AgentRec a;
  a.id = registry::new_id();
  a.worktree_id = "w-main";
  a.backend = std::move(backend);
  a.grok_session_id = std::move(session_id);
  return a;
}

// ---- councils

// A streamed reply line of the fake agent in session "s-1".
inline Json fake_agent_says(const std::string& text) {
  Json update = Json::parse(R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text"}})");
  update["content"]["text"] = text;
  return Json{{"notify", "session/update"}, {"params", Json{{"sessionId", "s-1"}, {"update", update}}}};
}

// A fake ACP agent's scenario whose sessions load again, that answers every prompt with `turn`'s
// steps and ends its turn.
inline std::string agent_doing(Json turn) {
  Json on = Json::parse(R"({
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}],
    "session/load": [{"result": {}}]})");
  turn.push_back(Json::parse(R"({"result": {"stopReason": "end_turn"}})"));
  on["session/prompt"] = std::move(turn);
  return Json{{"on", on}}.dump();
}

// A fake ACP agent's scenario that answers every prompt with `reply` and ends its turn.
inline std::string agent_answering(const std::string& reply) {
  return agent_doing(Json::array({fake_agent_says(reply)}));
}

}  // namespace talvo::e2e

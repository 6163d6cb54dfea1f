// The serve loop of a booted holder: its shared state, the start prefetch, the child message loop,
// the accept loop over the attach channel and the end that kills everything the agent left.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "agents/acp/acp_term.h"
#include "agents/holder/holder.h"
#include "base/common/env.h"
#include "core/config/config.h"
#include "platform/dirs.h"
#include "usage/agy.h"

namespace talvo::holder {
namespace {

// How long a new holder waits for the child message loop to catch up before it accepts
// connections, so an early supervisor sees what the agent sent at start in its hello: 5 s unless
// detail::set_catch_up_wait changed it.
std::atomic<std::chrono::milliseconds::rep> g_catch_up_wait_ms{5'000};
// After this long an unanswered prefetch is reported once.
constexpr auto kPrefetchWatch = std::chrono::seconds(15);
// How long the end waits for the holder's threads; a thread still running then is reported.
constexpr auto kServeJoinGrace = std::chrono::seconds(10);

bool env_has(const acp::EnvPairs& env, std::string_view name) {
  return std::ranges::any_of(env, [&](const auto& pair) { return pair.first == name; });
}

std::optional<std::string> env_value(const acp::EnvPairs& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : env) {
    if (key == name) found = value;  // a later pair replaces an earlier one
  }
  return found;
}

bool present_non_null(const Json& v, std::string_view pointer) {
  const Json* at = json_at(v, pointer);
  return at && !at->is_null();
}

// The context meter of an agy session, read under VESK_USAGE_HOME, else the user's home.
std::optional<Json> agy_usage_at_start(const std::string& session_id) {
  std::optional<std::filesystem::path> home;
  if (auto var = env::var("VESK_USAGE_HOME")) {
    home = std::filesystem::path(*var);
  } else {
    home = platform::home_dir();
  }
  if (!home) return std::nullopt;
  return usage::agy::latest_context(*home, session_id);
}

HoldState state_at_start(const Booted& booted, const HoldArgs& args, bool grok_models) {
  HoldState s;
  s.session_id = booted.session_id;
  s.backend = args.backend;
  s.agent_id = args.agent_id;
  s.pid = booted.pid;
  s.grok_models = grok_models;
  s.speaks_v2 = booted.speaks_v2;
  const Json& init = booted.init;

  if (acp::ProtocolVersion::from_init_result(init) == acp::ProtocolVersion::V2) {
    s.embedded_context = present_non_null(init, "/capabilities/session/prompt/embeddedContext");
  } else {
    const Json* embedded = json_at(init, "/agentCapabilities/promptCapabilities/embeddedContext");
    s.embedded_context = embedded && embedded->is_boolean() && embedded->get<bool>();
  }
  if (booted.speaks_v2) {
    s.can_load = present_non_null(init, "/capabilities/session");
  } else {
    const Json* load = json_at(init, "/agentCapabilities/loadSession");
    s.can_load =
        (load && *load == Json(true)) || json_at(init, "/agentCapabilities/sessionCapabilities/resume");
  }
  // A saved session that was gone and replaced by a new one has nothing to replay.
  s.replaying = booted.speaks_v2 && booted.resumed && args.replay_history;

  if (booted.speaks_v2) {
    const Json* commands = json_at(booted.opened, "/availableCommands");
    if (commands && commands->is_array()) s.commands.assign(commands->begin(), commands->end());
  }
  s.options = config::options_from_open(grok_models, booted.opened);
  s.grok_catalog = config::grok_catalog(booted.opened);

  if (args.backend == "kimi") {
    if (auto home = env_value(args.env, "KIMI_CODE_HOME")) {
      s.kimi_home = *home;
    } else if (const char* var = std::getenv("KIMI_CODE_HOME")) {
      s.kimi_home = var;
    } else if (auto user = platform::home_dir()) {
      s.kimi_home = *user / ".kimi-code";
    }
  }
  // A reopened agy session shows how full its context was from its own transcript.
  if (args.backend == "agy" && args.session_id) s.usage = agy_usage_at_start(s.session_id);
  s.prefetch_on = args.backend == "claude";
  return s;
}

}  // namespace

msg::Hello hello_of(const HoldState& s) {
  msg::Hello h;
  h.session_id = s.session_id;
  h.status = s.status;
  h.pid = s.pid;
  h.live = s.live;
  h.transcript = s.transcript;
  h.needs.reserve(s.needs.size());
  for (const auto& [key, need] : s.needs) h.needs.push_back(need);
  h.commands = s.commands;
  h.config = config::state(s.options, s.usage);
  h.prompt_caps.embedded_context = s.embedded_context;
  h.can_load = s.can_load;
  h.steering = s.speaks_v2;
  h.seq = s.seq;
  return h;
}

void prefetch_context(const std::shared_ptr<Session>& session) {
  std::uint64_t id = 0;
  {
    auto st = session->state.lock();
    if (!st->prefetch_on) return;
    id = ++st->next_usage_id;
    st->prefetch_id = id;
    st->prefetches.insert(id);
  }
  session->push(acp::Rpc::req(id, "_vesk/context_usage", Json{{"sessionId", session->session_id}}));
  // The watchdog only reports; it ends early when the holder stops.
  std::weak_ptr<Session> weak = session;
  auto stop = session->stop;
  (void)sync::try_spawn("holder-prefetch", [weak, stop, id] {
    if (stop && stop->wait_until(sync::deadline_after(kPrefetchWatch))) return;
    auto held = weak.lock();
    if (!held) return;
    bool unanswered = false;
    {
      auto st = held->state.lock();
      unanswered = st->prefetches.contains(id);
    }
    if (unanswered) {
      const std::string line =
          fmt::format("holder: context prefetch {} unanswered after {}s\n", id,
                      std::chrono::duration_cast<std::chrono::seconds>(kPrefetchWatch).count());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  });
}

void serve(Booted booted, const HoldArgs& args, sync::Receiver<PipeEnd> conns, std::shared_ptr<StopFlag> stop,
           bool grok_models) {
  auto child = std::make_shared<acp::AcpChild>(std::move(booted.child));
  auto session = std::make_shared<Session>(child->outgoing());
  session->agent_id = args.agent_id;
  session->session_id = booted.session_id;
  session->speaks_v2 = booted.speaks_v2;
  session->stop = stop;
  std::weak_ptr<acp::AcpChild> weak_child = child;
  session->clear_stderr_tail = [weak_child] {
    if (auto c = weak_child.lock()) c->clear_stderr_tail();
  };
  session->stderr_tail = [weak_child] {
    if (auto c = weak_child.lock()) return c->stderr_tail();
    return std::vector<std::string>();
  };
  *session->state.lock() = state_at_start(booted, args, grok_models);

  session->unattended = env_has(args.env, "VESK_UNATTENDED");
  session->auto_allow.store((env_has(args.env, "VESK_FLOW_NODE") || env_has(args.env, "VESK_AUTO_ALLOW")) &&
                            !env_has(args.env, "VESK_FLOW_FORCE_OFF"));
  {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(args.cwd, ec);
    std::unique_lock lock(session->workdir_mu);
    session->workdir.cwd = ec ? args.cwd : canonical;
    session->workdir.env = args.env;
  }

  if (!session->unattended && args.session_id) prefetch_context(session);

  sync::TaskGroup threads("holder");
  auto caught_up = std::make_shared<sync::Latch>();
  {
    auto requests = std::move(child->inbox());
    auto replies = std::move(child->replies());
    auto loop = threads.start("holder-loop", [session, caught_up, child, requests = std::move(requests),
                                              replies = std::move(replies)](std::stop_token token) mutable {
      // The runtime's exit stops every group: the holder then winds down as on a stop.
      const std::stop_callback on_exit(token, [&session] { session->stop->set(); });
      run_child_loop(session, std::move(requests), std::move(replies), caught_up, child.get());
      // A loop that ended can no longer catch up; nobody waits for it any more.
      caught_up->set();
      // The agent's output ended: the holder ends with it.
      session->stop->set();
    });
    if (!loop) {
      std::fputs(fmt::format("holder: {}\n", loop.error().fmt()).c_str(), stderr);
      stop->set();
    }
  }

  // Waits for the loop to catch up, for at most the catch-up wait, and no longer than the holder
  // lives.
  const auto catch_deadline = sync::deadline_after(std::chrono::milliseconds(g_catch_up_wait_ms.load()));
  {
    auto wake = std::make_shared<sync::Signal>();
    stop->add_waker(wake);
    while (!caught_up->is_set() && !stop->is_set() && sync::Clock::now() < catch_deadline) {
      // The latch has no waker of its own; a short slice keeps the wait responsive to both.
      if (caught_up->wait_for(std::chrono::milliseconds(20))) break;
      (void)wake->take();
    }
    stop->remove_waker(wake);
  }

  // The accept loop.
  std::vector<std::shared_ptr<PipeEnd>> open;
  auto wake = std::make_shared<sync::Signal>();
  conns.set_waker(wake);
  stop->add_waker(wake);
  while (!stop->is_set()) {
    auto next = conns.try_recv();
    if (!next) {
      if (next.error() == sync::RecvError::closed) break;
      wake->wait();
      continue;
    }
    std::erase_if(open, [](const auto& conn) { return conn.use_count() == 1; });
    auto conn = std::make_shared<PipeEnd>(std::move(*next));
    auto started = threads.start(
        "holder-conn", [session, conn, &threads](std::stop_token) { handle_client(session, conn, threads); });
    if (started) open.push_back(std::move(conn));
  }
  conns.set_waker(nullptr);
  stop->remove_waker(wake);

  // The end.
  stop->set();
  for (const auto& conn : open) (void)::shutdown(conn->fd(), SHUT_RDWR);
  acp_term::terms().kill_owner(args.agent_id);
  session->state.with([&](HoldState& s) { end_offturn(s, args.agent_id); });
  reap_pgid(booted.pid);
  child->process().kill_group(SIGKILL);
  (void)threads.stop_and_join(sync::deadline_after(kServeJoinGrace));
  conns.close();
}

namespace detail {

void set_catch_up_wait(std::chrono::milliseconds wait) { g_catch_up_wait_ms.store(wait.count()); }

}  // namespace detail

}  // namespace talvo::holder

// talvo: the long-running runtime. No command-line arguments; configured by the environment and
// the data root.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/log.h"
#include "base/sync/latch.h"
#include "base/sync/threads.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "runtime/exit.h"
#include "runtime/loops.h"
#include "runtime/relay_link.h"
#include "runtime/runtime.h"
#include "runtime/tray.h"
#include "store/root/migrate.h"
#include "store/root/paths.h"
#include "store/root/procs.h"
#include "wire/server.h"

namespace {

using namespace talvo;

// Every session holder and every client connection is a thread of this process, and glibc gives
// threads their own malloc arenas (up to eight per core). Streamed text grows strings by appends
// on those threads, and each arena keeps the holes the grown strings leave behind for itself:
// under a steady stream the process held about twice what it used. One arena shares its holes
// between all threads; the runtime's threads mostly wait on sockets, so they seldom contend for it.
constexpr int kMallocArenas = 1;

// SIGTERM is taken by one thread with sigwait; every other thread keeps it blocked.
void block_termination_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// The first SIGTERM: agents get at most 2 s to stop, then the process ends with status 0.
void start_sigterm_handler(std::shared_ptr<runtime::Runtime> rt) {
  sync::spawn("sigterm", [rt = std::move(rt)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0 || sig != SIGTERM) {
    }
    server::life("exit: SIGTERM");
    // The user's terminals are hung up beside the agents' shutdown, so their jobs do not wait for it.
    sync::spawn("shutdown-terminals", [rt] { rt->terms().kill_all(); });
    auto done = std::make_shared<sync::Latch>();
    sync::spawn("shutdown", [rt, done] {
      rt->shutdown_agents();
      done->set();
    });
    done->wait_for(std::chrono::seconds(2));
    runtime::exit(0);
  });
}

// How often orphans the runtime adopted and that ended are reaped.
constexpr auto kAdoptedReap = std::chrono::seconds(2);

// The runtime is a child subreaper: what a terminal's command or an agent leaves behind when its
// parent ends stays below the runtime, so ending a terminal still finds it. Those orphans are the
// runtime's children then, and the ones that end are reaped here.
void adopt_orphans(std::shared_ptr<runtime::Runtime> rt) {
  if (auto made = proc::become_subreaper(); !made) {
    server::life(fmt::format("not a child subreaper: {}", made.error().fmt()));
    return;
  }
  sync::spawn("reaper", [rt = std::move(rt)] {
    while (!rt->stopping().wait_for(kAdoptedReap)) (void)proc::reap_adopted();
  });
}

// The background loops' times: the product's. In the checked build a test of a runtime in its own
// process may shorten the tick's period with TALVO_TEST_TICK_MS (whole milliseconds), so that what
// the tick tries again or sweeps comes within the test's wait instead of after twenty seconds.
// Never in other builds.
runtime::BackgroundOptions background_options() {
  runtime::BackgroundOptions options;
#ifndef NDEBUG
  if (const auto text = env::var("TALVO_TEST_TICK_MS")) {
    unsigned ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc{} && end == text->data() + text->size() && ms > 0) {
      options.times.tick_period = std::chrono::milliseconds(ms);
    }
  }
#endif
  return options;
}

[[noreturn]] void exit_after_stop() {
  server::life("exit");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  runtime::exit(0);
}

}  // namespace

int main(int argc, char** /*argv*/) {
  // Nothing, not even the data root, is touched for a call with arguments.
  if (argc > 1) {
    log::write_stderr("usage: talvo (no arguments; see README.md)\n");
    return 2;
  }
  // Before any thread starts, so that none has taken an arena of its own yet.
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  if (auto note = paths::adopt_login_env()) {
    // Logged once the build id is known, in the runtime's own line format.
    server::life(*note);
  }
  paths::own_build_id();
  paths::link_bundled_skills();

  auto migration = migrate::migrate_default_user();
  if (!migration) {
    log::write_stderr(fmt::format("talvo: Vesk -> Talvo migration failed: {}\n", migration.error().fmt()));
    log::write_stderr(
        "talvo: refusing to start with an empty data root so migration can retry after fixing the error.\n");
    return 1;
  }

  const paths::Paths paths = paths::Paths::default_user();

  auto lock = server::lock(paths);
  if (!lock) {
    std::string holder = fs::read_file(paths.runtime_lock()).value_or("");
    server::life(fmt::format("not starting: {} (lock held by pid {})", lock.error().fmt(), holder));
    return 1;
  }
  server::life(fmt::format("start (parent pid {})", ::getppid()));
  server::life(server::raise_descriptor_limit());
  if (auto note = migration->log_message()) server::life(*note);
  if (const std::uint64_t stopped = procs::reap(paths.procs()); stopped != 0) {
    server::life(fmt::format("stopped {} process group(s) left by a runtime that died", stopped));
  }
  // Every thread from here on keeps SIGTERM blocked; only the handler thread takes it.
  block_termination_signal();
  procs::persist_to(paths.procs());

  paths::RuntimeConfig config = paths::RuntimeConfig::production();
  config.apply_grok_overrides();

  auto built = runtime::Runtime::with_mac(paths, std::move(config));
  if (!built) {
    log::write_stderr(fmt::format("runtime: {}\n", built.error().fmt()));
    // Background threads (the process book's writer) are running: end without static destructors.
    std::_Exit(1);
  }
  const std::shared_ptr<runtime::Runtime> rt = std::move(*built);

  start_sigterm_handler(rt);
  adopt_orphans(rt);
  // The background tasks, among them the event reactor: agent events move turns along (the next
  // queued prompt, statuses, waiters) from here on.
  if (auto background = runtime::start_background(*rt, background_options()); !background) {
    log::write_stderr(fmt::format("runtime: {}\n", background.error().fmt()));
    std::_Exit(1);
  }
  if (auto relay = runtime::start_relay_supervisor(*rt); !relay) {
    log::write_stderr(fmt::format("runtime: {}\n", relay.error().fmt()));
    std::_Exit(1);
  }
  // The socket server is a root task: when it fails (the socket cannot be set up, another runtime
  // took the data root over, or a fault escapes it) the runtime leaves through the exit path.
  sync::spawn("serve", [rt, lock_fd = lock->fd()] {
    Result<void> served;
    if (auto fault = sync::contain([&] { served = server::serve(rt, rt->paths(), {.lock_fd = lock_fd}); })) {
      served = fail(error::Error::msg(*fault));
    }
    if (!served) {
      server::life(fmt::format("exit: serve: {}", served.error().fmt()));
      runtime::exit(1);
    }
  });

  if (!tray::should_show()) {
    rt->stopping().wait();
    exit_after_stop();
  }
  tray::Hooks hooks;
  hooks.send_event = [rt](protocol::Frame frame) { rt->events().send(std::move(frame)); };
  hooks.quit = [rt] {
    server::life("Quit Talvo from the menu bar");
    rt->quit_everything();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    runtime::exit(0);
  };
  tray::run_blocking(rt->stopping(), hooks);
  exit_after_stop();
}

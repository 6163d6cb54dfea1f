// The runtime's threads: `spawn` for its root threads, `try_spawn` for threads of one unit of
// work, `contain` for their roots.
#pragma once

#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/common/error.h"
#include "base/sync/basics.h"

namespace talvo::sync {

// Starts a detached thread named `name` (cut to the 15 bytes Linux keeps, at a UTF-8 boundary)
// that runs `fn`. There is no handle: whoever needs to know when the thread is done waits on
// something it signals (a Latch, a Channel closing). `fn` should own, by shared_ptr, what it uses.
// An exception escaping `fn` is a bug: "thread {name} panicked: {what}" goes to stderr and the
// process aborts. Failing to start a thread aborts the same way: use `spawn` only for the
// runtime's own root threads, and `try_spawn` for threads that serve one unit of work.
void spawn(std::string_view name, std::move_only_function<void()> fn);

// Like `spawn`, but a thread that cannot be started (the system's thread or memory limit) is that
// caller's error ("cannot start thread {name}: {why}", kind io) instead of the end of the process.
// On failure `fn` has been destroyed without running, so it must own what it holds (RAII), and the
// caller ends the unit it was starting (closes the connection, answers the request with the error).
Result<void> try_spawn(std::string_view name, std::move_only_function<void()> fn);

// Runs `fn` and returns the text of an exception escaping it (a failed allocation included), or
// nothing when it returned normally. Thread roots of one unit of work (a request, a connection, a
// reader of one child) use it so that a fault there ends that unit with an error, not the process.
template <class F>
std::optional<std::string> contain(F&& fn) {
  try {
    std::forward<F>(fn)();
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::string("out of memory");
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

namespace testing {
// Makes the next `count` thread starts through `try_spawn` (and the request pool's worker starts)
// fail as if the system refused them, so tests can drive the failure paths without exhausting the
// machine. Zero restores normal starts.
void fail_thread_starts(int count);
// True (and uses up one of the failures set above) when the next thread start must fail.
bool take_thread_start_failure();
}  // namespace testing

}  // namespace talvo::sync

#include "core/flows/flow_pending.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/sync/basics.h"
#include "base/sync/locks.h"
#include "base/sync/signal.h"
#include "base/sync/threads.h"
#include "base/system/fs.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

SharedText pending_cause_text(const StartCause& cause) {
  return std::make_shared<const std::string>(json::dump(cause.to_ojson()));
}

// Writes the state to `file`, or removes the file when nothing waits.
Saved pending_write(const stdfs::path& file, const PendingState& state) {
  if (!state.waiting) {
    std::error_code ec;
    stdfs::remove(file, ec);
    if (ec) return fail(fs::from_ec(ec, file));
    return {};
  }
  if (auto made = fs::create_dir_all(file.parent_path()); !made) return made;
  return fs::write_atomic(file, state.text(), 0600);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The containers

CauseQueue::CauseQueue(std::initializer_list<StartCause> causes) {
  for (const auto& cause : causes) push_back(cause);
}

void CauseQueue::push_back(StartCause cause) {
  texts_.push_back(pending_cause_text(cause));
  causes_.push_back(std::move(cause));
}

StartCause CauseQueue::take(std::size_t at) {
  const auto offset = static_cast<std::ptrdiff_t>(at);
  StartCause cause = std::move(causes_[at]);
  causes_.erase(causes_.begin() + offset);
  texts_.erase(texts_.begin() + offset);
  return cause;
}

void CauseQueue::insert(std::size_t at, StartCause cause) {
  const auto offset = static_cast<std::ptrdiff_t>(at);
  texts_.insert(texts_.begin() + offset, pending_cause_text(cause));
  causes_.insert(causes_.begin() + offset, std::move(cause));
}

void CauseQueue::clear() {
  causes_.clear();
  texts_.clear();
}

void HeldEvents::insert_or_assign(Key key, bus::BusEvent event) {
  TaskPending entry{key.first, key.second, std::move(event)};
  texts_.insert_or_assign(key, std::make_shared<const std::string>(json::dump(entry.to_ojson())));
  events_.insert_or_assign(std::move(key), std::move(entry.event));
}

HeldEvents::const_iterator HeldEvents::erase(const_iterator it) {
  texts_.erase(it->first);
  return events_.erase(it);
}

void HeldEvents::clear() {
  events_.clear();
  texts_.clear();
}

// ---------------------------------------------------------------------------------------------
// The state and its text

PendingState PendingState::of(const std::map<std::string, CauseQueue>& queued, const HeldEvents& held,
                              const std::optional<std::string>& routed,
                              const std::map<std::string, CauseQueue>& taking) {
  PendingState state;
  state.routed = routed;
  state.waiting = !held.empty() || routed.has_value();
  for (const auto& [flow, queue] : queued) state.waiting = state.waiting || !queue.empty();
  for (const auto& [flow, queue] : taking) state.waiting = state.waiting || !queue.empty();
  if (!state.waiting) return state;
  state.starts.reserve(queued.size() + taking.size());
  for (const auto& [flow, queue] : queued) {
    std::vector<SharedText> texts;
    if (const auto taken = taking.find(flow); taken != taking.end())
      texts.assign(taken->second.texts().begin(), taken->second.texts().end());
    texts.insert(texts.end(), queue.texts().begin(), queue.texts().end());
    state.starts.emplace_back(flow, std::move(texts));
  }
  for (const auto& [flow, queue] : taking) {
    if (queue.empty() || queued.contains(flow)) continue;
    state.starts.emplace_back(flow, std::vector<SharedText>(queue.texts().begin(), queue.texts().end()));
  }
  state.tasks.reserve(held.size());
  for (const auto& [key, text] : held.texts()) state.tasks.push_back(text);
  return state;
}

std::string PendingState::text() const {
  std::size_t size = 32;
  for (const auto& [flow, causes] : starts) {
    size += flow.size() + 8;
    for (const auto& cause : causes) size += cause->size() + 2;
  }
  for (const auto& task : tasks) size += task->size() + 2;
  std::string out;
  out.reserve(size);
  // Each element on a line of its own after `open`, separated by commas; `close` after the last.
  const auto list = [&](std::string_view open, const std::vector<SharedText>& items, std::string_view close) {
    out += open;
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      out += *items[i];
    }
    out += close;
  };
  out += "{\"starts\":{";
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (i > 0) out += ',';
    out += json::quote(starts[i].first);
    list(":[", starts[i].second, "]");
  }
  list("},\"tasks\":[", tasks, "]");
  if (routed) out += ",\"routed\":" + json::quote(*routed);
  out += "}\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// The writer

struct PendingWriter::Slot {
  explicit Slot(Write w) : write(std::move(w)) {}

  const Write write;
  sync::Signal wake;  // a state was posted, or the thread is asked to stop

  // Held by a caller writing itself, so such writes never overlap.
  sync::Mutex<sync::Unordered<"flow pending write">> write_mu;

  sync::Mutex<sync::Unordered<"flow pending writer">> mu;
  sync::CondVar written_cv;
  std::optional<PendingState> next;     // posted, not yet taken up by the thread
  std::uint64_t posted = 0;             // states posted so far
  std::uint64_t written = 0;            // of those, the states on disk or followed by a later one
  bool running = false;                 // the thread takes up what is posted
  std::uint64_t saved_upto = 0;         // the states held by a write that succeeded
  std::optional<error::Error> failure;  // of the last write, when it failed
  std::optional<PendingState> failed;   // the state of the last write, when it failed
  fs::Unsaved unsaved{"agentflow start queue"};

  // Writes the state; a fault inside is the write's failure.
  Saved write_state(const PendingState& state) {
    Saved saved = fail(error::Error::msg("The start queue's write did not finish."));
    if (auto fault = sync::contain([&] { saved = write(state); }))
      saved = fail(error::Error::msg(fmt::format("The start queue's write failed: {}", *fault)));
    return saved;
  }

  // Marks the states up to `count` written with the outcome of writing `state`, the latest of
  // them, and wakes whoever flushes.
  void mark_written(std::uint64_t count, Saved saved, const PendingState& state) {
    unsaved.note(saved);
    {
      std::lock_guard lock(mu);
      written = std::max(written, count);
      if (saved) {
        saved_upto = std::max(saved_upto, count);
        failure.reset();
        failed.reset();
      } else {
        failure = saved.error();
        failed = state;
      }
    }
    written_cv.notify_all();
  }

  // The thread: writes the latest state each time it is woken; once stopped, the last posted
  // state, and ends.
  void run(const std::stop_token& stop) {
    std::stop_callback on_stop(stop, [this] { wake.notify(); });
    // However the thread ends, posts from now on are written by their callers.
    struct Leave {
      Slot& slot;
      ~Leave() {
        {
          std::lock_guard lock(slot.mu);
          slot.running = false;
        }
        slot.written_cv.notify_all();
      }
    } leave{*this};
    for (;;) {
      std::optional<PendingState> state;
      std::uint64_t count = 0;
      {
        std::lock_guard lock(mu);
        if (next) {
          state = std::move(next);
          next.reset();
          count = posted;
        } else if (stop.stop_requested()) {
          running = false;
          return;
        }
      }
      if (!state) {
        wake.wait();
        continue;
      }
      Saved saved = write_state(*state);
      mark_written(count, std::move(saved), *state);
      state.reset();
    }
  }
};

PendingWriter::PendingWriter(const stdfs::path& file)
    : PendingWriter([file](const PendingState& state) { return pending_write(file, state); }) {}

PendingWriter::PendingWriter(Write write)
    : slot_(std::make_shared<Slot>(std::move(write))), group_("pending-file") {
  slot_->running = true;
  auto started = group_.start("flow-pending", [slot = slot_](std::stop_token stop) { slot->run(stop); });
  if (!started) {
    std::lock_guard lock(slot_->mu);
    slot_->running = false;
  }
}

void PendingWriter::stop() { group_.stop(); }

PendingWriter::~PendingWriter() {
  group_.stop();
  (void)group_.join(sync::Deadline::max());
}

void PendingWriter::post(PendingState state) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(slot_->mu);
    count = ++slot_->posted;
    if (slot_->running) {
      slot_->next = std::move(state);
      slot_->wake.notify();
      return;
    }
    // The thread is over (or never started): the caller writes this state, the latest, itself.
    slot_->next.reset();
  }
  std::lock_guard write_lock(slot_->write_mu);
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->written >= count) return;  // a later state is on disk already
  }
  Saved saved = slot_->write_state(state);
  slot_->mark_written(count, std::move(saved), state);
}

Saved PendingWriter::flush() { return flush_upto(posted()); }

std::uint64_t PendingWriter::posted() const {
  std::lock_guard lock(slot_->mu);
  return slot_->posted;
}

Saved PendingWriter::flush_upto(std::uint64_t target) {
  std::unique_lock lock(slot_->mu);
  slot_->written_cv.wait(lock, [&] { return slot_->written >= target || !slot_->running; });
  // A state is on disk once a write of it, or of a later state, succeeded.
  if (slot_->saved_upto >= target || !slot_->failure) return {};
  return fail(*slot_->failure);
}

void PendingWriter::retry() {
  std::optional<PendingState> again;
  {
    std::lock_guard lock(slot_->mu);
    // A state posted since is written anyway, and it is the latest.
    if (!slot_->failed || slot_->posted != slot_->written || slot_->next) return;
    again = slot_->failed;
  }
  post(std::move(*again));
}

}  // namespace talvo::flow

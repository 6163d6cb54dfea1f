// The work waiting in the agentflow engine (the starts queued behind a definition's limit, the
// events held for busy tasks) and the writer of its file, flows/pending.json.
//
// Every queued cause and held event carries its JSON text, made once as it enters its container,
// so saving the waiting work costs a copy of pointers to those texts, never a serialisation: the
// engine's lock is held only for that. The writer assembles the file and writes it on a thread of
// its own, one write at a time and always with the latest state: states posted while a write runs
// become one write. A state with nothing waiting removes the file, in order with the writes. Every
// write has an outcome: a flush gives the one of the write that holds what it waits for, and a
// failed write is logged once and kept for `retry` (or the next post) to write again.
//
// The containers belong to the engine and are guarded by its lock. The writer may be used from any
// thread; its lock is a leaf (nothing is called out while it is held).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/common/error.h"
#include "base/sync/task_group.h"
#include "core/flows/flow_records.h"
#include "wire/bus_event.h"

namespace talvo::flow {

using SharedText = std::shared_ptr<const std::string>;

// The starts waiting for one definition, oldest first, each with its JSON text (`StartCause`'s
// `to_ojson`, compact). Read like a deque of causes; changed only through the members below, which
// keep every cause and its text together.
class CauseQueue {
 public:
  using const_iterator = std::deque<StartCause>::const_iterator;
  using value_type = StartCause;

  CauseQueue() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): `queued[id] = {cause, cause}` reads naturally.
  CauseQueue(std::initializer_list<StartCause> causes);

  std::size_t size() const { return causes_.size(); }
  bool empty() const { return causes_.empty(); }
  const StartCause& operator[](std::size_t at) const { return causes_[at]; }
  const_iterator begin() const { return causes_.begin(); }
  const_iterator end() const { return causes_.end(); }
  // The texts, one per cause in the same order.
  const std::deque<SharedText>& texts() const { return texts_; }

  void push_back(StartCause cause);
  // Takes the cause at `at` (< size) out of the queue.
  StartCause take(std::size_t at);
  // Puts a cause at `at` (<= size), where one taken from there stood.
  void insert(std::size_t at, StartCause cause);
  // Drops the causes `pred` accepts; how many went.
  template <std::predicate<const StartCause&> Pred>
  std::size_t erase_if(Pred pred) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      if (pred(std::as_const(causes_[i]))) continue;
      if (kept != i) {
        causes_[kept] = std::move(causes_[i]);
        texts_[kept] = std::move(texts_[i]);
      }
      ++kept;
    }
    const std::size_t dropped = causes_.size() - kept;
    causes_.resize(kept);
    texts_.resize(kept);
    return dropped;
  }
  void clear();

  friend bool operator==(const CauseQueue& a, const CauseQueue& b) { return a.causes_ == b.causes_; }

 private:
  std::deque<StartCause> causes_;
  std::deque<SharedText> texts_;
};

// The events held until a task's run ends, by (definition id, task id), each with the JSON text of
// its whole entry in the file ({"flow", "task", "event"}, compact). Read like a map; changed only
// through the members below.
class HeldEvents {
 public:
  using Key = std::pair<std::string, std::string>;
  using Map = std::map<Key, bus::BusEvent>;
  using const_iterator = Map::const_iterator;
  using value_type = Map::value_type;

  std::size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  const_iterator begin() const { return events_.begin(); }
  const_iterator end() const { return events_.end(); }
  const_iterator find(const Key& key) const { return events_.find(key); }
  bool contains(const Key& key) const { return events_.contains(key); }
  const bus::BusEvent& at(const Key& key) const { return events_.at(key); }
  // The entries' texts, in key order.
  const std::map<Key, SharedText>& texts() const { return texts_; }

  // Holds `event` for the key, in place of any event held for it before.
  void insert_or_assign(Key key, bus::BusEvent event);
  // The entry after the one erased.
  const_iterator erase(const_iterator it);
  void clear();

  friend bool operator==(const HeldEvents& a, const HeldEvents& b) { return a.events_ == b.events_; }

 private:
  Map events_;
  std::map<Key, SharedText> texts_;
};

// The file's content at one moment, as texts made beforehand.
struct PendingState {
  bool waiting = false;  // false: nothing waits, no event was routed, and the file goes
  std::vector<std::pair<std::string, std::vector<SharedText>>> starts;  // by definition id
  std::vector<SharedText> tasks;
  std::optional<std::string> routed;  // the id of the last stored event whose routing this holds

  // The state of the engine's containers: a copy of pointers, no text is made. The causes in
  // `taking` (taken from their queue, their run not on disk yet) are listed first in their
  // definition's starts.
  static PendingState of(const std::map<std::string, CauseQueue>& queued, const HeldEvents& held,
                         const std::optional<std::string>& routed = std::nullopt,
                         const std::map<std::string, CauseQueue>& taking = {});
  // The file's text: {"starts": {definition id: [cause, ...]}, "tasks": [entry, ...], "routed":
  // event id}, compact, one cause or entry a line; "routed" only when an event was routed.
  std::string text() const;
};

// Writes the states posted to it to one file, on its thread (see the top of this file). The file
// is written through a ".tmp" sibling and a rename, created 0600 (it holds event text); after a
// failed write the previous file stays, the failure is logged once ("agentflow start queue: could
// not save ...") and the state is kept until a later write succeeds. When its thread cannot start,
// or once it was stopped (the exit path stops every task group), a post writes at once on the
// caller's thread.
class PendingWriter {
 public:
  using Write = std::function<Saved(const PendingState&)>;

  explicit PendingWriter(const std::filesystem::path& file);
  // Hands each state to `write` instead of writing a file (for tests).
  explicit PendingWriter(Write write);
  // Writes the state posted last if it is not on disk yet, then ends the thread.
  ~PendingWriter();
  PendingWriter(const PendingWriter&) = delete;
  PendingWriter& operator=(const PendingWriter&) = delete;

  // Makes `state` the next one to write, in place of any posted state not yet taken up.
  void post(PendingState state);
  // Returns once every state posted before the call is on disk or was followed by a later one, or
  // the write that holds them failed: success when a write of the last of them (or of a later
  // state) succeeded, else the failure of the last write.
  Saved flush();
  // How many states were posted so far: what `flush_upto` takes to wait for those.
  std::uint64_t posted() const;
  // `flush` for the states up to the `target`-th posted, whatever was posted since.
  Saved flush_upto(std::uint64_t target);
  // Posts again the state whose write failed, when no later state was posted since; nothing when
  // the last write succeeded.
  void retry();
  // Asks the thread to end once the state posted last is written, as the exit path asks every
  // task group; returns at once. Later posts are written by their callers.
  void stop();

  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
  sync::TaskGroup group_;
};

}  // namespace talvo::flow

// The event bus: the runtime's persistent log of published events, at most one per dedup key.
//
// Every event is appended as one compact line to flows/events.jsonl, marked as a turn's report or
// not (BusEvent::turn_report), every dedup key as one line to flows/dedup-keys.txt (both 0600,
// never written through a link). Only the set of known keys lives in memory, so a repeated key is
// refused without touching a file; queries read the whole log each time, except those that look
// from its end (the events after a mark, the last id, the newest few), which read it back from the
// end in blocks and stop at what they look for, and all skip lines that do not read (one that is
// not UTF-8 is logged). An event line is appended before its key, and an emit whose key cannot be
// appended cuts its event back out of the log: an emit answered ok has its event and its key on
// disk, a refused one neither. An append that fails leaves nothing of itself (fs::append_line), and
// a last line left without its line feed by a crash is ended before the next line goes in.
//
// A Bus is not synchronised itself: the runtime keeps one in a sync::Synchronized<Bus> and every
// operation runs with that lock held. Appends are short; a query must not hold the lock while it
// reads a log that may be hundreds of megabytes, so the free functions below open the log under
// the lock (`Bus::open_log`) and read it after releasing it. `publish` is the one path by which
// events are stored: it emits under the lock and broadcasts the stored event as a "bus.event"
// frame after releasing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/common/error.h"
#include "base/sync/broadcast.h"
#include "base/sync/locks.h"
#include "base/system/fs.h"
#include "store/root/paths.h"
#include "wire/bus_event.h"
#include "wire/protocol.h"

namespace talvo::bus {

namespace stdfs = std::filesystem;

// The log as it stood when it was opened: the open file and its length then. Reading it needs no
// lock: lines appended later lie past that length, and `Bus::patch_event` replaces the file by a
// rename, so the opened file stays whole. A log that could not be opened reads as empty.
class Log {
 public:
  Log() = default;

  // As the Bus queries of the same names.
  std::vector<BusEvent> for_task(std::string_view task_id) const;
  std::optional<BusEvent> get_event(std::string_view query) const;
  std::vector<BusEvent> list_events(const std::optional<std::string>& run_id,
                                    const std::optional<std::string>& node_id,
                                    const std::optional<std::string>& topic, std::size_t count) const;

  // The events stored after the one with id `mark`, oldest first; every event with an empty mark;
  // none when no event has that id.
  std::optional<std::vector<BusEvent>> after(std::string_view mark) const;
  // The id of the event stored last; none when the log holds none.
  std::optional<std::string> last_id() const;

 private:
  friend class Bus;
  Log(fs::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  // The text up to the length at opening; none when there is no log or it cannot be read.
  std::optional<std::string> text() const;

  fs::File file_;
  std::uint64_t size_ = 0;
};

class Bus {
 public:
  // The bus of a data root: reads the known keys from the dedup file (missing or unreadable: no
  // keys). Creates nothing and never fails.
  static Bus load(const paths::Paths& paths);

  // Stores the draft as a new event and returns it; nothing when its dedup key is known. A key
  // with a line break is refused ("dedup key must be a single line"). A file failure is an "io"
  // error and leaves nothing behind: the event's line is cut back out of the log when its key's
  // line cannot be appended, and the key is not known, so the client's retry is stored. When even
  // that cut fails, the log is cut back before it takes another line: until then every emit is
  // refused (and `patch_event` changes nothing), so that no event is stored after one whose emit
  // was refused. A stop before that leaves the event to the next start, which routes it like any
  // event stored and never routed and records its key (`recall`): one run, and a retry refused.
  Result<std::optional<BusEvent>> emit(Draft draft);

  // Whether the exact key is known.
  bool seen(std::string_view key) const;

  // Records the keys not yet known, without events, in the given order (a key given twice in one
  // call is written twice), for a writer no request waits for (a GitHub poll): they are known at
  // once and appended now or, when that fails (logged once), before the next key line goes in and
  // at each `save_kept`. A batch with a key that holds a line break records nothing (logged). All
  // known: no file is touched.
  void seed(std::span<const std::string> keys);
  void seed(std::string_view key);

  // Records, as `seed` does, the keys of stored events that the key file does not hold: those of
  // events whose key's line was never appended (a stop between the two appends). Given the events
  // a start routes again, so a retry of such an emit is refused as it would have been.
  void recall(std::span<const BusEvent> stored);

  // Writes what a failure left owed (the keys of `seed`, a cut of the log); logged once when it
  // fails again. Nothing to do: no file is touched.
  void save_kept();

  // The log as it stands now, to be read after the lock is released (see Log).
  Log open_log() const;

  // The queries below read the log while the caller holds the lock; a caller that shares
  // the bus uses the free functions of the same names instead.

  // The task's events, oldest first: subject task id or payload "task_id" equal to `task_id`.
  std::vector<BusEvent> for_task(std::string_view task_id) const;

  // The event with exactly this id, else the only one whose id begins with `query` (6 characters
  // or more); none when there is no such event or the prefix is shared.
  std::optional<BusEvent> get_event(std::string_view query) const;

  // Events that pass every given filter (exact run id, node id, topic), oldest first; with a
  // count, only the newest `count` of them.
  std::vector<BusEvent> list_events(const std::optional<std::string>& run_id,
                                    const std::optional<std::string>& node_id,
                                    const std::optional<std::string>& topic, std::size_t count) const;

  // Applies `change` to every event with this id and rewrites the log (through events.jsonl.tmp)
  // when one matched; every other line, unreadable ones included, is kept as it was. Failures
  // (an owed cut of the log among them) leave the log unchanged and are logged. Reads under the
  // lock: an append must not slip in between the read and the rename.
  void patch_event(std::string_view id, const std::function<void(BusEvent&)>& change);

  const stdfs::path& events_path() const { return events_path_; }
  const stdfs::path& dedup_path() const { return dedup_path_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

  Bus(stdfs::path events, stdfs::path dedup, KeySet keys)
      : events_path_(std::move(events)), dedup_path_(std::move(dedup)), keys_(std::move(keys)) {}

  // Replaces the log by `pieces` one after the other, the log as patch_event changed the event
  // `id` in it.
  void rewrite(std::string_view id, std::span<const std::string_view> pieces);

  // Appends the owed keys, then `key` when given, to the key file: those written are owed no more.
  Saved append_keys(const std::string* key);
  // Cuts the log back to `length` (none: the file was never opened), taking out the line of an
  // emit that failed; gives the emit's error, with the cut's failure when the cut is owed instead.
  error::Error take_back(std::optional<std::uint64_t> length, error::Error failed);
  // Makes an owed cut of the log; fails while it cannot be made.
  Saved settle_cut();

  stdfs::path events_path_;
  stdfs::path dedup_path_;
  KeySet keys_;                            // on disk, or owed to it
  std::vector<std::string> owed_keys_;     // known, their lines not yet appended, in order
  std::optional<std::uint64_t> owed_cut_;  // the log's length before an event no emit answers for
  std::shared_ptr<fs::Unsaved> unsaved_ = std::make_shared<fs::Unsaved>("event bus dedup keys");
};

// Emits `draft` on the bus with its lock held and, when an event was stored, sends it on `events`
// as an "event" frame "bus.event" whose params are the event's value (sorted keys). Returns what
// emit returned; nothing is sent for a known key or an error. `stored`, when given, is called with
// the stored event while the lock is still held, so its calls come in the order of the log; it
// must be short and take no lock that is held while the bus is used.
Result<std::optional<BusEvent>> publish(sync::Synchronized<Bus>& bus,
                                        sync::Broadcast<protocol::Frame>& events, Draft draft,
                                        const std::function<void(const BusEvent&)>& stored = {});

// The queries of a shared bus: the log is opened under the bus lock and read after it is
// released, so an `emit` never waits for a long read.
std::vector<BusEvent> for_task(const sync::Synchronized<Bus>& bus, std::string_view task_id);
std::optional<BusEvent> get_event(const sync::Synchronized<Bus>& bus, std::string_view query);
std::vector<BusEvent> list_events(const sync::Synchronized<Bus>& bus,
                                  const std::optional<std::string>& run_id,
                                  const std::optional<std::string>& node_id,
                                  const std::optional<std::string>& topic, std::size_t count);

// A new UUID version 4 from the system's random source, hyphenated lower case.
std::string new_uuid();

}  // namespace talvo::bus

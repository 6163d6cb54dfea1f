// The event bus: the runtime's persistent log of published events, at most one per dedup key.
//
// Every event is appended as one compact line to flows/events.jsonl, marked as a turn's report or
// not (BusEvent::turn_report), every dedup key as one line to flows/dedup-keys.txt (both 0600,
// never written through a link). Only the set of known keys lives in memory, so a repeated key is
// refused without touching a file; queries read the whole log each time, except those that look
// from its end (the events after a mark, the last id, the newest few), which read it back from the
// end in blocks and stop at what they look for, and all skip lines that do not read (one that is
// not UTF-8 is logged). An event line is appended before its key, so a key
// is never recorded for an event that was not stored, and a last line left without its line feed
// by a torn write is ended before the next line goes in.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/common/error.h"
#include "base/sync/sync.h"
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
  // with a line break is refused ("dedup key must be a single line"); a file failure is an "io"
  // error, and then no key is recorded. When only the key's line cannot be written, the key is
  // still known to this bus (logged) and the event is returned.
  Result<std::optional<BusEvent>> emit(Draft draft);

  // Whether the exact key is known.
  bool seen(std::string_view key) const;

  // Records the keys not yet known, without events, in the given order (a key given twice in one
  // call is written twice). All known: no file is touched.
  Result<void> seed(std::span<const std::string> keys);
  Result<void> seed(std::string_view key);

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
  // leave the log unchanged and are logged. Reads under the lock: an append must not slip in
  // between the read and the rename.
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

  // Replaces the log by `text`, the log as patch_event changed the event `id` in it.
  void rewrite(std::string_view id, const std::string& text);

  stdfs::path events_path_;
  stdfs::path dedup_path_;
  KeySet keys_;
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

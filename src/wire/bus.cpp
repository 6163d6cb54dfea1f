#include "wire/bus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <optional>

#include <string.h>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "base/json/json_pick.h"
#include "base/system/fs.h"
#include "wire/server.h"

namespace talvo::bus {
namespace {

// Keys, event lines and logs hold conversation text: owner only.
constexpr mode_t kFileMode = 0600;

bool has_line_break(std::string_view key) { return key.find_first_of("\r\n") != std::string_view::npos; }

error::Error multi_line_key() { return error::Error::msg("dedup key must be a single line"); }

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Calls fn(line) for each line: split at "\n", a "\r" before it dropped, a last line without
// "\n" included.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!fn(line)) return;
  }
}

// Calls fn(line, end) for each line of the first `size` bytes of `file`, the last first, cut as
// for_each_line cuts them; `end` is the offset just past the line's line feed (`size` for a last
// line without one). Reads blocks back from the end, so a line near the end costs about one block
// however long the file is. Stops when fn returns false; false when the file could not be read.
template <class F>
bool for_each_line_back(const fs::File& file, std::uint64_t size, F&& fn) {
  // The first block is small, for the last line is what is looked for as a rule; each block after
  // is twice as long up to 1 MiB, and at least as long as the line carried, so a long walk or a
  // long line is read in linear time.
  std::size_t block_size = 8 * 1024;
  std::string carry;         // the bytes from `pos` on of the line whose start is not yet read
  std::uint64_t pos = size;  // where the bytes read so far begin
  std::uint64_t end = size;  // the offset just past the line being cut
  bool last = true;          // the next piece cut is what follows the file's last line feed
  const auto take = [&](std::string_view piece) {
    if (std::exchange(last, false) && piece.empty()) return true;
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    return fn(piece, end);
  };
  while (pos > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pos, std::max(block_size, carry.size())));
    block_size = std::min<std::size_t>(block_size * 2, 1024 * 1024);
    pos -= n;
    auto block = file.read_range(pos, n);
    if (!block || block->size() != n) return false;
    std::string data = std::move(*block);
    data += carry;
    std::size_t cut = data.size();  // data[0, cut) is not yet cut into lines
    for (std::size_t nl; cut > 0 && (nl = data.rfind('\n', cut - 1)) != std::string::npos; cut = nl) {
      if (!take(std::string_view(data).substr(nl + 1, cut - nl - 1))) return true;
      end = pos + nl + 1;
    }
    carry = data.substr(0, cut);
  }
  if (size > 0) (void)take(carry);
  return true;
}

// Counts the lines of one read that are not UTF-8 and says so once, when the read is over: one
// damaged line must neither hide the others nor flood the log.
class BadLines {
 public:
  explicit BadLines(const stdfs::path& path) : path_(path) {}
  BadLines(const BadLines&) = delete;
  BadLines& operator=(const BadLines&) = delete;
  ~BadLines() {
    if (count_ > 0) {
      server::life(fmt::format("bus: skipped {} line(s) of {} that are not valid UTF-8", count_,
                               text::lossy_utf8(path_.native())));
    }
  }
  // False (and counted) for a line that is not UTF-8.
  bool ok(std::string_view line) {
    if (text::is_utf8(line)) return true;
    ++count_;
    return false;
  }

 private:
  const stdfs::path& path_;
  std::size_t count_ = 0;
};

// Whether a line can hold an event whose texts include every needle. A line without any escape
// writes each text byte for byte, so one that lacks a needle cannot match and is not parsed; a
// line with an escape is always parsed.
bool may_match(std::string_view line, std::initializer_list<std::string_view> needles) {
  if (line.find('\\') != std::string_view::npos) return true;
  for (auto n : needles) {
    if (!n.empty() && line.find(n) == std::string_view::npos) return false;
  }
  return true;
}

// The id of the event a line holds: its top-level "id" member, when the line is one JSON value
// with the members every event has (the id and topic texts, the time a whole number, the source an
// object or a word). Only those are read (the line is checked whole by the vectorised parser,
// nothing of it is built), for a look-up by id needs no more of a line than that: the line whose
// id is the one looked for is the place looked for. Valid until the next call on the same thread.
std::optional<std::string_view> id_of(std::string_view line) {
  static const json::MemberPath kHeld[] = {{"id"}, {"ts"}, {"topic"}, {"source"}};
  thread_local json::Picker picker(kHeld);
  const auto picked = picker.pick(line);
  if (!picked) return std::nullopt;
  const auto& held = *picked;
  if (!held[1].unsigned_number() || !held[2].text() || !(held[3].is_object() || held[3].is_string())) {
    return std::nullopt;
  }
  return held[0].text();
}

// Calls fn(event) for each line that reads as an event and may hold the needles; stops when fn
// returns false.
template <class F>
void for_each_event(const std::optional<std::string>& text, const stdfs::path& path,
                    std::initializer_list<std::string_view> needles, F&& fn) {
  if (!text) return;
  BadLines bad(path);
  for_each_line(*text, [&](std::string_view line) {
    if (!bad.ok(line) || !may_match(line, needles)) return true;
    auto event = BusEvent::parse(line);
    if (!event) return true;
    return fn(std::move(*event));
  });
}

// Appends one line to a bus file, ending a torn last line first. `length` is set to the file's
// length before the line as soon as the file is open, the length that takes the line back out.
Saved append_line(const stdfs::path& path, std::string_view line, std::optional<std::uint64_t>& length) {
  auto file = fs::open_append(path, kFileMode);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  length = *size;
  if (auto r = fs::append_line(*file, line); !r) return r;
  return file->close();
}

// The whole file under the lock (patch_event): none when it is missing or cannot be read.
std::optional<std::string> read_whole(const stdfs::path& path) {
  auto file = fs::open_read(path);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  auto text = file->read_prefix(*size);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string_view or_empty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

}  // namespace

std::string new_uuid() { return random::uuid_v4(); }

Bus Bus::load(const paths::Paths& paths) {
  const stdfs::path flows = paths.flows_dir();
  const stdfs::path dedup = flows / "dedup-keys.txt";
  KeySet keys;
  if (auto text = read_whole(dedup)) {
    BadLines bad(dedup);
    for_each_line(*text, [&](std::string_view line) {
      if (bad.ok(line)) keys.emplace(line);
      return true;
    });
  }
  return Bus(flows / "events.jsonl", dedup, std::move(keys));
}

Result<std::optional<BusEvent>> Bus::emit(Draft draft) {
  if (draft.dedup_key) {
    if (has_line_break(*draft.dedup_key)) return fail(multi_line_key());
    if (keys_.contains(*draft.dedup_key)) return std::nullopt;
  }

  EventSubject subject = std::move(draft.subject);
  if (!subject.task_id) {
    if (draft.data.is_object()) {
      if (auto it = draft.data.find("task_id"); it != draft.data.end() && it->is_string()) {
        subject.task_id = it->get<std::string>();
      }
    }
  }
  collect_project_ids(subject, draft.data);
  const std::string_view trimmed = text::trim(draft.summary);
  std::string summary = trimmed.empty() ? BusEvent::summarize_data(draft.data) : BusEvent::summarize(trimmed);

  BusEvent event{new_uuid(),
                 now_ms(),
                 std::move(draft.topic),
                 std::move(draft.source),
                 std::move(subject),
                 std::move(draft.dedup_key),
                 std::move(summary),
                 std::move(draft.data),
                 draft.turn_report};

  if (auto r = settle_cut(); !r) return fail(r.error());
  if (auto r = fs::create_dir_all(events_path_.parent_path()); !r) return fail(r.error());
  // The event first: a key is recorded only for an event that was stored. An event whose key
  // cannot follow it goes again, so that a client whose emit failed can send it again and a
  // restart routes nothing of it.
  std::optional<std::uint64_t> length;
  if (auto r = append_line(events_path_, event.to_line(), length); !r)
    return fail(take_back(length, r.error()));
  if (event.dedup_key) {
    // The keys a writer no request waits for left owed go in first.
    const bool owed = !owed_keys_.empty();
    if (auto r = append_keys(&*event.dedup_key); !r) return fail(take_back(length, r.error()));
    keys_.insert(*event.dedup_key);
    if (owed) unsaved_->note(Saved());
  }
  return event;
}

error::Error Bus::take_back(std::optional<std::uint64_t> length, error::Error failed) {
  if (!length) return failed;
  const Saved cut = fs::cut_back(events_path_, *length);
  if (cut) return failed;
  owed_cut_ = *length;
  server::life(
      fmt::format("bus: the event of a failed emit could not be cut back out of {} ({}); every emit is "
                  "refused until it is",
                  events_path_.native(), cut.error().fmt()));
  return error::Error::io(fmt::format("{}; the event could not be taken back out of the log either: {}",
                                      failed.fmt(), cut.error().fmt()));
}

Saved Bus::settle_cut() {
  if (!owed_cut_) return {};
  if (const Saved cut = fs::cut_back(events_path_, *owed_cut_); !cut) {
    return fail(error::Error::io(fmt::format(
        "the event log still holds the event of a failed emit, which could not be cut back yet: {}",
        cut.error().fmt())));
  }
  owed_cut_.reset();
  server::life(fmt::format("bus: the event of a failed emit is cut back out of {}", events_path_.native()));
  return {};
}

bool Bus::seen(std::string_view key) const { return keys_.contains(key); }

Saved Bus::append_keys(const std::string* key) {
  if (owed_keys_.empty() && key == nullptr) return {};
  if (auto r = fs::create_dir_all(dedup_path_.parent_path()); !r) return r;
  auto file = fs::open_append(dedup_path_, kFileMode);
  if (!file) return fail(file.error());
  std::size_t done = 0;
  Saved written;
  while (written && done < owed_keys_.size()) {
    written = fs::append_line(*file, owed_keys_[done]);
    if (written) ++done;
  }
  owed_keys_.erase(owed_keys_.begin(), owed_keys_.begin() + static_cast<std::ptrdiff_t>(done));
  if (written && key != nullptr) written = fs::append_line(*file, *key);
  if (!written) return written;
  return file->close();
}

void Bus::seed(std::span<const std::string> keys) {
  for (const auto& k : keys) {
    if (has_line_break(k)) {
      server::life(fmt::format("bus: dedup keys not recorded: {} holds a line break", json::quote(k)));
      return;
    }
  }
  std::vector<std::string> fresh;
  for (const auto& k : keys) {
    if (!keys_.contains(k)) fresh.push_back(k);
  }
  if (fresh.empty()) return;
  for (auto& k : fresh) {
    keys_.insert(k);
    owed_keys_.push_back(std::move(k));
  }
  // No request waits for them: a failure is said once, and the keys stay known, owed to the file.
  unsaved_->note(append_keys(nullptr));
}

void Bus::seed(std::string_view key) {
  const std::string one[] = {std::string(key)};
  seed(std::span<const std::string>(one));
}

void Bus::recall(std::span<const BusEvent> stored) {
  std::vector<std::string> unknown;
  for (const auto& event : stored) {
    if (event.dedup_key && !keys_.contains(*event.dedup_key)) unknown.push_back(*event.dedup_key);
  }
  seed(unknown);
}

void Bus::save_kept() {
  // A cut that still cannot be made stays owed, and emits stay refused: said when it became owed.
  if (const Saved cut = settle_cut(); !cut) return;
  if (!owed_keys_.empty()) unsaved_->note(append_keys(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Queries

Log Bus::open_log() const {
  auto file = fs::open_read(events_path_);
  if (!file) return Log();
  auto size = file->size();
  if (!size) return Log();
  return Log(std::move(*file), *size);
}

std::vector<BusEvent> Bus::for_task(std::string_view task_id) const { return open_log().for_task(task_id); }

std::optional<BusEvent> Bus::get_event(std::string_view query) const { return open_log().get_event(query); }

std::vector<BusEvent> Bus::list_events(const std::optional<std::string>& run_id,
                                       const std::optional<std::string>& node_id,
                                       const std::optional<std::string>& topic, std::size_t count) const {
  return open_log().list_events(run_id, node_id, topic, count);
}

std::optional<std::string> Log::text() const {
  if (!file_.is_open()) return std::nullopt;
  auto text = file_.read_prefix(size_);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<BusEvent> Log::for_task(std::string_view task_id) const {
  std::vector<BusEvent> out;
  for_each_event(text(), file_.path(), {task_id}, [&](BusEvent&& e) {
    bool match = e.subject.task_id == task_id;
    if (!match && e.data.is_object()) {
      const auto it = e.data.find("task_id");
      match = it != e.data.end() && it->is_string() && it->get_ref<const std::string&>() == task_id;
    }
    if (match) out.push_back(std::move(e));
    return true;
  });
  return out;
}

std::optional<BusEvent> Log::get_event(std::string_view query) const {
  const bool by_prefix = text::char_count(query) >= 6;
  std::optional<BusEvent> exact;
  std::optional<BusEvent> candidate;
  std::size_t candidates = 0;
  for_each_event(text(), file_.path(), {query}, [&](BusEvent&& e) {
    if (e.id == query) {
      exact = std::move(e);
      return false;
    }
    if (by_prefix && e.id.starts_with(query)) {
      if (++candidates == 1) candidate = std::move(e);
    }
    return true;
  });
  if (exact) return exact;
  if (candidates == 1) return candidate;
  return std::nullopt;
}

std::optional<std::vector<BusEvent>> Log::after(std::string_view mark) const {
  if (mark.empty()) {
    const auto log = text();
    std::vector<BusEvent> out;
    if (!log) return out;
    BadLines bad(file_.path());
    for_each_line(*log, [&](std::string_view line) {
      if (!bad.ok(line)) return true;
      if (auto e = BusEvent::parse(line)) out.push_back(std::move(*e));
      return true;
    });
    return out;
  }
  if (!file_.is_open()) return std::nullopt;
  BadLines bad(file_.path());
  // The mark is looked for from the end, where it is as a rule: only the lines after it are read.
  std::optional<std::uint64_t> from;
  const bool read = for_each_line_back(file_, size_, [&](std::string_view line, std::uint64_t end) {
    if (!may_match(line, {mark}) || !bad.ok(line) || id_of(line) != mark) return true;
    from = end;
    return false;
  });
  if (!read || !from) return std::nullopt;
  const auto rest = file_.read_range(*from, size_ - *from);
  if (!rest || rest->size() != size_ - *from) return std::nullopt;
  std::vector<BusEvent> out;
  for_each_line(*rest, [&](std::string_view line) {
    if (!bad.ok(line)) return true;
    if (auto e = BusEvent::parse(line)) out.push_back(std::move(*e));
    return true;
  });
  return out;
}

std::optional<std::string> Log::last_id() const {
  if (!file_.is_open()) return std::nullopt;
  // The id of the last line that holds one.
  std::optional<std::string> id;
  (void)for_each_line_back(file_, size_, [&](std::string_view line, std::uint64_t) {
    const auto held = id_of(line);
    if (!held) return true;
    id = std::string(*held);
    return false;
  });
  return id;
}

std::vector<BusEvent> Log::list_events(const std::optional<std::string>& run_id,
                                       const std::optional<std::string>& node_id,
                                       const std::optional<std::string>& topic, std::size_t count) const {
  auto passes = [&](const BusEvent& e) {
    return (!run_id || e.subject.run_id == run_id) && (!node_id || e.subject.node_id == node_id) &&
           (!topic || e.topic == *topic);
  };
  const std::initializer_list<std::string_view> needles = {or_empty(run_id), or_empty(node_id),
                                                           or_empty(topic)};
  std::vector<BusEvent> out;
  if (count == 0) {
    for_each_event(text(), file_.path(), needles, [&](BusEvent&& e) {
      if (passes(e)) out.push_back(std::move(e));
      return true;
    });
    return out;
  }
  // Only the newest `count` matches are wanted: read lines from the end and stop once they are
  // found, instead of reading and parsing the whole log.
  if (!file_.is_open()) return out;
  BadLines bad(file_.path());
  const bool read = for_each_line_back(file_, size_, [&](std::string_view line, std::uint64_t) {
    if (!bad.ok(line) || !may_match(line, needles)) return true;
    auto e = BusEvent::parse(line);
    if (e && passes(*e)) out.push_back(std::move(*e));
    return out.size() < count;
  });
  if (!read) return {};
  std::ranges::reverse(out);
  return out;
}

namespace {

// Where `needle` first lies in `text` at or after `from`, or npos.
std::size_t find_from(std::string_view text, std::string_view needle, std::size_t from) {
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

// The log with every event of this id changed, as the pieces to write one after the other: the
// runs of `all` between the changed lines, as they were, and each changed line (kept in
// `changed`), with a line feed after the last. For a log that is UTF-8 throughout and holds no
// "\r", whose lines `for_each_line` gives as they stand: only a line that may hold the event (see
// may_match) is read, and nothing of the rest is copied. Empty when none matched.
std::vector<std::string_view> patch_plain(std::string_view all, std::string_view id,
                                          const std::function<void(BusEvent&)>& change,
                                          std::vector<std::string>& changed) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // each changed line's start and end in `all`
  std::size_t at = 0;  // a line's start: the next line that may match is looked for from here
  std::size_t next_id = find_from(all, id, 0);
  std::size_t next_escape = all.find('\\');
  while (at < all.size()) {
    if (next_id < at) next_id = find_from(all, id, at);
    if (next_escape < at) next_escape = all.find('\\', at);
    const std::size_t hit = std::min(next_id, next_escape);
    if (hit == std::string_view::npos) break;
    const std::size_t before = all.rfind('\n', hit);
    const std::size_t start = before == std::string_view::npos || before < at ? at : before + 1;
    const std::size_t eol = all.find('\n', hit);
    const std::size_t end = eol == std::string_view::npos ? all.size() : eol;
    if (auto e = BusEvent::parse(all.substr(start, end - start)); e && e->id == id) {
      change(*e);
      changed.push_back(e->to_line() + '\n');
      spans.emplace_back(start, std::min(end + 1, all.size()));
    }
    at = end + 1;
  }
  std::vector<std::string_view> out;
  if (changed.empty()) return out;
  std::size_t kept = 0;  // `all` before this is in `out`
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (spans[i].first > kept) out.push_back(all.substr(kept, spans[i].first - kept));
    out.emplace_back(changed[i]);
    kept = spans[i].second;
  }
  if (kept < all.size()) out.push_back(all.substr(kept));
  if (!out.back().ends_with('\n')) out.emplace_back("\n");
  return out;
}

}  // namespace

void Bus::patch_event(std::string_view id, const std::function<void(BusEvent&)>& change) {
  // A rewrite would keep the event an owed cut takes out, and the length the cut goes back to.
  if (auto settled = settle_cut(); !settled) {
    server::life(fmt::format("bus: event {} not rewritten: {}", id, settled.error().fmt()));
    return;
  }
  const auto text = read_whole(events_path_);
  if (!text) return;
  // The usual log: no line to skip, none whose end changes.
  if (!id.empty() && text->find('\r') == std::string::npos && text::is_utf8(*text)) {
    std::vector<std::string> changed;
    if (const auto pieces = patch_plain(*text, id, change, changed); !pieces.empty()) rewrite(id, pieces);
    return;
  }
  std::string out;
  out.reserve(text->size() + 256);
  bool matched = false;
  BadLines bad(events_path_);
  for_each_line(*text, [&](std::string_view line) {
    if (bad.ok(line) && may_match(line, {id})) {
      if (auto e = BusEvent::parse(line); e && e->id == id) {
        change(*e);
        out += e->to_line();
        out += '\n';
        matched = true;
        return true;
      }
    }
    out += line;
    out += '\n';
    return true;
  });
  if (matched) rewrite(id, std::vector<std::string_view>{out});
}

void Bus::rewrite(std::string_view id, std::span<const std::string_view> pieces) {
  // A failed rewrite leaves the log as it was: the change is not stored (the run's journal keeps
  // it), which is said.
  if (auto written = fs::write_atomic(events_path_, pieces, kFileMode); !written) {
    server::life(fmt::format("bus: event {} not rewritten in {}: {}", id, events_path_.native(),
                             written.error().fmt()));
  }
}

std::vector<BusEvent> for_task(const sync::Synchronized<Bus>& bus, std::string_view task_id) {
  return bus.with([](const Bus& b) { return b.open_log(); }).for_task(task_id);
}

std::optional<BusEvent> get_event(const sync::Synchronized<Bus>& bus, std::string_view query) {
  return bus.with([](const Bus& b) { return b.open_log(); }).get_event(query);
}

std::vector<BusEvent> list_events(const sync::Synchronized<Bus>& bus,
                                  const std::optional<std::string>& run_id,
                                  const std::optional<std::string>& node_id,
                                  const std::optional<std::string>& topic, std::size_t count) {
  return bus.with([](const Bus& b) { return b.open_log(); }).list_events(run_id, node_id, topic, count);
}

Result<std::optional<BusEvent>> publish(sync::Synchronized<Bus>& bus,
                                        sync::Broadcast<protocol::Frame>& events, Draft draft,
                                        const std::function<void(const BusEvent&)>& on_stored) {
  auto stored = bus.with([&](Bus& b) {
    auto emitted = b.emit(std::move(draft));
    if (on_stored && emitted && *emitted) on_stored(**emitted);
    return emitted;
  });
  // Sent after the bus lock is released, so a slow frame build never holds up other emitters.
  if (stored && *stored) events.send(protocol::Frame::event("bus.event", (*stored)->to_json()));
  return stored;
}

}  // namespace talvo::bus

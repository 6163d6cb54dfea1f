// An agent's transcript on disk, the windows of a transcript that clients page through, and the
// process-wide sequence numbers that order transcript updates against transcript reads.
//
// The cache file (`agents/<id>.transcript.json`) holds {"session_id", "blocks"} as one compact
// JSON object. Saving writes "<file>.tmp" (mode 0600: it holds conversation text) and renames it
// over the file; saves of the same file are serialised inside the process, so two saves at once
// never interleave their bytes, and of saves that overlap, the one called last is what the file
// keeps (one called earlier that gets its turn later is skipped). A file that is missing,
// malformed, empty or of another session reads as nothing. The file functions block on the file
// system; call them off latency-sensitive threads. The list functions are pure;
// `next_seq`/`seq_now` are lock-free and safe from any thread.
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
#include <vector>

#include "core/agents/transcript.h"

namespace talvo::transcript {

// The cache file's record.
struct Cached {
  std::string session_id;
  std::vector<Block> blocks;
};
void decode(const Json& v, Cached& out, json::Reader& r);

// Writes the blocks as the cache of `session_id`. Does nothing for an empty session id or an empty
// list (an existing file stays), nor when a save of the same file called after this one has
// already written it; a write failure leaves the previous file and is logged once for the file
// (the next save writes the transcript again).
void save_cached(const std::filesystem::path& path, std::string_view session_id,
                 std::span<const Block> blocks);

// A save whose bytes are made when it is prepared and written later, on any thread: the list it was
// made from may change or go in between. Its place among the saves of its file is the moment it was
// prepared. Empty (writes nothing) for an empty session id or list.
class PreparedSave {
 public:
  PreparedSave();
  PreparedSave(PreparedSave&&) noexcept;
  PreparedSave& operator=(PreparedSave&&) noexcept;
  ~PreparedSave();

  bool empty() const;

 private:
  friend PreparedSave reserve_cached(const std::filesystem::path&);
  friend PreparedSave prepare_cached(PreparedSave, std::string_view, std::span<const Block>);
  friend void write_cached(PreparedSave);
  struct State;
  std::unique_ptr<State> state_;
};
PreparedSave prepare_cached(const std::filesystem::path& path, std::string_view session_id,
                            std::span<const Block> blocks);
// A save that holds its place among the saves of `path` from now on and has no bytes yet: one
// taken while the list cannot change keeps the order of the states saved, and its bytes are made
// later, off the caller's locks, by the overload below. Written as it is, it writes nothing.
PreparedSave reserve_cached(const std::filesystem::path& path);
// Makes the bytes of a reserved save, which keeps the place it was reserved at. Empty for an
// empty session id or list.
PreparedSave prepare_cached(PreparedSave reserved, std::string_view session_id,
                            std::span<const Block> blocks);
// Writes a prepared save unless a save of the same file prepared or called after it has already
// written; failures are not reported, as for `save_cached`.
void write_cached(PreparedSave save);
// Removes the file as a save of its own would write it: a save prepared earlier that has not
// written yet never writes after the removal. Nothing without a path; failures are not reported.
void remove_cached(const std::optional<std::filesystem::path>& path);

// The cached blocks when the file reads, belongs to `session_id` and holds at least one block. Its
// pending needs come back cancelled: no one answers a request read back from disk (a running
// holder's open requests come with its own list in its greeting).
std::optional<std::vector<Block>> load_cached(const std::filesystem::path& path, std::string_view session_id);
// The same for whichever session the file belongs to: its session id and blocks.
std::optional<Cached> read_cached(const std::filesystem::path& path);

// A window of a list and the index of its first block.
struct Page {
  std::size_t start = 0;
  std::span<const Block> blocks;  // a view into the caller's list
};
struct Window {
  std::size_t start = 0;
  std::vector<Block> blocks;
};

// Up to `limit` blocks ending before index `before` (clamped to the list). Copies nothing.
Page page(std::span<const Block> blocks, std::size_t before, std::size_t limit);
// A copy of the last `n` blocks, tool details cut to `detail_limit` characters when given.
Window narrow(std::span<const Block> blocks, std::size_t n, std::optional<std::size_t> detail_limit);
// A copy of the list, tool details cut when a limit is given.
std::vector<Block> cut_detail(std::span<const Block> blocks, std::optional<std::size_t> detail_limit);
// A top-level tool block whose detail has more than `limit` characters gets its first `limit`
// characters followed by "\n…"; every other block comes back unchanged.
Block trim_detail(Block block, std::size_t limit);

// [{"index", "preview"}] for every user block, indexes counting all blocks.
Json user_anchors(std::span<const Block> blocks);

// The user blocks of a holder's list as the live transcript shows them: texts through
// `visible_user_text`; a replayed-summary block without files and attachments is removed.
void tidy_user_blocks(std::vector<Block>& blocks);

// The process-wide transcript sequence counter, seeded on first use with the Unix time in
// milliseconds times 1000. `next_seq` adds one and returns the new value.
std::uint64_t next_seq();
std::uint64_t seq_now();

namespace detail {
// Tests only: runs `hook` in every later save once the save has its place in the order of saves and
// before it waits for the file; an empty function removes it.
void on_save_queued(std::function<void()> hook);
// Tests only: runs `hook` on the thread that makes a save's bytes, before it makes them; an empty
// function removes it.
void on_serialise(std::function<void()> hook);
// Tests only: runs `hook` before every read of a cache file; an empty function removes it.
void on_read(std::function<void()> hook);
}  // namespace detail

}  // namespace talvo::transcript

#include "agents/transcript/transcript_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "agents/transcript/transcript_need.h"
#include "agents/transcript/transcript_user.h"
#include "base/common/text.h"
#include "base/sync/keyed_locks.h"
#include "base/sync/locks.h"
#include "base/system/fs.h"

namespace talvo::transcript {
namespace {

// Conversation text: readable by its owner only.
constexpr mode_t kCacheMode = 0600;
constexpr std::size_t kPreviewChars = 80;

// Every save of one file writes the same ".tmp" sibling; two at once would interleave their bytes
// in it and rename a broken file into place, so saves of one path take turns. The table is never
// destroyed: a save still running on a pool thread while the process exits must still find it.
sync::KeyedLocks<std::string>& save_locks() {
  static auto& locks = *new sync::KeyedLocks<std::string>("transcript saves");
  return locks;
}

// Which save of a file is the newest. Each save is stamped when it is called; one whose turn comes
// after a later-called save of the same file already wrote is skipped, so the newest state wins
// however the turns fall. A file's record lives while a save of it is in flight; a save called
// after that has a greater stamp than any written.
struct SaveOrder {
  struct InFlight {
    std::size_t saves = 0;
    std::uint64_t written = 0;  // stamp of the last save written, 0 for none
  };
  std::uint64_t last_stamp = 0;
  std::unordered_map<std::string, InFlight> files;
};

// Never destroyed, like the save locks: a save may still end on a pool thread while the process exits.
sync::Synchronized<SaveOrder>& save_order() {
  static auto& order = *new sync::Synchronized<SaveOrder>();
  return order;
}

// One save's place in the order, from its call to its end.
class Stamp {
 public:
  explicit Stamp(std::string key) : key_(std::move(key)) {
    stamp_ = save_order().with([&](SaveOrder& o) {
      ++o.files[key_].saves;
      return ++o.last_stamp;
    });
  }
  Stamp(const Stamp&) = delete;
  Stamp& operator=(const Stamp&) = delete;
  ~Stamp() {
    save_order().with([&](SaveOrder& o) {
      const auto it = o.files.find(key_);
      if (--it->second.saves == 0) o.files.erase(it);
    });
  }

  // False when a save called after this one has already written the file.
  bool newest() const {
    return save_order().with([&](SaveOrder& o) { return o.files.at(key_).written < stamp_; });
  }
  void wrote() const {
    save_order().with([&](SaveOrder& o) {
      auto& written = o.files.at(key_).written;
      written = std::max(written, stamp_);
    });
  }

 private:
  std::string key_;
  std::uint64_t stamp_ = 0;
};

sync::Synchronized<std::function<void()>>& queued_hook() {
  static auto& hook = *new sync::Synchronized<std::function<void()>>();
  return hook;
}

// The cache file's bytes in pieces of one size: a long transcript then needs no single buffer of
// its whole size (one that grows by doubling as it is written, on every save), and the allocator
// can hand the same pieces to the next save.
constexpr std::size_t kPiece = std::size_t{32} << 10;

class Pieces {
 public:
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (pieces_.empty() || pieces_.back().size() == kPiece) pieces_.emplace_back().reserve(kPiece);
      std::string& last = pieces_.back();
      const std::size_t n = std::min(bytes.size(), kPiece - last.size());
      last.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  std::vector<std::string> take() && { return std::move(pieces_); }

 private:
  std::vector<std::string> pieces_;
};

using Hook = sync::Synchronized<std::function<void()>>;

Hook& serialise_hook() {
  static auto& hook = *new Hook();
  return hook;
}

Hook& read_hook() {
  static auto& hook = *new Hook();
  return hook;
}

void run_hook(Hook& slot) {
  if (auto hook = slot.with([](const std::function<void()>& h) { return h; })) hook();
}

std::vector<std::string> serialise(std::string_view session_id, std::span<const Block> blocks) {
  run_hook(serialise_hook());
  Pieces out;
  std::string scratch = R"({"session_id":)";
  scratch += json::quote(session_id);
  scratch += R"(,"blocks":[)";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) scratch += ',';
    write_json(scratch, blocks[i]);
    if (scratch.size() >= kPiece) {
      out.append(scratch);
      scratch.clear();
    }
  }
  scratch += "]}";
  out.append(scratch);
  return std::move(out).take();
}

// The cache files whose last save failed, each with its own record: a file's failure is logged
// once, and so is the save that ends it.
struct Failing {
  sync::Mutex<sync::Unordered<"failing transcript saves">> mu;
  std::unordered_map<std::string, std::unique_ptr<fs::Unsaved>> files;
};

Failing& failing() {
  static auto& instance = *new Failing();
  return instance;
}

// The pieces in order into the ".tmp" sibling, flushed to disk and renamed over the file; on failure
// the sibling goes and the file stays as it was, while the transcript stays in memory for the next
// save.
bool write_pieces(const std::filesystem::path& path, const std::vector<std::string>& pieces) {
  const Saved saved = fs::write_atomic(path, std::span<const std::string>(pieces), kCacheMode);
  Failing& f = failing();
  const std::lock_guard lock(f.mu);
  auto it = f.files.find(path.native());
  if (saved) {
    if (it != f.files.end()) {
      it->second->note(saved);
      f.files.erase(it);
    }
    return true;
  }
  if (it == f.files.end())
    it = f.files.emplace(path.native(), std::make_unique<fs::Unsaved>("transcript " + path.native())).first;
  it->second->note(saved);
  return false;
}

// A removed cache owes nothing.
void forget_failing(const std::filesystem::path& path) {
  Failing& f = failing();
  const std::lock_guard lock(f.mu);
  f.files.erase(path.native());
}

std::string count_phrase(std::size_t n, std::string_view one, std::string_view many) {
  return n == 1 ? std::string(one) : fmt::format("{} {}", n, many);
}

std::string preview(const Block::User& u) {
  std::string_view line = text::trim(u.text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::take_chars(line, kPreviewChars);
  if (!line.empty() || u.attachments.empty()) return std::string(line);
  const auto images = static_cast<std::size_t>(std::count_if(
      u.attachments.begin(), u.attachments.end(), [](const UserAttachment& a) { return a.kind == "image"; }));
  const std::size_t files = u.attachments.size() - images;
  std::string out;
  if (images > 0) out = count_phrase(images, "1 image", "images");
  if (files > 0) {
    if (!out.empty()) out += ", ";
    out += count_phrase(files, "1 file", "files");
  }
  return out;
}

std::uint64_t seed() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  if (ms <= 0) return 0;
  const auto m = static_cast<std::uint64_t>(ms);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return m > kMax / 1000 ? kMax : m * 1000;
}

std::atomic<std::uint64_t>& counter() {
  static std::atomic<std::uint64_t> seq{seed()};
  return seq;
}

}  // namespace

void decode(const Json& v, Cached& out, json::Reader& r) {
  json::Fields f(v, r, "struct Cached");
  if (!f.valid()) return;
  f.req("session_id", out.session_id);
  f.req("blocks", out.blocks);
}

struct PreparedSave::State {
  std::filesystem::path path;
  Stamp stamp;
  std::vector<std::string> bytes;
};

PreparedSave::PreparedSave() = default;
PreparedSave::PreparedSave(PreparedSave&&) noexcept = default;
PreparedSave& PreparedSave::operator=(PreparedSave&&) noexcept = default;
PreparedSave::~PreparedSave() = default;
bool PreparedSave::empty() const { return state_ == nullptr; }

void save_cached(const std::filesystem::path& path, std::string_view session_id,
                 std::span<const Block> blocks) {
  if (session_id.empty() || blocks.empty()) return;
  const Stamp stamp(path.string());
  if (auto hook = queued_hook().with([](const std::function<void()>& h) { return h; })) hook();
  auto turn = save_locks().lock(path.string());
  if (!stamp.newest()) return;
  // Serialised while the file is held, so a file's bytes are only ever in memory once. A failed
  // save keeps the previous cache (an older state may still replace it); the next periodic save
  // tries again.
  if (write_pieces(path, serialise(session_id, blocks))) stamp.wrote();
}

PreparedSave prepare_cached(const std::filesystem::path& path, std::string_view session_id,
                            std::span<const Block> blocks) {
  if (session_id.empty() || blocks.empty()) return {};
  return prepare_cached(reserve_cached(path), session_id, blocks);
}

PreparedSave reserve_cached(const std::filesystem::path& path) {
  PreparedSave out;
  out.state_.reset(new PreparedSave::State{path, Stamp(path.string()), {}});
  return out;
}

PreparedSave prepare_cached(PreparedSave reserved, std::string_view session_id,
                            std::span<const Block> blocks) {
  if (reserved.empty() || session_id.empty() || blocks.empty()) return {};
  reserved.state_->bytes = serialise(session_id, blocks);
  return reserved;
}

void write_cached(PreparedSave save) {
  // A reserved save whose bytes were never made writes nothing.
  if (save.empty() || save.state_->bytes.empty()) return;
  auto& s = *save.state_;
  if (auto hook = queued_hook().with([](const std::function<void()>& h) { return h; })) hook();
  auto turn = save_locks().lock(s.path.string());
  if (!s.stamp.newest()) return;
  if (write_pieces(s.path, s.bytes)) s.stamp.wrote();
}

void remove_cached(const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  const Stamp stamp(path->string());
  auto turn = save_locks().lock(path->string());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  forget_failing(*path);
  stamp.wrote();
}

std::optional<Cached> read_cached(const std::filesystem::path& path) {
  run_hook(read_hook());
  auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  auto cached = json::from_str<Cached>(*bytes);
  if (!cached || cached->blocks.empty()) return std::nullopt;
  (void)cancel_pending_needs(cached->blocks);
  return std::move(*cached);
}

std::optional<std::vector<Block>> load_cached(const std::filesystem::path& path,
                                              std::string_view session_id) {
  auto cached = read_cached(path);
  if (!cached || cached->session_id != session_id) return std::nullopt;
  return std::move(cached->blocks);
}

Page page(std::span<const Block> blocks, std::size_t before, std::size_t limit) {
  const std::size_t end = std::min(before, blocks.size());
  const std::size_t start = limit > end ? 0 : end - limit;
  return {start, blocks.subspan(start, end - start)};
}

Window narrow(std::span<const Block> blocks, std::size_t n, std::optional<std::size_t> detail_limit) {
  const std::size_t start = n > blocks.size() ? 0 : blocks.size() - n;
  return {start, cut_detail(blocks.subspan(start), detail_limit)};
}

std::vector<Block> cut_detail(std::span<const Block> blocks, std::optional<std::size_t> detail_limit) {
  if (!detail_limit) return {blocks.begin(), blocks.end()};
  std::vector<Block> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(trim_detail(b, *detail_limit));
  return out;
}

Block trim_detail(Block block, std::size_t limit) {
  if (auto* tool = block.as<Block::Tool>()) {
    const std::string_view head = text::take_chars(tool->detail, limit);
    if (head.size() < tool->detail.size()) {
      std::string cut;
      cut.reserve(head.size() + 4);
      cut += head;
      cut += "\n\u2026";
      tool->detail = std::move(cut);
    }
  }
  return block;
}

Json user_anchors(std::span<const Block> blocks) {
  Json anchors = Json::array();
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (const auto* u = blocks[i].as<Block::User>())
      anchors.push_back(Json{{"index", i}, {"preview", preview(*u)}});
  return anchors;
}

void tidy_user_blocks(std::vector<Block>& blocks) {
  // A replayed summary shows nothing; it stays only when it carries files or attachments.
  std::vector<Block> kept;
  kept.reserve(blocks.size());
  for (auto& b : blocks) {
    if (auto* u = b.as<Block::User>()) {
      auto visible = visible_user_text(u->text);
      u->text = visible ? std::move(*visible) : std::string();
      if (!visible && u->files.empty() && u->attachments.empty()) continue;
    }
    kept.push_back(std::move(b));
  }
  blocks = std::move(kept);
}

std::uint64_t next_seq() { return counter().fetch_add(1, std::memory_order_seq_cst) + 1; }

std::uint64_t seq_now() { return counter().load(std::memory_order_seq_cst); }

namespace detail {
void on_save_queued(std::function<void()> hook) {
  queued_hook().with([&](std::function<void()>& h) { h = std::move(hook); });
}
void on_serialise(std::function<void()> hook) {
  serialise_hook().with([&](std::function<void()>& h) { h = std::move(hook); });
}
void on_read(std::function<void()> hook) {
  read_hook().with([&](std::function<void()>& h) { h = std::move(hook); });
}
}  // namespace detail

}  // namespace talvo::transcript

#include "remote/replay_guard.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/json/json.h"
#include "base/system/fs.h"
#include "store/settings/remote_prefs.h"

namespace talvo::remote {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSaveEvery = std::chrono::seconds(1);

// The largest file read: 100,000 nonces of a few keys fit many times over.
constexpr std::uint64_t kMaxFile = std::uint64_t{16} << 20;

// The nonces of one key, oldest first, and the same as a set.
struct Seen {
  std::deque<std::string> order;
  std::unordered_set<std::string> set;

  bool add(std::string nonce) {
    if (!set.insert(nonce).second) return false;
    order.push_back(std::move(nonce));
    while (order.size() > ReplayGuard::kPerKey) {
      set.erase(order.front());
      order.pop_front();
    }
    return true;
  }
};

// The name of a key in the file: its SHA-256 digest in hex.
std::string key_name(const Key& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return settings::hex(digest, len);
}

std::mutex& guards_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<std::filesystem::path, std::weak_ptr<ReplayGuard>>& guards() {
  static auto* all = new std::map<std::filesystem::path, std::weak_ptr<ReplayGuard>>;
  return *all;
}

// The file's "keys" object, read only from a regular file (a link is not followed) of at most
// kMaxFile bytes; none when nothing is there; why not otherwise.
Result<std::optional<Json>> read_keys(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) {
    return std::optional<Json>();
  }
  auto opened = fs::open_read(file);
  if (!opened) return fail(std::move(opened.error()));
  const auto size = opened->size();
  if (!size) return fail(std::move(size.error()));
  if (*size > kMaxFile) return fail(error::Error::msg("larger than 16 MiB"));
  auto text = opened->read_prefix(*size);
  if (!text) return fail(std::move(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return fail(std::move(doc.error()));
  const Json& root = doc->root();
  const auto keys = root.is_object() ? root.find("keys") : root.end();
  if (!root.is_object() || keys == root.end() || !keys->is_object()) {
    return fail(error::Error::msg("not a list of nonces"));
  }
  return std::optional<Json>(std::move(*keys));
}

// Moves what is at `file` out of the way, to the first free "<file>.corrupt-N" (N from the clock
// in seconds), so that a new file can begin; says so on standard error.
void set_aside(const std::filesystem::path& file, std::string_view why) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::filesystem::path aside;
  std::error_code ec;
  for (auto n = std::max<std::int64_t>(secs, 0);; ++n) {
    aside = file;
    aside += fmt::format(".corrupt-{}", n);
    if (std::filesystem::symlink_status(aside, ec).type() == std::filesystem::file_type::not_found) break;
  }
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    log::write_stderr(
        fmt::format("relay: {} does not read ({}) and could not be set aside ({}); replays are "
                    "checked from now on\n",
                    file.native(), why, ec.message()));
    return;
  }
  log::write_stderr(fmt::format("relay: {} does not read ({}); set it aside as {} and began a new one\n",
                                file.native(), why, aside.native()));
}

}  // namespace

struct ReplayGuard::State {
  std::filesystem::path file;
  // Held across a whole save, so that one write never cuts into another and a save that finds
  // nothing new returns only once what the last one took is on disk.
  std::mutex writing;
  std::mutex lock;
  std::map<std::string, Seen> keys;  // by key name
  bool dirty = false;
  Clock::time_point saved_at{};
};

ReplayGuard::ReplayGuard(std::filesystem::path file) : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  auto keys = read_keys(state_->file);
  if (!keys) {
    set_aside(state_->file, keys.error().fmt());
    return;
  }
  if (!*keys) return;
  for (const auto& [name, nonces] : (*keys)->items()) {
    if (!nonces.is_array()) continue;
    Seen& seen = state_->keys[name];
    for (const auto& nonce : nonces) {
      if (nonce.is_string()) (void)seen.add(nonce.get<std::string>());
    }
  }
}

ReplayGuard::~ReplayGuard() { save(true); }

std::shared_ptr<ReplayGuard> ReplayGuard::of(const std::filesystem::path& file) {
  std::lock_guard hold(guards_lock());
  auto& slot = guards()[file];
  if (auto held = slot.lock()) return held;
  std::shared_ptr<ReplayGuard> fresh(new ReplayGuard(file));
  slot = fresh;
  return fresh;
}

bool ReplayGuard::first_sight(const Key& key, std::string_view nonce) {
  {
    std::lock_guard hold(state_->lock);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(nonce.data());
    if (!state_->keys[key_name(key)].add(settings::hex(bytes, nonce.size()))) return false;
    state_->dirty = true;
  }
  save();
  return true;
}

void ReplayGuard::save(bool now_anyway) {
  const std::lock_guard writing(state_->writing);
  std::string text;
  {
    std::lock_guard hold(state_->lock);
    const auto now = Clock::now();
    if (!state_->dirty || (!now_anyway && now - state_->saved_at < kSaveEvery)) return;
    OJson keys = OJson::object();
    for (const auto& [name, seen] : state_->keys) {
      OJson nonces = OJson::array();
      for (const auto& nonce : seen.order) nonces.push_back(nonce);
      keys[name] = std::move(nonces);
    }
    text = OJson{{"version", 1}, {"keys", std::move(keys)}}.dump();
    state_->dirty = false;
    state_->saved_at = now;
  }
  if (auto written = fs::write_atomic(state_->file, text, 0600); !written) {
    log::write_stderr(
        fmt::format("relay: could not save {}: {}\n", state_->file.native(), written.error().fmt()));
    std::lock_guard hold(state_->lock);
    state_->dirty = true;
  }
}

}  // namespace talvo::remote

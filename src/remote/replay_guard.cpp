#include "remote/replay_guard.h"

#include <openssl/evp.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "store/remote_prefs.h"

namespace talvo::remote {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSaveEvery = std::chrono::seconds(1);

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

}  // namespace

struct ReplayGuard::State {
  std::filesystem::path file;
  std::mutex lock;
  std::map<std::string, Seen> keys;  // by key name
  bool dirty = false;
  Clock::time_point saved_at{};
};

ReplayGuard::ReplayGuard(std::filesystem::path file) : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  std::error_code ec;
  if (!std::filesystem::exists(state_->file, ec)) return;
  const auto text = fs::read_file(state_->file);
  auto doc = text ? json::parse(*text) : Result<json::Doc>(std::unexpected(text.error()));
  const Json* keys = doc && doc->root().is_object() ? &doc->root() : nullptr;
  if (keys != nullptr) {
    const auto it = keys->find("keys");
    keys = it != keys->end() && it->is_object() ? &*it : nullptr;
  }
  if (keys == nullptr) {
    log::write_stderr(
        fmt::format("relay: {} does not read; replays are checked from now on\n", state_->file.native()));
    return;
  }
  for (const auto& [name, nonces] : keys->items()) {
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

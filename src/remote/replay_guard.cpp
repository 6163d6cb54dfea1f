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
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/json/json.h"
#include "base/system/fs.h"
#include "store/settings/remote_prefs.h"

namespace talvo::remote {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSaveEvery = std::chrono::seconds(1);

// The nonces of one key, oldest first, and the same as a set; when the key was last seen (the
// guard's count of sightings then).
struct Seen {
  std::deque<std::string> order;
  std::unordered_set<std::string> set;
  std::uint64_t last = 0;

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

// The longest name of a key and nonce in the file, in hex digits.
constexpr std::size_t kNameHex = 2 * 32;
constexpr std::size_t kNonceHex = 2 * kNonceBytes;

// Whether `text` is hex digits as the guard writes names and nonces, at most `most` of them.
bool is_hex(std::string_view text, std::size_t most) {
  return text.size() <= most &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool is_hex(const Json& v, std::size_t most) {
  return v.is_string() && is_hex(std::string_view(v.get_ref<const std::string&>()), most);
}

// The most bytes one entry takes in the file: a nonce in hex, quoted, with its comma; a key's
// digest in hex as a member name (quoted, colon, brackets, comma) and again in "order".
constexpr std::uint64_t kNonceEntry = kNonceHex + 3;
constexpr std::uint64_t kNameEntry = kNameHex + 6;
constexpr std::uint64_t kOrderEntry = kNameHex + 3;

// The name of a key in the file: its SHA-256 digest in hex.
std::string key_name(const Key& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return settings::hex(digest, len);
}

// The file's root, read only from a regular file (a link is not followed) of at most kMaxFile
// bytes and holding a "keys" object; none when nothing is there; why not otherwise.
Result<std::optional<Json>> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) {
    return std::optional<Json>();
  }
  auto opened = fs::open_read(file);
  if (!opened) return fail(std::move(opened.error()));
  const auto size = opened->size();
  if (!size) return fail(std::move(size.error()));
  if (*size > ReplayGuard::kMaxFile) {
    return fail(error::Error::msg(fmt::format("larger than {} bytes", ReplayGuard::kMaxFile)));
  }
  auto text = opened->read_prefix(*size);
  if (!text) return fail(std::move(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return fail(std::move(doc.error()));
  const Json& root = doc->root();
  const auto keys = root.is_object() ? root.find("keys") : root.end();
  if (!root.is_object() || keys == root.end() || !keys->is_object()) {
    return fail(error::Error::msg("not a list of nonces"));
  }
  return std::optional<Json>(std::move(root));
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
  std::unordered_set<std::string> in_use;
  std::uint64_t sightings = 0;
  bool dirty = false;
  Clock::time_point saved_at{};

  // The nonces of the key named `name`; a new key beyond the bound drops another.
  Seen& of_key(const std::string& name) {
    auto [at, added] = keys.try_emplace(name);
    if (added) {
      while (keys.size() > kMaxKeys) drop_one(name);
    }
    return at->second;
  }

  // Drops a key other than `spared`: one not in use before one in use, the least recently seen
  // first.
  void drop_one(const std::string& spared) {
    auto victim = keys.end();
    const auto rank = [&](const auto& at) { return std::pair{in_use.contains(at->first), at->second.last}; };
    for (auto at = keys.begin(); at != keys.end(); ++at) {
      if (at->first != spared && (victim == keys.end() || rank(at) < rank(victim))) victim = at;
    }
    if (victim == keys.end()) return;
    keys.erase(victim);
    dirty = true;
  }

  // Takes the keys of a file that read: each key's nonces, and the order the keys were last seen
  // in (keys the order does not name count as seen before all others).
  void load(const Json& root) {
    if (const auto order = root.find("order"); order != root.end() && order->is_array()) {
      for (const auto& name : *order) {
        if (is_hex(name, kNameHex)) keys[name.get<std::string>()].last = ++sightings;
      }
    }
    for (const auto& [name, nonces] : root.at("keys").items()) {
      if (!nonces.is_array() || !is_hex(std::string_view(name), kNameHex)) continue;
      Seen& seen = keys[name];
      for (const auto& nonce : nonces) {
        if (is_hex(nonce, kNonceHex)) (void)seen.add(nonce.get<std::string>());
      }
    }
    std::erase_if(keys, [](const auto& entry) { return entry.second.order.empty(); });
    while (keys.size() > kMaxKeys) drop_one({});
  }

  // Adds what `kept` holds, its keys counting as seen after this guard's.
  void add(State& kept) {
    std::vector<std::pair<std::uint64_t, std::string>> by_sight;
    for (const auto& [name, seen] : kept.keys) by_sight.emplace_back(seen.last, name);
    std::ranges::sort(by_sight);
    for (const auto& [last, name] : by_sight) {
      Seen& mine = of_key(name);
      for (auto& nonce : kept.keys[name].order) (void)mine.add(std::move(nonce));
      mine.last = ++sightings;
    }
    dirty = dirty || !by_sight.empty();
  }

  // The file form, written straight: every name and nonce is hex, so none needs escaping.
  std::string text() const {
    std::vector<std::pair<std::uint64_t, const std::string*>> by_sight;
    std::size_t nonces = 0;
    for (const auto& [name, seen] : keys) {
      by_sight.emplace_back(seen.last, &name);
      nonces += seen.order.size();
    }
    std::ranges::sort(by_sight);
    std::string out;
    out.reserve(nonces * kNonceEntry + keys.size() * (kNameEntry + kOrderEntry) + 64);
    out += R"({"version":1,"keys":{)";
    bool first_key = true;
    for (const auto& [name, seen] : keys) {
      if (!std::exchange(first_key, false)) out += ',';
      out += '"';
      out += name;
      out += "\":[";
      bool first = true;
      for (const auto& nonce : seen.order) {
        if (!std::exchange(first, false)) out += ',';
        out += '"';
        out += nonce;
        out += '"';
      }
      out += ']';
    }
    out += R"(},"order":[)";
    bool first = true;
    for (const auto& [last, name] : by_sight) {
      if (!std::exchange(first, false)) out += ',';
      out += '"';
      out += *name;
      out += '"';
    }
    out += "]}";
    return out;
  }
};

const std::uint64_t ReplayGuard::kMaxFile =
    kMaxKeys * (kNameEntry + kOrderEntry + kPerKey * kNonceEntry) + 64;

namespace {

// One guard per file: the guard while anyone holds it, and what the last one held once no one does.
struct Slot {
  std::unique_ptr<ReplayGuard> guard;
  std::size_t holders = 0;
  std::unique_ptr<ReplayGuard::State> kept;
};

std::mutex& guards_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<std::filesystem::path, Slot>& guards() {
  static auto* all = new std::map<std::filesystem::path, Slot>;
  return *all;
}

}  // namespace

ReplayGuard::ReplayGuard(std::filesystem::path file, std::unique_ptr<State> kept)
    : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  auto root = read_file(state_->file);
  if (!root) {
    set_aside(state_->file, root.error().fmt());
    // What this process saw under the file's keys stays refused.
    if (kept) state_->add(*kept);
    return;
  }
  if (*root) state_->load(**root);
  // Nonces the last save could not write are still owed to the file.
  if (kept && kept->dirty) state_->add(*kept);
}

ReplayGuard::~ReplayGuard() = default;

std::shared_ptr<ReplayGuard> ReplayGuard::of(const std::filesystem::path& file) {
  std::lock_guard hold(guards_lock());
  Slot& slot = guards()[file];
  if (!slot.guard) slot.guard.reset(new ReplayGuard(file, std::move(slot.kept)));
  ++slot.holders;
  return std::shared_ptr<ReplayGuard>(slot.guard.get(), [file](ReplayGuard*) { release(file); });
}

void ReplayGuard::release(const std::filesystem::path& file) {
  std::lock_guard hold(guards_lock());
  Slot& slot = guards()[file];
  if (--slot.holders > 0) return;
  slot.guard->save(true);
  slot.kept = std::move(slot.guard->state_);
  slot.guard.reset();
}

bool ReplayGuard::first_sight(const Key& key, std::string_view nonce) {
  const std::string name = key_name(key);
  nonce = nonce.substr(0, kNonceBytes);
  {
    std::lock_guard hold(state_->lock);
    Seen& seen = state_->of_key(name);
    seen.last = ++state_->sightings;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(nonce.data());
    if (!seen.add(settings::hex(bytes, nonce.size()))) return false;
    state_->dirty = true;
  }
  save();
  return true;
}

void ReplayGuard::in_use(const KeySet& keys) {
  std::unordered_set<std::string> names;
  for (const auto& entry : keys) names.insert(key_name(entry.key));
  std::lock_guard hold(state_->lock);
  state_->in_use = std::move(names);
}

void ReplayGuard::save(bool now_anyway) {
  const std::lock_guard writing(state_->writing);
  std::string text;
  {
    std::lock_guard hold(state_->lock);
    const auto now = Clock::now();
    if (!state_->dirty || (!now_anyway && now - state_->saved_at < kSaveEvery)) return;
    text = state_->text();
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

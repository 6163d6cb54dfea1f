// The replay guard's file: what it keeps across restarts, and what it does with a file that is not
// one it wrote.
#include "remote/replay_guard.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "store/settings/remote_prefs.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace {

// What runs in the next fdatasync(2) on a descriptor of one file, after the flush itself: between a
// writer's append and the look it takes at the file afterwards.
struct AtFlush {
  std::mutex lock;
  std::atomic<bool> armed{false};
  dev_t dev = 0;
  ino_t ino = 0;
  std::function<void()> then;
};

AtFlush& at_flush() {
  static auto* one = new AtFlush;
  return *one;
}

}  // namespace

// This program's own fdatasync, found before the C library's by everything linked into it: the
// flush, then what a test armed for that file.
extern "C" int fdatasync(int fd) {
  const int flushed = static_cast<int>(::syscall(SYS_fdatasync, fd));
  AtFlush& hook = at_flush();
  if (!hook.armed.load()) return flushed;
  std::function<void()> then;
  {
    std::lock_guard hold(hook.lock);
    struct stat st {};
    if (!hook.armed.load() || ::fstat(fd, &st) != 0 || st.st_dev != hook.dev || st.st_ino != hook.ino)
      return flushed;
    hook.armed = false;
    then = std::move(hook.then);
  }
  const int kept = errno;
  then();
  errno = kept;
  return flushed;
}

namespace talvo::remote {
namespace {

namespace stdfs = std::filesystem;

// Runs `then` in the next flush of the file now at `file`, after the flush.
void at_next_flush_of(const stdfs::path& file, std::function<void()> then) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  AtFlush& hook = at_flush();
  std::lock_guard hold(hook.lock);
  hook.dev = st.st_dev;
  hook.ino = st.st_ino;
  hook.then = std::move(then);
  hook.armed = true;
}

Key key_of(char byte) {
  Key key{};
  key.fill(static_cast<std::uint8_t>(byte));
  return key;
}

// The files beside `file` that hold what was set aside from it.
std::vector<stdfs::path> set_aside(const stdfs::path& file) {
  std::vector<stdfs::path> out;
  const std::string prefix = file.filename().string() + ".corrupt-";
  for (const auto& e : stdfs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

TEST(ReplayGuard, KeepsWhatItSawAcrossRestarts) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  {
    auto guard = ReplayGuard::of(file);
    EXPECT_TRUE(guard->first_sight(key_of('a'), "nonce-1"));
    EXPECT_FALSE(guard->first_sight(key_of('a'), "nonce-1"));
    EXPECT_TRUE(guard->first_sight(key_of('b'), "nonce-1"));
  }
  auto again = ReplayGuard::of(file);
  EXPECT_FALSE(again->first_sight(key_of('a'), "nonce-1"));
  EXPECT_FALSE(again->first_sight(key_of('b'), "nonce-1"));
  EXPECT_TRUE(again->first_sight(key_of('a'), "nonce-2"));
  EXPECT_TRUE(set_aside(file).empty());
}

// A file that is not a regular file of at most the largest size the guard writes, that reads, is never read
// further: it is set aside with a line saying so, and a new file begins that keeps the nonces seen from then
// on.
TEST(ReplayGuard, AFileThatDoesNotReadIsSetAside) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& file, const stdfs::path& dir)> make;
  };
  const std::string big(ReplayGuard::kMaxFile, ' ');
  const std::vector<Case> cases = {
      {"a link to a device",
       [](const stdfs::path& file, auto&) { stdfs::create_symlink("/dev/zero", file); }},
      {"a link to a file",
       [](const stdfs::path& file, const stdfs::path& dir) {
         testing::write_file(dir / "elsewhere.json", R"({"version":1,"keys":{}})");
         stdfs::create_symlink(dir / "elsewhere.json", file);
       }},
      {"a folder", [](const stdfs::path& file, auto&) { stdfs::create_directory(file); }},
      {"not JSON", [](const stdfs::path& file, auto&) { testing::write_file(file, "{\"version\":1,"); }},
      {"larger than the guard writes",
       [&](const stdfs::path& file, auto&) {
         testing::write_file(file, R"({"version":1,"keys":{}})" + big);
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const auto file = tmp / "relay-seen.json";
    c.make(file, tmp.path());
    {
      testing::StderrCapture err;
      auto guard = ReplayGuard::of(file);
      EXPECT_TRUE(err.wait_for("set it aside")) << c.name << ": " << err.text();
      EXPECT_TRUE(guard->first_sight(key_of('a'), "nonce-1")) << c.name;
      ASSERT_TRUE(guard->save(true));
    }
    EXPECT_EQ(set_aside(file).size(), 1u) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_FALSE(ReplayGuard::of(file)->first_sight(key_of('a'), "nonce-1")) << c.name;
  }
}

// An envelope's nonce: twelve bytes, from a number.
std::string nonce_of(std::uint64_t n) {
  std::string out(kNonceBytes, '\0');
  for (std::size_t i = 0; i < sizeof n; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

// Seven keys of a full share each make a file larger than the 16 MiB a guard once refused to read:
// it reads its own file back, and an envelope it recorded stays refused after the restart.
TEST(ReplayGuard, AFullGuardReadsItsOwnFileBack) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  {
    auto guard = ReplayGuard::of(file);
    for (char k = 'a'; k < 'a' + 7; ++k) {
      for (std::uint64_t n = 0; n < ReplayGuard::kPerKey; ++n) {
        ASSERT_TRUE(guard->first_sight(key_of(k), nonce_of(n)));
      }
    }
  }
  EXPECT_GT(stdfs::file_size(file), std::uint64_t{16} << 20);
  EXPECT_LE(stdfs::file_size(file), ReplayGuard::kMaxFile);
  testing::StderrCapture err;
  auto again = ReplayGuard::of(file);
  EXPECT_FALSE(again->first_sight(key_of('a'), nonce_of(0))) << "the recorded envelope ran again";
  EXPECT_FALSE(again->first_sight(key_of('g'), nonce_of(ReplayGuard::kPerKey - 1)));
  EXPECT_TRUE(set_aside(file).empty()) << err.text();
}

// The guard keeps at most `kMaxKeys` keys: a new one drops a key no longer in use first, else the
// key seen least recently, also as the file gave them back after a restart.
TEST(ReplayGuard, ANewKeyPastTheBoundDropsTheKeyUsedLeast) {
  struct Case {
    std::string name;
    std::vector<char> in_use;  // none given when empty
    char touched;              // seen again before the newcomer, or 0
    bool restart;              // between filling the guard and the newcomer
    char dropped;
  };
  const char first = 'A';
  const char last = static_cast<char>(first + ReplayGuard::kMaxKeys - 1);
  const std::vector<Case> cases = {
      {"the oldest key goes", {}, 0, false, first},
      {"a key seen again stays", {}, first, false, first + 1},
      {"the order is kept across a restart", {}, first, true, first + 1},
      {"a key no longer in use goes first", {first, first + 1, first + 3}, 0, false, first + 2},
  };
  const char newcomer = static_cast<char>(last + 1);
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const auto file = tmp / "relay-seen.json";
    auto guard = ReplayGuard::of(file);
    for (char k = first; k <= last; ++k) {
      ASSERT_TRUE(guard->first_sight(key_of(k), nonce_of(1))) << c.name;
    }
    if (c.touched != 0) {
      EXPECT_TRUE(guard->first_sight(key_of(c.touched), nonce_of(2))) << c.name;
    }
    if (c.restart) {
      guard.reset();
      guard = ReplayGuard::of(file);
    }
    if (!c.in_use.empty()) {
      KeySet in_use;
      for (const char k : c.in_use) in_use.push_back(KeyEntry{std::nullopt, key_of(k)});
      guard->in_use(in_use);
    }
    EXPECT_TRUE(guard->first_sight(key_of(newcomer), nonce_of(1))) << c.name;
    // The keys kept refuse what they saw; the one dropped, asked last, has forgotten it.
    for (char k = first; k <= newcomer; ++k) {
      if (k != c.dropped) {
        EXPECT_FALSE(guard->first_sight(key_of(k), nonce_of(1))) << c.name << ": key " << k;
      }
    }
    EXPECT_TRUE(guard->first_sight(key_of(c.dropped), nonce_of(1))) << c.name;
  }
}

// The bytes this process has handed to write(2) so far.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string word;
  std::uint64_t n = 0;
  while (io >> word >> n) {
    if (word == "wchar:") return n;
  }
  return 0;
}

// A key's name in the file: its SHA-256 digest in hex.
std::string name_of(const Key& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr), 1);
  return settings::hex(digest, len);
}

std::string hex_of(const std::string& bytes) {
  return settings::hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// With every key full, a request's save writes a record of its nonce, not the file: a few dozen
// bytes where the whole file is some 43 MB.
TEST(ReplayGuard, ASaveWithAFullGuardWritesItsRecordOnly) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  auto guard = ReplayGuard::of(file);
  const char first = 'A';
  for (std::size_t k = 0; k < ReplayGuard::kMaxKeys; ++k) {
    for (std::uint64_t n = 0; n < ReplayGuard::kPerKey; ++n) {
      ASSERT_TRUE(guard->first_sight(key_of(static_cast<char>(first + k)), nonce_of(n)));
    }
  }
  ASSERT_TRUE(guard->save(true));
  const auto full = stdfs::file_size(file);
  ASSERT_GT(full, std::uint64_t{40} << 20);
  for (std::uint64_t request = 0; request < 5; ++request) {
    const std::uint64_t before = bytes_written();
    ASSERT_TRUE(guard->first_sight(key_of(first), nonce_of(ReplayGuard::kPerKey + request)));
    ASSERT_TRUE(guard->save(true));
    EXPECT_LE(bytes_written() - before, 256u) << "request " << request;
  }
  EXPECT_LE(stdfs::file_size(file), full + 5 * 256);
  guard.reset();
  auto again = ReplayGuard::of(file);
  for (std::uint64_t request = 0; request < 5; ++request) {
    EXPECT_FALSE(again->first_sight(key_of(first), nonce_of(ReplayGuard::kPerKey + request))) << request;
  }
  // The oldest nonce of that key gave way to the five.
  EXPECT_TRUE(again->first_sight(key_of(first), nonce_of(0)));
}

// Appended records never carry the file past what the guard reads: past their bound it is written
// whole again, and reads back.
TEST(ReplayGuard, AppendedRecordsAreFoldedIntoTheFileWhole) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  auto guard = ReplayGuard::of(file);
  std::uint64_t n = 0;
  // Eight turns of a full key's worth of nonces (some 2.7 MB of records each).
  for (int turn = 0; turn < 8; ++turn) {
    for (std::uint64_t i = 0; i < ReplayGuard::kPerKey; ++i)
      ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(n++)));
    ASSERT_TRUE(guard->save(true));
    EXPECT_LE(stdfs::file_size(file), std::uint64_t{8} << 20) << "turn " << turn;
  }
  guard.reset();
  testing::StderrCapture err;
  auto again = ReplayGuard::of(file);
  EXPECT_FALSE(again->first_sight(key_of('a'), nonce_of(n - 1)));
  EXPECT_FALSE(again->first_sight(key_of('a'), nonce_of(n - ReplayGuard::kPerKey)));
  EXPECT_TRUE(again->first_sight(key_of('a'), nonce_of(n - ReplayGuard::kPerKey - 1)));
  EXPECT_TRUE(set_aside(file).empty()) << err.text();
}

// What a kill leaves on disk after each save refuses every nonce saved so far: the file as it
// stood after the save, after a last record cut short by the kill, and after a start that found a
// file an earlier version wrote whole.
TEST(ReplayGuard, WhatAKillLeavesRefusesEverySavedNonce) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& copy)> then;  // done to the file as the kill left it
  };
  const std::vector<Case> cases = {
      {"as it stood", [](const stdfs::path&) {}},
      {"a last record cut short",
       [](const stdfs::path& copy) { ASSERT_TRUE(fs::append(copy, "[\"ab").has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const auto file = tmp / "relay-seen.json";
    auto guard = ReplayGuard::of(file);
    for (std::uint64_t n = 0; n < 20; ++n) {
      const char key = n % 3 == 0 ? 'a' : 'b';
      ASSERT_TRUE(guard->first_sight(key_of(key), nonce_of(n)));
      ASSERT_TRUE(guard->save(true));
      const auto copy = tmp / ("killed-" + std::to_string(n));
      stdfs::copy_file(file, copy);
      c.then(copy);
      testing::StderrCapture err;
      {
        auto after = ReplayGuard::of(copy);
        for (std::uint64_t m = 0; m <= n; ++m) {
          EXPECT_FALSE(after->first_sight(key_of(m % 3 == 0 ? 'a' : 'b'), nonce_of(m))) << n << ": " << m;
        }
        EXPECT_TRUE(after->first_sight(key_of('c'), nonce_of(n)));
      }
      EXPECT_TRUE(set_aside(copy).empty()) << err.text();
      // What the next save wrote reads whole: no line was glued to the cut one.
      auto reread = ReplayGuard::of(copy);
      EXPECT_FALSE(reread->first_sight(key_of('c'), nonce_of(n)));
      EXPECT_FALSE(reread->first_sight(key_of('a'), nonce_of(0)));
    }
  }
}

// A file an earlier version wrote whole reads: its keys, their nonces and the order they were
// seen in, and it is written in the current form at the next save. A long "order" list, or keys
// past the bound, cost their length: the most recently seen keys are kept.
TEST(ReplayGuard, AFileOfAnEarlierVersionReads) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  const char first = 'A';
  const std::size_t count = ReplayGuard::kMaxKeys + 2;
  std::string keys;
  std::string order;
  for (std::size_t k = 0; k < count; ++k) {
    const char key = static_cast<char>(first + k);
    if (k > 0) keys += ',';
    keys += "\"" + name_of(key_of(key)) + "\":[\"" + hex_of(nonce_of(k)) + "\",\"" +
            hex_of(nonce_of(100 + k)) + "\"]";
  }
  // Names no key has, many times over, then the keys in turn: the first two are seen least
  // recently.
  for (std::size_t i = 0; i < 100'000; ++i)
    order += "\"" + std::string(64, "0123456789abcdef"[i % 16]) + "\",";
  for (std::size_t k = 0; k < count; ++k)
    order += "\"" + name_of(key_of(static_cast<char>(first + k))) + "\",";
  order.pop_back();
  testing::write_file(file, R"({"version":1,"keys":{)" + keys + R"(},"order":[)" + order + "]}");
  testing::StderrCapture err;
  {
    auto guard = ReplayGuard::of(file);
    for (std::size_t k = 2; k < count; ++k) {
      const char key = static_cast<char>(first + k);
      EXPECT_FALSE(guard->first_sight(key_of(key), nonce_of(k))) << k;
      EXPECT_FALSE(guard->first_sight(key_of(key), nonce_of(100 + k))) << k;
    }
  }
  EXPECT_TRUE(set_aside(file).empty()) << err.text();
  EXPECT_TRUE(fs::read_file(file)->starts_with("{\"version\":2}\n"));
  auto again = ReplayGuard::of(file);
  EXPECT_FALSE(again->first_sight(key_of(static_cast<char>(first + 2)), nonce_of(2)));
  EXPECT_TRUE(again->first_sight(key_of(first), nonce_of(0)));
}

// The guard as a restart would load it from what is at `file` now (nothing when nothing is there).
std::shared_ptr<ReplayGuard> restarted(const stdfs::path& file, const stdfs::path& dir,
                                       const std::string& name) {
  const auto copy = dir / name;
  if (stdfs::exists(file)) stdfs::copy_file(file, copy);
  return ReplayGuard::of(copy);
}

// A file whose lines do not all read is set aside, and the new file keeps what did read: it is in
// place as soon as the guard is loaded, so a kill before any save leaves it to the next start.
TEST(ReplayGuard, AFileWithLinesThatDoNotReadKeepsTheRest) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  const std::string a = name_of(key_of('a'));
  const std::string b = name_of(key_of('b'));
  const std::string damaged = "{\"version\":2}\n[\"" + a + "\",\"" + hex_of(nonce_of(1)) + "\"]\n" + "[\"" +
                              b + "\",\"not hex\"]\n" + "{}\n" + "[\"" + b + "\",\"" + hex_of(nonce_of(2)) +
                              "\"]\n";
  testing::write_file(file, damaged);
  testing::StderrCapture err;
  {
    auto guard = ReplayGuard::of(file);
    EXPECT_TRUE(err.wait_for("2 line(s) do not read")) << err.text();
    {
      auto killed = restarted(file, tmp.path(), "killed");
      EXPECT_FALSE(killed->first_sight(key_of('a'), nonce_of(1))) << "what did read was lost to a kill";
      EXPECT_FALSE(killed->first_sight(key_of('b'), nonce_of(2))) << "what did read was lost to a kill";
    }
    ASSERT_EQ(set_aside(file).size(), 1u);
    EXPECT_EQ(fs::read_file(set_aside(file)[0]).value_or(""), damaged);
    EXPECT_FALSE(guard->first_sight(key_of('a'), nonce_of(1)));
    EXPECT_FALSE(guard->first_sight(key_of('b'), nonce_of(2)));
  }
  EXPECT_EQ(set_aside(file).size(), 1u);
  auto again = ReplayGuard::of(file);
  EXPECT_FALSE(again->first_sight(key_of('a'), nonce_of(1)));
  EXPECT_FALSE(again->first_sight(key_of('b'), nonce_of(2)));
}

// A line that names a key and holds no nonce keeps nothing: it takes no place among the keys, so
// however many such lines follow, the keys that hold nonces stay.
TEST(ReplayGuard, LinesWithoutNoncesPushNoKeyOut) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  std::string text = "{\"version\":2}\n";
  text += "[\"" + name_of(key_of('a')) + "\",\"" + hex_of(nonce_of(1)) + "\"]\n";
  text += "[\"" + name_of(key_of('b')) + "\",\"" + hex_of(nonce_of(2)) + "\"]\n";
  for (std::size_t i = 0; i <= ReplayGuard::kMaxKeys; ++i)
    text += "[\"" + name_of(key_of(static_cast<char>('c' + i))) + "\"]\n";
  testing::write_file(file, text);
  auto guard = ReplayGuard::of(file);
  EXPECT_FALSE(guard->first_sight(key_of('a'), nonce_of(1)));
  EXPECT_FALSE(guard->first_sight(key_of('b'), nonce_of(2)));
  EXPECT_TRUE(guard->first_sight(key_of('c'), nonce_of(1)));
}

// A number of this process's status in /proc in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// A damaged file, here an earlier version's "order" list of short names no key has, within the
// read bound, loads in about the memory a healthy file of the same size takes.
TEST(ReplayGuard, ADamagedFileLoadsInTheMemoryItsSizeTakes) {
  testing::TempDir tmp;
  const std::size_t size = std::size_t{16} << 20;
  // Healthy: one key's nonces, as many as fill the size (the key keeps the newest).
  std::string healthy = R"({"version":1,"keys":{")" + name_of(key_of('a')) + "\":[";
  std::uint64_t last = 0;
  for (; healthy.size() < size; ++last) healthy += "\"" + hex_of(nonce_of(last)) + "\",";
  --last;
  healthy.back() = ']';
  healthy += R"(},"order":[]})";
  std::string damaged = R"({"version":1,"keys":{")" + name_of(key_of('a')) + "\":[\"" + hex_of(nonce_of(0)) +
                        R"("]},"order":[)";
  for (std::uint64_t n = 0; damaged.size() < size; ++n) damaged += "\"" + fmt::format("{:x}", n) + "\",";
  damaged.back() = ']';
  damaged += '}';
  testing::write_file(tmp / "healthy.json", healthy);
  testing::write_file(tmp / "damaged.json", damaged);
  healthy = damaged = {};
  // The most the resident size grew by while the file loaded, in KiB; the file's newest nonce is
  // refused after it.
  const auto load = [&](const char* name, const std::string& newest) -> std::uint64_t {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    const std::uint64_t before = status_kib("VmRSS");
    if (!clear || status_kib("VmHWM") > before + 1024) return 0;
    auto guard = ReplayGuard::of(tmp / name);
    const std::uint64_t peak = status_kib("VmHWM");
    EXPECT_FALSE(guard->first_sight(key_of('a'), newest)) << name;
    return peak - before;
  };
  const std::uint64_t floor = load("healthy.json", nonce_of(last));
  if (floor == 0) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::uint64_t grew = load("damaged.json", nonce_of(0));
  // not a target: a damaged file read whole would cost its size over again, far past this bound
  EXPECT_LT(grew, 3 * floor + 65536) << grew << " KiB against " << floor << " KiB";
}

// A file that does not read when the guard is loaded again in the same process (a relay link that
// ended and began again) is set aside, and what the process saw stays refused.
TEST(ReplayGuard, AFileSetAsideKeepsWhatTheProcessSaw) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  EXPECT_TRUE(ReplayGuard::of(file)->first_sight(key_of('a'), "nonce-1"));
  testing::write_file(file, "{\"version\":1,");
  testing::StderrCapture err;
  auto again = ReplayGuard::of(file);
  EXPECT_TRUE(err.wait_for("set it aside")) << err.text();
  EXPECT_FALSE(again->first_sight(key_of('a'), "nonce-1")) << "an envelope seen before ran again";
  again.reset();
  // And the new file holds it.
  EXPECT_FALSE(ReplayGuard::of(file)->first_sight(key_of('a'), "nonce-1"));
  EXPECT_EQ(set_aside(file).size(), 1u);
}

// What may become of the file behind the guard's back: put back to an earlier copy of itself (a
// restore or a sync tool, in place or renamed over it) or deleted.
struct Change {
  std::string name;
  std::function<void(const stdfs::path& file, const stdfs::path& earlier)> made;
};
const std::vector<Change>& changes_to_the_file() {
  static const std::vector<Change> changes = {
      {"copied over it",
       [](const stdfs::path& file, const stdfs::path& earlier) {
         stdfs::copy_file(earlier, file, stdfs::copy_options::overwrite_existing);
       }},
      {"a copy renamed over it",
       [](const stdfs::path& file, const stdfs::path& earlier) {
         const auto moved = file.parent_path() / "restored";
         stdfs::copy_file(earlier, moved);
         stdfs::rename(moved, file);
       }},
      {"deleted", [](const stdfs::path& file, const stdfs::path&) { stdfs::remove(file); }},
  };
  return changes;
}

// The file put back to an earlier copy of itself or deleted, while the guard is held between two
// saves or while no one holds it (the relay link down), and then a request, a save with nothing
// new to write (as the relay session makes between batches) or none before the stop: the guard
// writes where its path leads, so no nonce it saw is accepted again after the guard is opened
// again in the process, nor after a restart, after a kill or a stop.
TEST(ReplayGuard, AFileReplacedOrDeletedLosesNoNonce) {
  const std::vector<Change>& changes = changes_to_the_file();
  enum class Then { request, save, stop };
  const std::vector<std::pair<Then, std::string>> thens = {
      {Then::request, "a request"}, {Then::save, "a save with nothing new"}, {Then::stop, "the stop"}};
  for (const bool held : {true, false}) {
    for (const auto& change : changes) {
      for (const auto& [then, then_name] : thens) {
        SCOPED_TRACE(change.name + (held ? ", the guard held" : ", no one holding the guard") + ", then " +
                     then_name);
        testing::TempDir tmp;
        const auto file = tmp / "relay-seen.json";
        auto guard = ReplayGuard::of(file);
        ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(1)));
        ASSERT_TRUE(guard->save(true));
        stdfs::copy_file(file, tmp / "earlier");
        ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(2)));
        ASSERT_TRUE(guard->first_sight(key_of('b'), nonce_of(2)));
        ASSERT_TRUE(guard->save(true));
        if (!held) guard.reset();
        change.made(file, tmp / "earlier");
        // With no one holding the guard, the stop looks at the file as it is.
        if (!held && then == Then::stop) ReplayGuard::settle_kept(file);
        if (!held && then != Then::stop) guard = ReplayGuard::of(file);
        std::vector<std::uint64_t> seen = {1, 2};
        if (then == Then::request) {
          ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(3)));
          ASSERT_TRUE(guard->save(true));
          seen.push_back(3);
        } else if (then == Then::save) {
          ASSERT_TRUE(guard->save());
        }
        const auto all_refused = [&](ReplayGuard& g, const char* when) {
          for (const std::uint64_t n : seen)
            EXPECT_FALSE(g.first_sight(key_of('a'), nonce_of(n))) << when << ": " << n;
          EXPECT_FALSE(g.first_sight(key_of('b'), nonce_of(2))) << when;
        };
        if (then != Then::stop) all_refused(*restarted(file, tmp.path(), "killed"), "a restart after a kill");
        guard.reset();
        // Before the guard is opened again here, which would write what the process kept.
        all_refused(*restarted(file, tmp.path(), "stopped"), "a restart after a stop");
        all_refused(*ReplayGuard::of(file), "opened again in the process");
      }
    }
  }
}

// A file rewritten in place to the same length with its modification time set back (a sync tool
// that keeps times, an earlier copy written over it) is no longer the file the guard wrote, though
// its inode, size and modification time are the same: the next request's save, or the stop with
// none before it, writes the guard whole, and no nonce it saw runs again after a restart.
TEST(ReplayGuard, AFileRewrittenInPlaceWithItsTimeSetBackLosesNoNonce) {
  for (const bool request : {true, false}) {
    SCOPED_TRACE(request ? "a request after the rewrite" : "the stop after the rewrite");
    testing::TempDir tmp;
    const auto file = tmp / "relay-seen.json";
    auto guard = ReplayGuard::of(file);
    for (std::uint64_t n = 0; n < 15; ++n) {
      ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(n)));
      ASSERT_TRUE(guard->save(true));
    }
    // The first five nonces become others of the same length.
    std::string text = fs::read_file(file).value_or("");
    for (std::uint64_t n = 0; n < 5; ++n) {
      const auto at = text.find(hex_of(nonce_of(n)));
      ASSERT_NE(at, std::string::npos) << n;
      text.replace(at, 2 * kNonceBytes, hex_of(nonce_of(1000 + n)));
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::uint64_t>(before.st_size), text.size());
    struct stat after {};
    // Written until the kernel's clock has moved on from the guard's last write.
    ASSERT_TRUE(testing::eventually([&] {
      auto opened = fs::open_no_follow(file, O_WRONLY);
      if (!opened || ::pwrite(opened->fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return false;
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      if (::futimens(opened->fd(), times) != 0 || ::fstat(opened->fd(), &after) != 0) return false;
      return after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
    }));
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    std::uint64_t last = 14;
    if (request) {
      ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(++last)));
      ASSERT_TRUE(guard->save(true));
    }
    guard.reset();
    auto again = restarted(file, tmp.path(), "restarted");
    for (std::uint64_t n = 0; n <= last; ++n) EXPECT_FALSE(again->first_sight(key_of('a'), nonce_of(n))) << n;
  }
}

// Lowers the largest file this process may write (RLIMIT_FSIZE) while it lives: a write across
// the limit stops there and the next one fails, as on a disk that fills during a write (the
// signal it raises is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t most) : was_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &was_), 0);
    set(most);
  }
  ~FileSizeLimit() {
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &was_), 0);
    std::signal(SIGXFSZ, was_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void set(std::uint64_t most) {
    rlimit limit = was_;
    limit.rlim_cur = most;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }

 private:
  rlimit was_{};
  void (*was_handler_)(int);
};

// An append that fails part-way (the disk filled during it) leaves the file ending at its last
// whole line, and so does a guard loaded from a file whose last line a crash cut. Either way the
// next request's save appends its record as soon as there is room for it, with no room for a
// second copy of the file (a folder stands where the copy would be written), and after a restart
// every nonce refused so far, and none set aside.
TEST(ReplayGuard, AFailedAppendGoesOnOnceThereIsRoomForTheAppend) {
  for (const bool failed_append : {true, false}) {
    SCOPED_TRACE(failed_append ? "an append that failed part-way" : "a last line a crash cut");
    testing::TempDir tmp;
    const auto file = tmp / "relay-seen.json";
    const auto no_second_copy = [&] { stdfs::create_directories(fs::tmp_sibling(file) / "in-the-way"); };
    auto guard = ReplayGuard::of(file);
    for (std::uint64_t n = 0; n < 20; ++n) {
      ASSERT_TRUE(guard->first_sight(key_of(n % 2 == 0 ? 'a' : 'b'), nonce_of(n)));
      ASSERT_TRUE(guard->save(true));
    }
    const auto size = stdfs::file_size(file);
    struct stat was {};
    ASSERT_EQ(::stat(file.c_str(), &was), 0);
    if (failed_append) {
      FileSizeLimit limit(size + 20);
      ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(20)));
      ASSERT_TRUE(guard->first_sight(key_of('b'), nonce_of(21)));
      {
        testing::StderrCapture err;
        EXPECT_FALSE(guard->save(true)) << "the request would run with its nonce not on disk";
        EXPECT_TRUE(err.wait_for("could not save")) << err.text();
      }
      EXPECT_EQ(stdfs::file_size(file), size) << "the failed append left a cut line";
      no_second_copy();
      limit.set(size + 4096);
      ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(22)));
      testing::StderrCapture err;
      EXPECT_TRUE(guard->save(true)) << "the next request is refused";
      EXPECT_TRUE(err.wait_for("saved again")) << err.text();
    } else {
      guard.reset();
      ASSERT_TRUE(fs::append(file, "[\"" + name_of(key_of('a')) + "\",\"ab").has_value());
      no_second_copy();
      guard = ReplayGuard::of(file);
      EXPECT_EQ(stdfs::file_size(file), size) << "the cut line stayed";
      for (const std::uint64_t n : {20, 21, 22})
        ASSERT_TRUE(guard->first_sight(key_of(n == 21 ? 'b' : 'a'), nonce_of(n)));
      EXPECT_TRUE(guard->save(true)) << "the next request is refused";
    }
    guard.reset();
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino) << "written whole";
    stdfs::remove_all(fs::tmp_sibling(file));
    testing::StderrCapture err;
    {
      auto again = restarted(file, tmp.path(), "restarted");
      for (std::uint64_t n = 0; n <= 22; ++n)
        EXPECT_FALSE(again->first_sight(key_of(n % 2 == 0 ? 'a' : 'b'), nonce_of(n))) << n;
    }
    EXPECT_TRUE(set_aside(tmp / "restarted").empty()) << err.text();
  }
}

// A guard whose appended records passed their bound, on a disk with room for the records and none
// for a second copy of the file (a folder stands where the copy would be written), goes on
// appending, also past twice the bound and after a restart, and refuses every nonce it saw. Once
// the copy can be written, the file is written whole again within a while.
TEST(ReplayGuard, AppendsGoOnWhileTheFileCannotBeWrittenWhole) {
  testing::TempDir tmp;
  const auto no_second_copy = [](const stdfs::path& file) {
    stdfs::create_directories(fs::tmp_sibling(file) / "in-the-way");
  };
  const auto file = tmp / "relay-seen.json";
  auto guard = ReplayGuard::of(file);
  std::uint64_t n = 0;
  ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(n++)));
  ASSERT_TRUE(guard->save(true));
  no_second_copy(file);
  testing::StderrCapture err;
  // A full key's worth of records a turn (some 2.7 MB): the third passes the bound, the fifth twice
  // the bound, and the file written whole would take one turn's worth.
  for (int turn = 0; turn < 6; ++turn) {
    for (std::uint64_t i = 0; i < ReplayGuard::kPerKey; ++i)
      ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(n++)));
    ASSERT_TRUE(guard->save(true)) << "turn " << turn << ": the request would be refused";
  }
  const auto grown = stdfs::file_size(file);
  ASSERT_GT(grown, std::uint64_t{12} << 20);
  for (int request = 0; request < 3; ++request) {
    ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(n++)));
    EXPECT_TRUE(guard->save(true)) << "request " << request << " would be refused";
  }
  EXPECT_TRUE(err.wait_for("could not write it whole")) << err.text();
  guard.reset();

  const auto restarted = tmp / "restarted";
  stdfs::copy_file(file, restarted);
  no_second_copy(restarted);
  guard = ReplayGuard::of(restarted);
  EXPECT_FALSE(guard->first_sight(key_of('a'), nonce_of(n - 1)));
  EXPECT_FALSE(guard->first_sight(key_of('a'), nonce_of(n - ReplayGuard::kPerKey)));
  ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(n++)));
  EXPECT_TRUE(guard->save(true)) << "a request after the restart would be refused";

  stdfs::remove_all(fs::tmp_sibling(restarted));
  EXPECT_TRUE(testing::eventually([&] {
    if (!guard->first_sight(key_of('a'), nonce_of(n++))) return false;
    return guard->save(true) && stdfs::file_size(restarted) < grown;
  })) << "never written whole again";
  guard.reset();
  auto again = ReplayGuard::of(restarted);
  EXPECT_FALSE(again->first_sight(key_of('a'), nonce_of(n - 1)));
  EXPECT_FALSE(again->first_sight(key_of('a'), nonce_of(n - ReplayGuard::kPerKey)));
  EXPECT_TRUE(set_aside(restarted).empty());
}

// A write counts as the guard's only when the path names afterwards the file it predicts.
TEST(ReplayGuard, AWriteCountsOnlyWhenItLeavesThePredictedFile) {
  using Id = ReplayGuard::FileIdentity;
  const Id before{1, 10, 500, 100, 5};
  const auto with = [&](dev_t dev, ino_t ino, off_t size) { return Id{dev, ino, size, 101, 0}; };
  struct Case {
    const char* name;
    std::optional<Id> before;
    std::uint64_t written;
    std::optional<Id> after;
    bool own;
  };
  const std::vector<Case> cases = {
      {"appended: longer by what was written", before, 40, with(1, 10, 540), true},
      {"cut back: as long as before", before, 0, with(1, 10, 500), true},
      {"a copy put back in place after the append: shorter", before, 40, with(1, 10, 300), false},
      {"a copy put back before the append: longer by another count", before, 40, with(1, 10, 340), false},
      {"written to by another as well", before, 40, with(1, 10, 580), false},
      {"another file renamed over it, of the predicted length", before, 40, with(1, 11, 540), false},
      {"on another device", before, 40, with(2, 10, 540), false},
      {"deleted", before, 40, std::nullopt, false},
      {"a new file put in place, as long as written", std::nullopt, 540, with(1, 11, 540), true},
      {"a new file replaced again before the look", std::nullopt, 540, with(1, 12, 500), false},
      {"a new file gone before the look", std::nullopt, 540, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = ReplayGuard::written_file(c.before, c.written, c.after);
    EXPECT_EQ(got.has_value(), c.own) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.after) << c.name;
    }
  }
}

// The file put back to an earlier copy (in place, as cp does, or renamed over it) or deleted just
// as a request's record went in, after the append and before the guard looks at what it wrote:
// the save that answers ok leaves on disk every nonce it saw, so that a kill right after it
// re-runs nothing.
TEST(ReplayGuard, ACopyPutBackAsARecordGoesInLosesNoNonce) {
  for (const auto& change : changes_to_the_file()) {
    SCOPED_TRACE(change.name);
    testing::TempDir tmp;
    const auto file = tmp / "relay-seen.json";
    auto guard = ReplayGuard::of(file);
    for (std::uint64_t n = 0; n < 3; ++n) {
      ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(n)));
      ASSERT_TRUE(guard->save(true));
    }
    stdfs::copy_file(file, tmp / "earlier");
    for (std::uint64_t n = 3; n < 6; ++n) {
      ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(n)));
      ASSERT_TRUE(guard->save(true));
    }
    at_next_flush_of(file, [&] { change.made(file, tmp / "earlier"); });
    ASSERT_TRUE(guard->first_sight(key_of('a'), nonce_of(6)));
    ASSERT_TRUE(guard->save(true));
    ASSERT_FALSE(at_flush().armed.load()) << "the append was never flushed";
    auto killed = restarted(file, tmp.path(), "killed");
    for (std::uint64_t n = 0; n <= 6; ++n)
      EXPECT_FALSE(killed->first_sight(key_of('a'), nonce_of(n))) << n << " would run again after a kill";
  }
}

}  // namespace
}  // namespace talvo::remote

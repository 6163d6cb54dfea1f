#include "agents/transcript/transcript_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/sync/latch.h"
#include "base/system/fs.h"
#include "support/base/temp_dir.h"

namespace talvo::transcript {
namespace {

using testing::TempDir;
using testing::write_file;

std::vector<Block> sample() {
  return {Block::User{"hi", {"a.rs"}, {}}, Block::Assistant{"hello \"there\"\n", "m1"},
          Block::Tool{"t1", "Read", "completed", "é✓", std::nullopt},
          Block::Subagent{"s", "", "running", false, {Block::Thought{"t", std::nullopt}}}};
}

std::vector<Block> numbered(std::size_t n) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < n; ++i) blocks.emplace_back(Block::Assistant{std::to_string(i), std::nullopt});
  return blocks;
}

std::vector<std::string> texts(std::span<const Block> blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.as<Block::Assistant>()->text);
  return out;
}

TEST(TranscriptCache, SaveAndLoad) {
  TempDir dir;
  const auto path = dir / "agents/a1.transcript.json";
  std::filesystem::create_directories(path.parent_path());

  save_cached(path, "sess", sample());
  auto bytes = fs::read_file(path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(
      bytes->starts_with(R"({"session_id":"sess","blocks":[{"kind":"user","text":"hi","files":["a.rs"]},)"));
  EXPECT_TRUE(bytes->ends_with("]}"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(fs::tmp_sibling(path)));

  EXPECT_EQ(load_cached(path, "sess"), sample());
  EXPECT_EQ(load_cached(path, "other"), std::nullopt);
  EXPECT_EQ(load_cached(dir / "agents/missing.transcript.json", "sess"), std::nullopt);

  // An empty session id or an empty list leaves the file as it was.
  save_cached(path, "", numbered(1));
  save_cached(path, "sess", {});
  EXPECT_EQ(fs::read_file(path), bytes);

  // A save into a folder that does not exist fails quietly.
  save_cached(dir / "nowhere/a.json", "sess", sample());
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// No one answers a request read back from disk: it comes back cancelled, an answered one as it was.
TEST(TranscriptCache, PendingNeedsLoadCancelled) {
  TempDir dir;
  const auto path = dir / "a1.transcript.json";
  const std::vector<Block> saved = {
      Block::Need{"7", "session/request_permission", Json::object(), "pending", ""},
      Block::Need{"8", "x.ai/ask_user_question", Json::object(), "answered", "yes"}};
  save_cached(path, "sess", saved);
  const auto loaded = load_cached(path, "sess");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].as<Block::Need>()->status, "cancelled");
  EXPECT_EQ((*loaded)[1], saved[1]);
}

TEST(TranscriptCache, UnreadableFilesReadAsNothing) {
  TempDir dir;
  const auto path = dir / "c.json";
  struct Case {
    const char* content;
    bool reads;
  };
  const Case cases[] = {
      {R"({"session_id":"s","blocks":[{"kind":"user","text":"a"}],"extra":[1]})", true},
      {R"({"blocks":[{"kind":"user","text":"a"}],"session_id":"s"})", true},
      {R"({"session_id":"s","blocks":[]})", false},
      {R"({"blocks":[{"kind":"user","text":"a"}]})", false},
      {R"({"session_id":"s"})", false},
      {R"({"session_id":"s","session_id":"s","blocks":[{"kind":"user","text":"a"}]})", false},
      {R"({"session_id":"s","blocks":[{"kind":"user","text":"a"},{"kind":"video"}]})", false},
      {R"({"session_id":"s","blocks":[{"kind":"user","text":"a"})", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    EXPECT_EQ(load_cached(path, "s").has_value(), c.reads) << c.content;
  }
}

TEST(TranscriptCache, ConcurrentSavesNeverLeaveABrokenFile) {
  TempDir dir;
  const auto path = dir / "a.transcript.json";
  // Two transcripts of very different sizes: interleaved writes of the shared ".tmp" file would
  // rename a mixture into place.
  std::vector<Block> big;
  for (int i = 0; i < 2000; ++i) big.emplace_back(Block::Assistant{std::string(200, 'x'), std::nullopt});
  const std::vector<Block> small = numbered(3);

  std::atomic<bool> stop = false;
  std::atomic<int> broken = 0;
  std::thread reader([&] {
    while (!stop) {
      if (std::filesystem::exists(path) && !load_cached(path, "s")) ++broken;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) save_cached(path, "s", (w + i) % 2 ? big : small);
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(broken, 0);
  const auto last = load_cached(path, "s");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last == big || *last == small);
}

TEST(TranscriptCache, AnOlderSaveNeverReplacesANewerOne) {
  TempDir dir;
  const auto path = dir / "a.transcript.json";
  const auto older = numbered(2);
  const auto newer = numbered(5);
  // The older save is called first but held back until the newer one, called after it, is done.
  sync::Latch older_queued;
  sync::Latch newer_done;
  std::atomic<int> saves = 0;
  detail::on_save_queued([&] {
    if (saves++ > 0) return;
    older_queued.set();
    newer_done.wait();
  });
  std::thread first([&] { save_cached(path, "s", older); });
  older_queued.wait();
  save_cached(path, "s", newer);
  newer_done.set();
  first.join();
  detail::on_save_queued({});
  EXPECT_EQ(load_cached(path, "s"), newer);

  // A save called afterwards replaces it as usual.
  save_cached(path, "s", older);
  EXPECT_EQ(load_cached(path, "s"), older);
}

// A long transcript (more bytes than one write piece, one block larger than a piece) is written
// byte for byte as its one JSON form, through both the direct save and a prepared one.
TEST(TranscriptCache, LongTranscriptsAreWrittenWhole) {
  TempDir dir;
  std::vector<Block> blocks = sample();
  for (int i = 0; i < 3000; ++i)
    blocks.emplace_back(Block::Assistant{"chunk \"" + std::to_string(i) + "\"", "m"});
  blocks.emplace_back(
      Block::Tool{"t", "Read", "completed", std::string(100'000, 'x') + "\n\u00e9", std::nullopt});
  blocks.emplace_back(Block::User{"last", {}, {}});
  const std::string want = R"({"session_id":"s\"1","blocks":)" + to_text(blocks) + "}";

  const auto direct = dir / "direct.transcript.json";
  save_cached(direct, "s\"1", blocks);
  EXPECT_EQ(fs::read_file(direct), want);

  const auto later = dir / "later.transcript.json";
  write_cached(prepare_cached(later, "s\"1", blocks));
  EXPECT_EQ(fs::read_file(later), want);
  struct stat st {};
  ASSERT_EQ(::stat(later.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(fs::tmp_sibling(later)));
}

// A prepared save holds the list as it was when prepared, whatever happens to the list afterwards;
// its place among the saves of the file is the moment it was prepared.
TEST(TranscriptCache, PreparedSavesKeepTheirMomentAndOrder) {
  TempDir dir;
  const auto path = dir / "a.transcript.json";
  auto blocks = std::make_unique<std::vector<Block>>(numbered(3));
  PreparedSave first = prepare_cached(path, "s", *blocks);
  blocks->emplace_back(Block::Assistant{"later", std::nullopt});
  (*blocks)[0].as<Block::Assistant>()->text = "changed";
  PreparedSave second = prepare_cached(path, "s", *blocks);
  blocks.reset();

  // Written in the other order: the one prepared last stays.
  write_cached(std::move(second));
  write_cached(std::move(first));
  const auto loaded = load_cached(path, "s");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(texts(*loaded), (std::vector<std::string>{"changed", "1", "2", "later"}));

  // One prepared before a direct save but written after it is skipped; nothing is written for an
  // empty session id or list; a failing write leaves the file.
  PreparedSave stale = prepare_cached(path, "s", numbered(1));
  save_cached(path, "s", numbered(2));
  write_cached(std::move(stale));
  EXPECT_TRUE(prepare_cached(path, "", numbered(1)).empty());
  EXPECT_TRUE(prepare_cached(path, "s", {}).empty());
  write_cached(prepare_cached(path, "", numbered(5)));
  write_cached(PreparedSave());
  std::filesystem::create_directories(fs::tmp_sibling(path) / "in-the-way");
  write_cached(prepare_cached(path, "s", numbered(7)));
  std::filesystem::remove_all(fs::tmp_sibling(path));
  EXPECT_EQ(texts(*load_cached(path, "s")), texts(numbered(2)));

  // A removal is a save of its own: one prepared before it never brings the file back.
  PreparedSave before_removal = prepare_cached(path, "s", numbered(3));
  remove_cached(path);
  write_cached(std::move(before_removal));
  EXPECT_FALSE(std::filesystem::exists(path));
  save_cached(path, "s", numbered(4));
  EXPECT_EQ(texts(*load_cached(path, "s")), texts(numbered(4))) << "later saves write again";
}

TEST(TranscriptCache, Paging) {
  const auto blocks = numbered(10);
  struct Case {
    std::size_t before, limit;
    std::size_t start;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {10, 3, 7, {"7", "8", "9"}},
      {99, 2, 8, {"8", "9"}},
      {5, 9, 0, {"0", "1", "2", "3", "4"}},
      {0, 5, 0, {}},
      {4, 0, 4, {}},
  };
  for (const auto& c : cases) {
    const Page p = page(blocks, c.before, c.limit);
    EXPECT_EQ(p.start, c.start) << c.before << "/" << c.limit;
    EXPECT_EQ(texts(p.blocks), c.texts) << c.before << "/" << c.limit;
    // A page is a view into the caller's list.
    if (!p.blocks.empty()) {
      EXPECT_EQ(p.blocks.data(), blocks.data() + p.start);
    }
  }

  const Window none = narrow(blocks, 0, std::nullopt);
  EXPECT_EQ(none.start, 10u);
  EXPECT_TRUE(none.blocks.empty());
  const Window all = narrow(blocks, 50, std::nullopt);
  EXPECT_EQ(all.start, 0u);
  EXPECT_EQ(all.blocks, blocks);
  const Window last = narrow(blocks, 2, 0);
  EXPECT_EQ(last.start, 8u);
  EXPECT_EQ(texts(last.blocks), (std::vector<std::string>{"8", "9"}));
}

TEST(TranscriptCache, DetailCuts) {
  auto tool = [](std::string detail) {
    return Block(Block::Tool{"t", "n", "s", std::move(detail), std::nullopt});
  };
  auto detail = [](const Block& b) { return b.as<Block::Tool>()->detail; };
  EXPECT_EQ(detail(trim_detail(tool("0123456789"), 10)), "0123456789");
  EXPECT_EQ(detail(trim_detail(tool("0123456789A"), 10)), "0123456789\n\u2026");
  EXPECT_EQ(detail(trim_detail(tool("éééééééééé"), 10)), "éééééééééé");
  EXPECT_EQ(detail(trim_detail(tool("éééééééééé✓"), 10)), "éééééééééé\n\u2026");
  EXPECT_EQ(detail(trim_detail(tool("x"), 0)), "\n\u2026");
  EXPECT_EQ(detail(trim_detail(tool(""), 0)), "");

  // Only top-level tool blocks are cut.
  const Block sub = Block::Subagent{"s", "", "", false, {tool("long detail")}};
  EXPECT_EQ(trim_detail(sub, 2), sub);
  const std::vector<Block> list{tool("abcdef"), Block::User{"abcdef", {}, {}}, sub};
  const auto cut = cut_detail(list, 3);
  EXPECT_EQ(detail(cut[0]), "abc\n\u2026");
  EXPECT_EQ(cut[1], list[1]);
  EXPECT_EQ(cut[2], sub);
  EXPECT_EQ(cut_detail(list, std::nullopt), list);
  EXPECT_EQ(detail(narrow(list, 3, 1).blocks[0]), "a\n\u2026");
}

TEST(TranscriptCache, UserAnchors) {
  const UserAttachment image{"image", "/i.png", "i"};
  const UserAttachment file{"file", "/f", "f"};
  const std::vector<Block> blocks{
      Block::Assistant{"a", std::nullopt},
      Block::User{"\n\n  first line\r\nsecond", {}, {}},
      Block::User{std::string(100, 'x'), {}, {}},
      Block::User{"", {}, {image, image, file}},
      Block::User{" ", {}, {file}},
      Block::User{"", {"only-files.rs"}, {}},
      Block::User{"", {}, {image}},
      Block::User{"", {}, {file, file}},
  };
  EXPECT_EQ(
      json::dump(user_anchors(blocks)),
      R"([{"index":1,"preview":"first line"},{"index":2,"preview":")" + std::string(80, 'x') +
          R"("},{"index":3,"preview":"2 images, 1 file"},{"index":4,"preview":"1 file"},)"
          R"({"index":5,"preview":""},{"index":6,"preview":"1 image"},{"index":7,"preview":"2 files"}])");
  EXPECT_EQ(user_anchors({}), Json::array());
}

TEST(TranscriptCache, TidyingHolderUserBlocks) {
  const std::string summary = "This session is being continued from a previous conversation. Summary: …";
  std::vector<Block> blocks{
      Block::User{summary, {}, {}}, Block::Assistant{"a", std::nullopt}, Block::User{summary, {"a.rs"}, {}},
      Block::User{"<user_query>hi</user_query>", {}, {}}, Block::User{summary, {}, {{"file", "/f", "f"}}}};
  tidy_user_blocks(blocks);
  EXPECT_EQ(blocks,
            (std::vector<Block>{Block::Assistant{"a", std::nullopt}, Block::User{"", {"a.rs"}, {}},
                                Block::User{"hi", {}, {}}, Block::User{"", {}, {{"file", "/f", "f"}}}}));
}

TEST(TranscriptCache, SequenceNumbers) {
  const std::uint64_t seed = seq_now();
  const auto now_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  // Other tests may have taken numbers already; the seed itself is a multiple of 1000 close to now.
  EXPECT_LE(seed, now_us + 1'000'000);
  EXPECT_GE(seed, now_us - 3'600'000'000ULL);

  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(next_seq());
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Every update got its own number, exactly one more than the one before.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], seed + 1 + i);
  EXPECT_EQ(seq_now(), seed + kThreads * kEach);
}

}  // namespace
}  // namespace talvo::transcript

#include "base/common/persistent_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace talvo::persistent {
namespace {

using Ints = Map<int, std::string>;

std::map<int, std::string> as_std(const Ints& m) {
  std::map<int, std::string> out;
  for (const auto& [k, v] : m) out.emplace(k, v);
  return out;
}

// Random sets and erasures, against std::map: every version kept along the way still holds what
// it held when it was taken, whatever its later copies changed; lookups and ordered walks agree.
TEST(PersistentMap, EveryVersionKeepsWhatItHeldWhileItsCopiesChange) {
  std::mt19937 rng(7);
  Ints map;
  std::map<int, std::string> model;
  std::vector<std::pair<Ints, std::map<int, std::string>>> versions;
  for (int step = 0; step < 20'000; ++step) {
    const int key = static_cast<int>(rng() % 500);
    if (rng() % 3 == 0) {
      EXPECT_EQ(map.erase(key), model.erase(key) == 1) << step;
    } else {
      const std::string value = std::to_string(step);
      map.set(key, value);
      model.insert_or_assign(key, value);
    }
    if (step % 997 == 0) versions.emplace_back(map, model);
  }
  ASSERT_EQ(map.size(), model.size());
  EXPECT_EQ(as_std(map), model);
  for (int key = -1; key <= 501; ++key) {
    const auto found = model.find(key);
    const std::string* got = map.get(key);
    ASSERT_EQ(got != nullptr, found != model.end()) << key;
    if (got != nullptr) {
      EXPECT_EQ(*got, found->second);
    }
    const auto it = map.find(key);
    ASSERT_EQ(it != map.end(), found != model.end()) << key;
    if (it != map.end()) {
      // A found entry walks on in order, as the std::map does.
      auto next = found;
      ++next;
      auto mine = it;
      ++mine;
      EXPECT_EQ(mine == map.end(), next == model.end()) << key;
      if (mine != map.end() && next != model.end()) {
        EXPECT_EQ(mine->first, next->first);
      }
    }
  }
  for (const auto& [kept, then] : versions) {
    EXPECT_EQ(kept.size(), then.size());
    EXPECT_EQ(as_std(kept), then);
  }
}

// The tree stays balanced: 65,536 entries put in order, then every other one taken out, leave
// every lookup a couple of dozen steps deep (not thousands), so making a version after one change
// costs O(log n) however the keys came.
TEST(PersistentMap, KeysPutInOrderStayShallow) {
  Ints map;
  for (int key = 0; key < 65'536; ++key) map.set(key, {});
  EXPECT_EQ(map.size(), 65'536u);
  // An AVL tree of n nodes is less than 1.45 * log2(n) deep.
  EXPECT_LE(map.find(65'535).depth(), 24u);
  EXPECT_LE(map.find(0).depth(), 24u);
  for (int key = 0; key < 65'536; key += 2) map.erase(key);
  EXPECT_EQ(map.size(), 32'768u);
  EXPECT_LE(map.find(65'535).depth(), 24u);
  EXPECT_LE(map.find(1).depth(), 24u);
}

// Copies are read from several threads while the writer goes on changing its own handle.
TEST(PersistentMap, CopiesAreReadWhileTheWriterChangesItsOwn) {
  Map<std::string, int> map;
  for (int i = 0; i < 1000; ++i) map.set("k" + std::to_string(i), i);
  const auto copy = map;
  std::vector<std::thread> readers;
  std::vector<long> sums(4, 0);
  for (std::size_t r = 0; r < sums.size(); ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& [k, v] : copy) sums[r] += v;
      }
    });
  }
  for (int i = 0; i < 1000; ++i) {
    map.set("k" + std::to_string(i), -i);
    if (i % 2 == 0) map.erase("k" + std::to_string(i));
  }
  for (auto& t : readers) t.join();
  for (const long sum : sums) EXPECT_EQ(sum, 50L * 999 * 1000 / 2);
  EXPECT_EQ(*copy.get(std::string_view("k7")), 7);
  EXPECT_EQ(*map.get(std::string_view("k7")), -7);
  EXPECT_FALSE(map.contains(std::string_view("k8")));
}

}  // namespace
}  // namespace talvo::persistent

// The single flight shared by the backend list and the quotas, and the quota request on a test
// runtime: the cache and its background refresh, refresh flags, one run for concurrent callers,
// last good windows through a failure, and a runner that cannot start.
#include "runtime/agent/backend_quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "../../usage/quota_fakes.h"
#include "base/system/fs.h"
#include "runtime/agent/backend_list.h"
#include "runtime/runtime.h"
#include "runtime/singleflight.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

// The two instances: their slot in the runtime state, a value of their type, their cancellation text.
template <class T>
struct Instance;
template <>
struct Instance<std::vector<backend::BackendProbe>> {
  static auto& slot(state::RuntimeState& s) { return s.probe_flight; }
  static std::vector<backend::BackendProbe> value() { return {backend::BackendProbe{.id = "x"}}; }
  static constexpr std::string_view cancelled = kBackendProbeCancelled;
};
template <>
struct Instance<std::vector<quota::BackendQuota>> {
  static auto& slot(state::RuntimeState& s) { return s.quota_flight; }
  static std::vector<quota::BackendQuota> value() { return {quota::BackendQuota{.id = "x"}}; }
  static constexpr std::string_view cancelled = kQuotaProbeCancelled;
};

template <class T>
class SingleFlightTest : public ::testing::Test {
 protected:
  using I = Instance<T>;
  using Outcome = std::expected<T, std::string>;
  testing::TempDir dir_;
  std::shared_ptr<state::RuntimeState> shared_ = testing::make_test_shared(dir_.path());
};
using Instances = ::testing::Types<std::vector<backend::BackendProbe>, std::vector<quota::BackendQuota>>;
TYPED_TEST_SUITE(SingleFlightTest, Instances);

TYPED_TEST(SingleFlightTest, CallersShareOneRunAndLaterOnesStartAnother) {
  using I = typename TestFixture::I;
  auto& slot = I::slot(*this->shared_);
  std::atomic<int> runs{0};
  sync::Latch release;
  const auto work = [&]() -> typename TestFixture::Outcome {
    ++runs;
    release.wait();
    return I::value();
  };
  std::optional<Result<TypeParam>> first;
  std::optional<Result<TypeParam>> second;
  std::thread a([&] { first = singleflight(slot, I::cancelled, work); });
  ASSERT_TRUE(testing::eventually([&] { return runs == 1; }));
  std::thread b([&] { second = singleflight(slot, I::cancelled, work); });
  ASSERT_TRUE(testing::eventually([&] {
    auto held = slot.lock();
    return *held && (*held)->joined == 1;
  }));
  release.set();
  a.join();
  b.join();
  ASSERT_TRUE(*first && *second);
  EXPECT_EQ(**first, I::value());
  EXPECT_EQ(**second, I::value());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(slot.lock()->has_value());
  ASSERT_TRUE(singleflight(slot, I::cancelled, work));
  EXPECT_EQ(runs, 2);
}

TYPED_TEST(SingleFlightTest, EndsOfARun) {
  using I = typename TestFixture::I;
  using Outcome = typename TestFixture::Outcome;
  auto& slot = I::slot(*this->shared_);
  struct Case {
    const char* name;
    std::function<Outcome()> work;
    std::string error;
  };
  const Case cases[] = {
      {"without a value", []() -> Outcome { throw 7; }, std::string(I::cancelled)},
      {"with a failure", []() -> Outcome { return std::unexpected(std::string("boom")); }, "boom"},
      {"by an exception", []() -> Outcome { throw std::runtime_error("broke"); }, "broke"},
  };
  for (const auto& c : cases) {
    const auto got = singleflight(slot, I::cancelled, c.work);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().fmt(), c.error) << c.name;
    EXPECT_FALSE(slot.lock()->has_value()) << c.name;
  }

  // A run whose slot was taken over by a newer run leaves the newer one in place.
  const auto newer = [&]() -> Outcome {
    slot.lock()->emplace(state::Flight<TypeParam>{.run = std::numeric_limits<std::uint64_t>::max()});
    return I::value();
  };
  ASSERT_TRUE(singleflight(slot, I::cancelled, newer));
  ASSERT_TRUE(slot.lock()->has_value());
  EXPECT_EQ((*slot.lock())->run, std::numeric_limits<std::uint64_t>::max());
  slot.lock()->reset();
}

class BackendQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = testing::test_config();
    config.quota_addresses = fakes_.setup().addresses;
    config.usage_home = home();
    auto made = Runtime::create(testing::test_layout(dir_.path()), config, nullptr);
    ASSERT_TRUE(made) << made.error().fmt();
    rt_ = *made;
    fakes_.keychain("cursor-access-token", "t");
    usage_ = {.body = R"({"planUsage":{"totalPercentUsed":10}})"};
    fakes_.server.on(kUsage, usage_);
  }
  void TearDown() override { detail::join_quota_refreshes(sync::deadline_after(20s)); }

  Result<Json> ask(const Json& params) {
    auto r = backend_quota(*rt_, Params(params));
    if (!r) return fail(std::move(r.error()));
    return r->body;
  }
  std::size_t runs() const { return fakes_.server.count(kUsage); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  // Moves the kept list's instant `age` into the past.
  void age_cache(std::chrono::seconds age) {
    auto kept = rt_->shared().quota_cache.lock();
    ASSERT_TRUE(*kept);
    (*kept)->at -= age;
  }

  static constexpr const char* kUsage = "/aiserver.v1.DashboardService/GetCurrentPeriodUsage";
  testing::QuotaFakes fakes_;
  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
  testing::LoopbackHttp::Reply usage_;
};

TEST_F(BackendQuotaTest, CacheAndBackgroundRefresh) {
  auto first = ask(Json::object());
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(runs(), 1U);
  EXPECT_EQ(first->at("orrin"), nullptr);
  ASSERT_EQ(first->at("quota").size(), 1U);
  EXPECT_EQ(first->at("quota")[0].at("windows")[0].at("used_percent"), 10.0);
  EXPECT_EQ(first->dump().find("\"orrin\""), 1U) << "orrin then quota";

  struct Step {
    const char* name;
    Json params;
    std::chrono::seconds age;  // added to the kept list's age first
    std::size_t runs;          // after the step and the refreshes it started
  };
  const Step steps[] = {
      {"refresh as text", Json{{"refresh", "true"}}, 0s, 1},
      {"refresh as number", Json{{"refresh", 1}}, 0s, 1},
      {"119 s old", Json::object(), 119s, 1},
      {"120 s old", Json::object(), 1s, 2},
      {"fresh again", Json::object(), 119s, 2},
      {"refresh", Json{{"refresh", true}}, 0s, 3},
  };
  for (const auto& s : steps) {
    age_cache(s.age);
    ASSERT_TRUE(ask(s.params)) << s.name;
    detail::join_quota_refreshes(sync::deadline_after(20s));
    EXPECT_EQ(runs(), s.runs) << s.name;
  }

  // The background run's list reaches the next request.
  fakes_.server.on(kUsage, {.body = R"({"planUsage":{"totalPercentUsed":20}})"});
  age_cache(120s);
  auto stale = ask(Json::object());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->at("quota")[0].at("windows")[0].at("used_percent"), 10.0);
  detail::join_quota_refreshes(sync::deadline_after(20s));
  auto fresh = ask(Json::object());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at("quota")[0].at("windows")[0].at("used_percent"), 20.0);
}

TEST_F(BackendQuotaTest, ConcurrentRefreshesShareOneRun) {
  fakes_.server.on(kUsage, {.body = usage_.body, .delay = 300ms});
  std::optional<Result<Json>> a;
  std::optional<Result<Json>> b;
  std::thread ta([&] { a = ask(Json{{"refresh", true}}); });
  ASSERT_TRUE(testing::eventually([&] { return rt_->shared().quota_flight.lock()->has_value(); }));
  std::thread tb([&] { b = ask(Json{{"refresh", true}}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(runs(), 1U);
}

TEST_F(BackendQuotaTest, FailuresKeepWhatWasGood) {
  ASSERT_TRUE(ask(Json::object()));
  const Json good = (*ask(Json::object())).at("quota")[0];

  fakes_.server.on(kUsage, {.status = 401});
  auto got = ask(Json{{"refresh", true}});
  ASSERT_TRUE(got);
  Json kept = good;
  kept["message"] = "Could not read quota — the token may have expired";
  EXPECT_EQ(got->at("quota")[0], kept);

  // A runner that cannot start fails the request; the kept list stays. (The first thread start
  // is the gateway reading's, which only ends up empty.)
  sync::testing::fail_thread_starts(2);
  auto failed = ask(Json{{"refresh", true}});
  sync::testing::fail_thread_starts(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(rt_->shared().quota_cache.lock()->value().list.at(0).to_json(), kept);
}

// An answer from the kept list runs its gateway reading on the request's own thread: with no thread
// to be had it still carries the gateway's quotas, and a change of the gateway's file shows at once
// while the kept list is what it was.
TEST_F(BackendQuotaTest, ACachedAnswerReadsTheGatewayOnItsOwnThread) {
  ASSERT_TRUE(ask(Json::object()));
  const auto folder = home() / ".config" / "orrin";
  std::filesystem::create_directories(folder);
  const auto quotas = [&](const char* provider) {
    ASSERT_TRUE(fs::write_atomic(folder / "quotas.json",
                                 fmt::format(R"({{"k":{{"quota":{{"provider":"{}","windows":[{{"name":"w",)"
                                             R"("used":1}}]}}}}}})",
                                             provider),
                                 0644));
  };
  const auto ids = [](const Json& answer) {
    std::vector<std::string> out;
    for (const auto& q : answer.at("quota")) out.push_back(q.at("id").get<std::string>());
    return out;
  };
  for (const char* provider : {"first", "second"}) {
    quotas(provider);
    sync::testing::fail_thread_starts(1000);
    auto got = ask(Json::object());
    sync::testing::fail_thread_starts(0);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"cursor", std::string("orrin:") + provider})) << provider;
    EXPECT_EQ(got->at("quota")[0].at("windows")[0].at("used_percent"), 10.0) << provider;
  }
  EXPECT_EQ(runs(), 1U);
}

// Without a usage home the gateway is looked for in the user's home, afresh for every answer from
// the kept list: it shows once its folder stands there and goes with it.
TEST_F(BackendQuotaTest, WithoutAUsageHomeTheGatewayIsTheUsersHomes) {
  auto config = testing::test_config();
  config.quota_addresses = fakes_.setup().addresses;
  auto made = Runtime::create(testing::test_layout(dir_.path() / "users-home"), config, nullptr);
  ASSERT_TRUE(made) << made.error().fmt();
  const std::shared_ptr<Runtime> rt = *made;
  const auto folder = fakes_.home() / ".config" / "orrin";
  ASSERT_TRUE(backend_quota(*rt, Params(Json::object())));
  struct Step {
    const char* name;
    bool gateway;
    std::vector<std::string> ids;
  };
  const Step steps[] = {
      {"no gateway", false, {"cursor"}},
      {"a gateway", true, {"cursor", "orrin:user"}},
      {"the gateway gone", false, {"cursor"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::filesystem::remove_all(folder);
    if (s.gateway) {
      std::filesystem::create_directories(folder);
      ASSERT_TRUE(fs::write_atomic(folder / "quotas.json",
                                   R"({"k":{"quota":{"provider":"user","windows":[{"name":"w","used":1}]}}})",
                                   0644));
    }
    auto got = backend_quota(*rt, Params(Json::object()));
    ASSERT_TRUE(got) << got.error().fmt();
    std::vector<std::string> ids;
    for (const auto& q : got->body.at("quota")) ids.push_back(q.at("id").get<std::string>());
    EXPECT_EQ(ids, s.ids);
    EXPECT_EQ(got->body.at("orrin").is_null(), !s.gateway);
  }
  EXPECT_EQ(runs(), 1U);
}

}  // namespace
}  // namespace talvo::runtime

// The supervisor's per-agent tables through sleep and kill, and the table operations' rules.
#include "core/agents/supervisor.h"

#include <gtest/gtest.h>

#include "core/state/agent_tables.h"
#include "core/state/runtime_state.h"
#include "support/base/temp_dir.h"

namespace talvo::agent {
namespace {

// Stands in for a holder: alive until the first kill, and counting every one, so a repeated kill
// shows.
class CountingLink final : public HolderLink {
 public:
  void kill() const override { ++kills; }
  bool alive() const override { return kills == 0; }
  // Mutable because kill() is const in the interface.
  mutable int kills = 0;
};

// Keeps the test's own hold on the channel and the link, so kills can still be read after the slot
// has let go of its handle.
struct Filled {
  sync::Channel<std::string> channel = sync::Channel<std::string>::unbounded();
  std::shared_ptr<CountingLink> link = std::make_shared<CountingLink>();
};

// Every member of the slot set, so a new member must be added here to be walked below.
void fill(AgentSlot& s, Filled& f) {
  s.boot_seq = 4;
  s.starting = true;
  // The queue is optional and has to be created before a prompt can wait in it.
  s.queue.emplace().waiting.push_back({.text = "waiting", .id = 2});
  s.sender = f.channel.sender;
  s.handle = f.link;
  s.promote_restart = true;
  s.commands = std::vector<Json>{Json{{"name", "review"}}};
  s.parked = {{"model", "fast"}};
  s.hub_note = true;
  // Set to false, not left unset, so that the check below can tell a kept value from a forgotten
  // one.
  s.embedded_context = false;
  s.steering = true;
  s.keepalive = 2;
  s.last_prompt = queue::QueuedPrompt{.text = "again"};
  s.attached_at = 1700000000000;
}

TEST(SupervisorSlots, SleepAndKillForgetExactlyTheirTables) {
  struct Case {
    const char* name;
    bool kill;
  };
  for (const Case c : {Case{"sleep", false}, Case{"kill", true}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a freshly filled slot, because the call under test empties part of it.
    AgentSlot s;
    Filled f;
    fill(s, f);
    c.kill ? s.on_kill() : s.on_sleep();

    EXPECT_EQ(s.boot_seq, 5u) << "raised once";
    EXPECT_FALSE(s.starting);
    EXPECT_FALSE(s.queue.has_value()) << "the waiting prompt is lost";
    EXPECT_FALSE(s.sender.has_value());
    EXPECT_EQ(s.handle, nullptr);
    EXPECT_EQ(f.link->kills, 1) << "the holder was told to stop once";
    EXPECT_FALSE(s.promote_restart);
    // Kept by sleep, forgotten by kill.
    EXPECT_EQ(s.commands.has_value(), !c.kill);
    EXPECT_EQ(s.parked.empty(), c.kill);
    EXPECT_EQ(s.hub_note, !c.kill);
    // Kept by both.
    EXPECT_EQ(s.embedded_context, std::optional<bool>(false));
    EXPECT_TRUE(s.steering);
    EXPECT_EQ(s.keepalive, 2u);
    ASSERT_TRUE(s.last_prompt);
    EXPECT_EQ(s.last_prompt->text, "again");
    EXPECT_EQ(s.attached_at, std::optional<std::uint64_t>(1700000000000));
  }
}

// Covers the tables that live in the runtime state outside the agent's slot, which sleep_agent and
// kill_agent have to clear themselves.
TEST(SupervisorSlots, SharedTablesFollowSleepAndKill) {
  testing::TempDir dir;
  paths::Paths paths;
  paths.root = dir.path();
  state::RuntimeState shared(paths, paths::RuntimeConfig{}, nullptr, registry::Registry{},
                             settings::Settings{});
  // Can be run again over entries that are still there. Each lock is a temporary that ends with
  // its statement, so no two are held together.
  const auto seed = [&] {
    shared.catalog_stamps.lock()->insert_or_assign("a", 3);
    shared.config_states.lock()->insert_or_assign("a", Json{{"options", Json::array()}});
    shared.live_transcripts.lock()->insert_or_assign("a", std::make_shared<agent::Blocks>());
  };
  seed();
  {
    // The caller takes the supervisor lock and passes the supervisor in. The block ends before the
    // checks, which take the other tables' locks.
    auto sup = shared.supervisor.lock();
    sleep_agent(shared, *sup, "a");
    // An agent without a slot counts from 0, so sleep brings it to 1 and the kill below to 2.
    EXPECT_EQ(sup->boot_seq_of("a"), 1u);
  }
  EXPECT_FALSE(shared.catalog_stamps.lock()->contains("a"));
  EXPECT_TRUE(shared.config_states.lock()->contains("a")) << "options answer while asleep";
  EXPECT_TRUE(shared.live_transcripts.lock()->contains("a")) << "the transcript answers while asleep";

  // Puts back the stamp that sleep dropped; otherwise its check after the kill would pass without
  // the kill doing anything.
  seed();
  {
    auto sup = shared.supervisor.lock();
    kill_agent(shared, *sup, "a");
    EXPECT_EQ(sup->boot_seq_of("a"), 2u);
  }
  EXPECT_FALSE(shared.catalog_stamps.lock()->contains("a"));
  EXPECT_FALSE(shared.config_states.lock()->contains("a"));
  EXPECT_FALSE(shared.live_transcripts.lock()->contains("a"));
}

TEST(Supervisor, BootSequenceAndStarting) {
  Supervisor sup;
  EXPECT_EQ(sup.boot_seq_of("a"), 0u);
  EXPECT_TRUE(sup.slots.empty()) << "reading creates no entry";
  // Unlike boot_seq_of, queue_of creates what it needs, so a prompt can wait before the agent has
  // ever started.
  sup.queue_of("a").waiting.push_back({.text = "early", .id = 5});
  sup.queue_of("a").counter = 5;
  sup.slot("a").promote_restart = true;
  EXPECT_EQ(sup.mark_starting("a"), 1u);
  EXPECT_TRUE(sup.is_starting("a"));
  EXPECT_FALSE(sup.slot("a").promote_restart);
  // A reference into the slot's queue, good only until on_sleep below drops that queue.
  const auto& q = *sup.slot("a").queue;
  EXPECT_TRUE(q.busy);
  EXPECT_FALSE(q.in_flight);
  EXPECT_EQ(q.counter, 5u) << "waiting prompts and the counter stay";
  EXPECT_EQ(sup.queued_ids("a"), std::vector<std::uint64_t>{5});
  EXPECT_EQ(sup.mark_starting("a"), 2u);
  sup.slot("a").on_sleep();
  // The count runs 2 after the second start, 3 after sleep, 4 after this bump.
  EXPECT_EQ(sup.bump_boot_seq("a"), 4u) << "sleep raised it too";
}

// Two separate questions: has_holder follows the sender's channel, holder_alive asks the link.
// They differ once the channel closes while the link still answers.
TEST(Supervisor, HolderPresenceAndDeadHolders) {
  Supervisor sup;
  CatalogStamps stamps{{"a", 9}};
  auto channel = sync::Channel<std::string>::unbounded();
  auto link = std::make_shared<CountingLink>();
  sup.slot("a").sender = channel.sender;
  sup.slot("a").handle = link;
  sup.queue_of("a").busy = true;
  EXPECT_TRUE(sup.has_holder("a"));
  EXPECT_TRUE(sup.holder_alive("a"));

  EXPECT_FALSE(sup.drop_dead_holder("a", stamps)) << "the channel is still open";
  EXPECT_EQ(stamps.size(), 1u);

  channel.receiver.close();  // the read loop ended
  EXPECT_FALSE(sup.has_holder("a"));
  EXPECT_TRUE(sup.holder_alive("a")) << "the holder itself may still run";
  // Drops the sender and the stamp and ends the busy turn, but keeps the handle, which is why
  // kill_holder below still reaches the link.
  EXPECT_TRUE(sup.drop_dead_holder("a", stamps));
  EXPECT_TRUE(stamps.empty());
  EXPECT_FALSE(sup.slot("a").queue->busy) << "its turn ended";
  EXPECT_FALSE(sup.drop_dead_holder("a", stamps)) << "no sender any more";

  sup.kill_holder("a");
  EXPECT_EQ(link->kills, 1);
  EXPECT_FALSE(sup.holder_alive("a"));
  // Neither a second kill nor an unknown agent reaches the link, so the count stays at 1.
  sup.kill_holder("a");
  sup.kill_holder("nobody");
  EXPECT_EQ(link->kills, 1);
}

TEST(SharedState, WorktreeDestination) {
  paths::Paths paths;
  paths.root = "/data";
  paths.worktrees = "/data/worktrees";
  state::RuntimeState shared(paths, paths::RuntimeConfig{}, nullptr, registry::Registry{},
                             settings::Settings{});
  registry::ProjectRec plain;
  registry::ProjectRec own;
  own.worktree_dir = "/elsewhere/trees";

  // The shared root gets a folder per project name, here app. A project's own directory leaves
  // that level out.
  EXPECT_EQ(shared.worktree_dest(plain, "app", "fix-1"), std::filesystem::path("/data/worktrees/app/fix-1"));
  EXPECT_EQ(shared.worktree_dest(own, "app", "fix-1"), std::filesystem::path("/elsewhere/trees/fix-1"));
  // The changed root applies from the next call, with no need to rebuild the state.
  shared.settings.lock()->worktree_root = "/big/disk";
  EXPECT_EQ(shared.worktree_dest(plain, "app", "fix-1"), std::filesystem::path("/big/disk/app/fix-1"));
  EXPECT_EQ(shared.worktree_dest(own, "app", "fix-1"), std::filesystem::path("/elsewhere/trees/fix-1"))
      << "a project's own folder wins over the settings";
}

}  // namespace
}  // namespace talvo::agent

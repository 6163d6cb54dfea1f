// Attaching to a holder: against a holder played by hand (the test writes its greeting and reads
// what the supervisor sends) and against a real holder serving the scriptable fake agent.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/holder/holder.h"
#include "agents/holder/holder_msg.h"
#include "agents/supervisor/attach_holder.h"
#include "agents/supervisor/read_loop.h"
#include "agents/supervisor/to_holder.h"
#include "agents/transcript/transcript_cache.h"
#include "base/system/proc.h"
#include "core/config/config.h"
#include "core/state/runtime_state.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::agent {
namespace attach_test {

using testing::eventually;
namespace msg = holder::msg;

constexpr auto kWait = talvo::testing::kPatience;
constexpr const char* kAgent = "a1";

transcript::Block user(const std::string& text, std::vector<transcript::UserAttachment> attachments = {}) {
  return transcript::Block{transcript::Block::User{text, {}, std::move(attachments)}};
}

transcript::UserAttachment attachment(const std::string& name) {
  transcript::UserAttachment a;
  a.kind = "image";
  a.name = name;
  a.path = "/tmp/" + name;
  return a;
}

// A user text wrapped whole in the tag. Restoring a transcript strips it, and the block disappears
// unless it also carries files.
const std::string kNote = "<vesk>\nWorkbench note, not typed by the user.\nnote\n</vesk>";

// A config state whose current values are mode "plan" and model "m1". The parked choices are
// compared with these, so a parked model of "m1" counts as no change.
Json options_state(Json mode_choices) {
  Json mode{
      {"id", "mode"}, {"type", "select"}, {"currentValue", "plan"}, {"options", std::move(mode_choices)}};
  Json model{{"id", "model"},
             {"type", "select"},
             {"currentValue", "m1"},
             {"options", Json::array({Json{{"value", "m1"}, {"name", "M1"}}})}};
  return Json{{"options", Json::array({mode, model})}, {"usage", nullptr}};
}

// One hand-played holder connection: what the supervisor wrote, line by line.
struct HolderEnd {
  // The reader works on this pipe's descriptor. Members are destroyed in reverse order, so with
  // the pipe declared first the descriptor outlives the reader.
  std::unique_ptr<holder::PipeEnd> pipe;
  std::unique_ptr<proc::LineReader> reader;

  // Gives nullopt when either level of the reader's result is empty, which lets a caller loop
  // until the connection ends. A line that is not JSON makes parse throw and fails the test.
  std::optional<Json> next() {
    auto line = reader->next();
    if (!line || !*line) return std::nullopt;
    return Json::parse((*line)->text);
  }
};

// Runtime state with one project, one worktree and one agent, plus the receiving side of the
// channel on which a holder gets its connections. Each attach() hands the supervisor a connection,
// greets it from a second thread and keeps the far end, so the test can read what was written and
// send lines back.
class AttachRig {
 public:
  AttachRig() {
    worktree_ = dir_.path() / "wt";
    std::filesystem::create_directories(worktree_);
    paths::Paths p;
    p.root = dir_.path();
    std::filesystem::create_directories(p.agents_dir());
    // The records form a chain: agent a1 points to worktree w1, which sits in project p1. The
    // worktree's path is what the supervisor later sends in set_cwd.
    registry::Registry reg;
    registry::ProjectRec project;
    project.id = "p1";
    project.path = dir_.path();
    registry::WorktreeRec wt;
    wt.id = "w1";
    wt.path = worktree_;
    project.worktrees.push_back(wt);
    reg.projects.push_back(project);
    registry::AgentRec rec;
    rec.id = kAgent;
    rec.worktree_id = "w1";
    rec.backend = "fake";
    reg.agents.push_back(rec);
    shared = std::make_shared<state::RuntimeState>(p, paths::RuntimeConfig{}, nullptr, std::move(reg),
                                                   settings::Settings{});
    // Subscribed before any attach, so the first frames of an attach are already collected here.
    frames_.emplace(shared->events.subscribe());
    // The sender goes into the handle and the receiver stays with the rig. A connection the
    // supervisor opens through the handle thus comes out at conns_, where the test plays the
    // holder.
    auto [tx, rx] = sync::Channel<holder::PipeEnd>::unbounded();
    conns_ = std::move(rx);
    handle_.emplace(holder::Handle::Parts{tx, std::make_shared<holder::StopFlag>(),
                                          std::make_shared<std::atomic<std::uint32_t>>(0)});
    shared->supervisor.lock()->slot(kAgent).handle = handle_->link();
  }

  ~AttachRig() {
    // The supervisor's sender and the test's ends are both dropped before the wait, because a loop
    // whose connection stays open has no reason to finish. The wait runs in the destructor's body,
    // while the shared state is still a live member.
    shared->supervisor.lock()->slot(kAgent).sender.reset();
    ends_.clear();
    EXPECT_TRUE(eventually([] { return read_loop_threads() == 0; })) << "a loop thread outlived its test";
  }

  // Attaches while a holder thread greets the connection with `first_line` (no greeting when
  // none: the holder drops the connection).
  Result<void> attach(std::optional<std::string> first_line,
                      std::optional<std::uint64_t> stamp = std::nullopt) {
    // Ends early when the attach failed before it connected.
    auto attached = std::make_shared<std::atomic<bool>>(false);
    // The greeting has to come from another thread: attach_holder does not return until it has
    // read the first line or seen the connection close, so a greeting sent afterwards on this
    // thread would never be reached.
    auto greeter =
        std::async(std::launch::async, [this, first_line, attached]() -> std::unique_ptr<holder::PipeEnd> {
          // The receiver is gone after close_attach_channel(), so there is nothing to wait for.
          if (!conns_) return nullptr;
          std::optional<holder::PipeEnd> end;
          const auto deadline = sync::Clock::now() + kWait;
          while (!end && !attached->load() && sync::Clock::now() < deadline) {
            // Short waits let the loop notice the attached flag and the deadline; one long wait
            // would hold up every attach that fails before connecting.
            if (auto got = conns_->recv_for(std::chrono::milliseconds(20))) end = std::move(*got);
          }
          // Without a greeting the local end is destroyed on return, which closes the connection.
          // That is how a test makes the holder hang up before its first line.
          if (!end || !first_line) return nullptr;
          const std::string bytes = *first_line + "\n";
          // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
          // SIGPIPE could end the whole test program.
          if (::send(end->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(bytes.size()))
            return nullptr;
          return std::make_unique<holder::PipeEnd>(std::move(*end));
        });
    // The lambda bounds the lifetime of the locks: they are released before the greeter is joined
    // below and before the caller looks at the state.
    Result<void> out = [&]() -> Result<void> {
      // The cache file is read before the locks are taken, so no disk access happens while the
      // registry and the supervisor are held.
      auto cached = read_cache_for_attach(*shared, kAgent);
      // Declared before the guards so that it is destroyed after them: what the attach leaves to
      // be saved is handled only once both locks are free.
      SaveAfterLocks save;
      // Both locks are taken through one helper, which fixes their order; taking them one by one
      // in different orders could deadlock.
      auto [reg, sup] = sync::lock_in_order(shared->registry, shared->supervisor);
      auto attached = attach_holder(*shared, *reg, *sup, kAgent, stamp, std::move(cached));
      if (!attached) return fail(attached.error());
      save = std::move(*attached);
      return {};
    }();
    // Set on success and on failure alike. After a failure that never connected, this is what ends
    // the greeter's polling before its deadline.
    attached->store(true);
    auto end = greeter.get();
    if (end) {
      HolderEnd h;
      // Built from the descriptor before the pipe is moved. Moving the unique_ptr leaves the
      // PipeEnd where it is, so the descriptor stays valid for the reader.
      h.reader = std::make_unique<proc::LineReader>(end->fd());
      h.pipe = std::move(end);
      ends_.push_back(std::move(h));
    }
    return out;
  }
  Result<void> attach(const msg::Hello& hello, std::optional<std::uint64_t> stamp = std::nullopt) {
    return attach(holder::encode(hello), stamp);
  }

  // The end of the latest greeted attach. At least one attach must have sent its greeting, since
  // back() on an empty deque is undefined.
  HolderEnd& holder() { return ends_.back(); }
  // Drops the receiver, so the supervisor finds a handle whose holder no longer takes connections.
  void close_attach_channel() { conns_.reset(); }

  // The frames sent so far (methods with params), waiting for none.
  std::vector<std::pair<std::string, Json>> frames() {
    std::vector<std::pair<std::string, Json>> out;
    // Drains the subscription: a frame is returned once, and the next call starts after it. Items
    // that are not frames, and frames that are not events, are skipped.
    while (auto got = frames_->try_recv()) {
      if (const auto* f = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
        if (const auto* e = (*f)->as_event()) out.emplace_back(e->method, e->params);
      }
    }
    return out;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (auto& [m, p] : frames()) out.push_back(m);
    return out;
  }

  // Returns a copy made under the lock, so a test can compare fields afterwards without holding
  // it. The agent's record must exist.
  registry::AgentRec record() { return **shared->registry.lock()->agent(kAgent); }
  std::shared_ptr<const Blocks> live() {
    return shared->live_transcripts.with([](const LiveTranscripts& l) { return blocks_of(l, kAgent); });
  }
  std::filesystem::path cache() const { return *shared->paths.agent_transcript(kAgent); }

  std::shared_ptr<state::RuntimeState> shared;
  const std::filesystem::path& worktree() const { return worktree_; }

 private:
  testing::TempDir dir_;
  std::filesystem::path worktree_;
  std::optional<sync::Receiver<holder::PipeEnd>> conns_;
  std::optional<holder::Handle> handle_;
  std::optional<sync::Subscriber<protocol::Frame>> frames_;
  std::deque<HolderEnd> ends_;  // a deque: earlier connections keep their place
};

// Every field set in the greeting is followed to where it ends up: the agent's record, its slot,
// the config tables or a frame.
TEST(AttachHolder, TheGreetingFillsTheRecordAndTheTables) {
  AttachRig rig;
  msg::Hello hello;
  hello.session_id = "sess-1";
  hello.status = "running";
  hello.pid = 4242;
  hello.commands = {Json{{"name", "review"}}};
  hello.config = options_state(Json::array({Json{{"value", "plan"}}, Json{{"value", "code"}}}));
  hello.prompt_caps.embedded_context = false;
  // Arrives in the record as can_reload.
  hello.can_load = true;
  hello.steering = true;
  // One id is a number and the other a string. Both go out as text in the frames, so 7 becomes
  // "7".
  hello.needs = {holder::Need{7, "session/request_permission", Json{{"p", 1}}},
                 holder::Need{"q-1", "session/elicitation", Json::object()}};
  hello.transcript = {user("hi")};
  ASSERT_TRUE(rig.attach(hello, 77));

  const auto rec = rig.record();
  EXPECT_EQ(rec.grok_session_id, std::optional<std::string>("sess-1"));
  EXPECT_EQ(rec.grok_pid, std::optional<std::uint32_t>(4242));
  EXPECT_EQ(rec.status, protocol::AgentStatus::running);
  EXPECT_TRUE(rec.can_reload);
  {
    auto sup = rig.shared->supervisor.lock();
    const AgentSlot& s = *sup->find(kAgent);
    EXPECT_TRUE(sup->has_holder(kAgent));
    EXPECT_TRUE(s.queue.has_value());
    EXPECT_EQ(s.commands, std::optional<std::vector<Json>>(hello.commands));
    EXPECT_EQ(s.embedded_context, std::optional<bool>(false));
    EXPECT_TRUE(s.steering);
    ASSERT_TRUE(s.attached_at);
    // The attach time comes from the clock, so it is only required to lie within a minute of now.
    EXPECT_NEAR(static_cast<double>(*s.attached_at), static_cast<double>(registry::now_ms()), 60'000.0);
  }
  EXPECT_EQ(rig.shared->config_states.lock()->at(kAgent), hello.config);
  EXPECT_EQ(rig.shared->catalog_stamps.lock()->at(kAgent), 77u);

  // Compared as a whole list, so the order is fixed too: commands, config, resync, then the needs
  // in the greeting's order. An extra frame would also fail here.
  const auto frames = rig.frames();
  const std::vector<std::pair<std::string, Json>> want = {
      {"agent.commands", {{"agent_id", kAgent}, {"commands", hello.commands}}},
      {"agent.config", {{"agent_id", kAgent}, {"catalog_changed", true}}},
      {"agent.resync", {{"agent_id", kAgent}}},
      {"agent.need",
       {{"agent_id", kAgent},
        {"request_id", "7"},
        {"method", "session/request_permission"},
        {"params", {{"p", 1}}}}},
      {"agent.need",
       {{"agent_id", kAgent},
        {"request_id", "q-1"},
        {"method", "session/elicitation"},
        {"params", Json::object()}}},
  };
  EXPECT_EQ(frames, want);

  // The first lines on the new channel: the auto-allow switch, then the working folder.
  EXPECT_EQ(rig.holder().next(), std::optional<Json>(Json{{"t", "auto_allow"}, {"on", false}}));
  EXPECT_EQ(rig.holder().next(),
            std::optional<Json>(Json{{"t", "set_cwd"}, {"cwd", rig.worktree().string()}}));
  // The loop serves the connection: a holder line becomes a frame.
  const std::string status = holder::encode(msg::Status{"idle"}) + "\n";
  ASSERT_EQ(::send(rig.holder().pipe->fd(), status.data(), status.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(status.size()));
  // Each poll drains the frames, so a status frame is found in the batch it arrives with and
  // earlier batches need not be kept.
  EXPECT_TRUE(eventually([&] {
    for (auto& [m, p] : rig.frames())
      if (m == "agent.status") return true;
    return false;
  }));
}

TEST(AttachHolder, StatusTextsAndTheAutoAllowSwitch) {
  struct Case {
    const char* name;
    std::string status;
    protocol::AgentStatus want;
    bool auto_allow;
    bool flow;
    bool force_off;
    bool on;
  };
  // Unknown and empty texts become idle. The switch follows auto_allow || (flow && !force_off):
  // the "lost" case gives false || (true && !true), so off, while the last case is on because
  // auto_allow alone decides.
  const Case cases[] = {
      {"idle", "idle", protocol::AgentStatus::idle, false, false, false, false},
      {"needs, auto-allow set", "needs", protocol::AgentStatus::needs, true, false, false, true},
      {"error, in a flow", "error", protocol::AgentStatus::error, false, true, false, true},
      {"unknown text, a flow forced off", "lost", protocol::AgentStatus::idle, false, true, true, false},
      {"empty text, auto-allow beats force-off", "", protocol::AgentStatus::idle, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachRig rig;
    rig.shared->registry.with([&](registry::Registry& reg) {
      auto& rec = **reg.agent_mut(kAgent);
      // Starts as running, so an idle result must have been written by the attach and cannot be
      // left over.
      rec.status = protocol::AgentStatus::running;
      rec.auto_allow = c.auto_allow;
      rec.force_off = c.force_off;
      if (c.flow) rec.flow = protocol::FlowTag{"f", "r", "n", "s"};
    });
    msg::Hello hello;
    hello.status = c.status;
    ASSERT_TRUE(rig.attach(hello));
    EXPECT_EQ(rig.record().status, c.want);
    EXPECT_EQ(rig.holder().next(), std::optional<Json>(Json{{"t", "auto_allow"}, {"on", c.on}}));
  }
}

TEST(AttachHolder, CatalogStamps) {
  struct Case {
    const char* name;
    bool config;
    std::optional<std::uint64_t> given;
    std::optional<std::uint64_t> present;
    std::optional<std::uint64_t> want;
    std::uint64_t counter_after;  // from 10
  };
  // The order of choice is the caller's stamp, then the one already stored, then the counter. Only
  // the last takes a number: the stamp becomes 10 and the counter moves to 11. With stamps 3 and 5
  // on hand, 3 is stored and the counter stays at 10.
  const Case cases[] = {
      {"the caller's stamp wins", true, 3, 5, 3, 10},
      {"the present stamp stays", true, std::nullopt, 5, 5, 10},
      {"a fresh stamp", true, std::nullopt, std::nullopt, 10, 11},
      {"no config touches nothing", false, 3, std::nullopt, std::nullopt, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachRig rig;
    rig.shared->stamp_counter.store(10);
    if (c.present) rig.shared->catalog_stamps.lock()->insert_or_assign(kAgent, *c.present);
    msg::Hello hello;
    // A null config means the holder has none to report. Then no state, stamp or frame appears,
    // even though the caller passed a stamp.
    hello.config = c.config ? options_state(Json::array()) : Json();
    ASSERT_TRUE(rig.attach(hello, c.given));
    const auto stamps = *rig.shared->catalog_stamps.lock();
    EXPECT_EQ(stamps.contains(kAgent) ? std::optional(stamps.at(kAgent)) : std::nullopt, c.want);
    EXPECT_EQ(rig.shared->stamp_counter.load(), c.counter_after);
    EXPECT_EQ(rig.shared->config_states.lock()->contains(kAgent), c.config);
    const auto methods = rig.methods();
    EXPECT_EQ(std::ranges::count(methods, std::string("agent.config")), c.config ? 1 : 0);
  }
}

TEST(AttachHolder, TheTranscriptIsRestoredAndMergedWithTheCache) {
  using Blocks = agent::Blocks;
  // A session update as the agent streams it. With no transcript in the greeting it has to be
  // turned into an assistant block.
  const Json chunk{{"sessionUpdate", "agent_message_chunk"},
                   {"content", {{"type", "text"}, {"text", "from live"}}}};
  struct Case {
    const char* name;
    std::optional<Blocks> cached;  // the cache file, written for "sess-1"
    std::string cache_session = "sess-1";
    std::optional<Blocks> before;  // the live transcript before the attach
    Blocks greeting;               // the hello's transcript
    std::vector<Json> live;        // the hello's updates
    Blocks want;
    // False only where an empty greeting is filled from the cache or from the live transcript. In
    // the other cases, including the one that ends up empty, one resync frame is expected.
    bool resync;
  };
  // Attachments are matched by text in order of appearance. In the fifth case the first "a" takes
  // one.png, the second takes two.png, "b" vanishes because the greeting lacks it, and "c" gets
  // nothing. In the last case a bare note is dropped, while a note with a file stays as a block
  // with empty text.
  const Case cases[] = {
      {"an empty greeting takes the cache",
       Blocks{user("cached")},
       "sess-1",
       std::nullopt,
       {},
       {},
       Blocks{user("cached")},
       false},
      {"a cache of another session is ignored",
       Blocks{user("cached")},
       "sess-0",
       std::nullopt,
       {},
       {},
       Blocks{},
       true},
      {"an empty greeting keeps the live transcript",
       std::nullopt,
       "sess-1",
       Blocks{user("kept")},
       {},
       {},
       Blocks{user("kept")},
       false},
      {"updates stand in for a missing transcript",
       std::nullopt,
       "sess-1",
       std::nullopt,
       {},
       {chunk},
       Blocks{transcript::Block{transcript::Block::Assistant{"from live", std::nullopt}}},
       true},
      {"the greeting wins and takes the attachments by text",
       std::nullopt,
       "sess-1",
       Blocks{user("a", {attachment("one.png")}), user("b"), user("a", {attachment("two.png")})},
       Blocks{user("a"), user("a"), user("c")},
       {},
       Blocks{user("a", {attachment("one.png")}), user("a", {attachment("two.png")}), user("c")},
       true},
      {"the cache lends its attachments when nothing is live",
       Blocks{user("a", {attachment("disk.png")})},
       "sess-1",
       std::nullopt,
       Blocks{user("a")},
       {},
       Blocks{user("a", {attachment("disk.png")})},
       true},
      {"workbench notes are not shown",
       std::nullopt,
       "sess-1",
       std::nullopt,
       Blocks{user(kNote), user("visible"), transcript::Block{transcript::Block::User{kNote, {"f.txt"}, {}}}},
       {},
       Blocks{user("visible"), transcript::Block{transcript::Block::User{"", {"f.txt"}, {}}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachRig rig;
    // Has to be on disk before the attach, which reads the cache as its first step.
    if (c.cached) transcript::save_cached(rig.cache(), c.cache_session, *c.cached);
    if (c.before) {
      rig.shared->live_transcripts.lock()->insert_or_assign(kAgent, std::make_shared<Blocks>(*c.before));
    }
    msg::Hello hello;
    hello.session_id = "sess-1";
    hello.transcript = c.greeting;
    hello.live = c.live;
    ASSERT_TRUE(rig.attach(hello));
    ASSERT_NE(rig.live(), nullptr);
    EXPECT_EQ(*rig.live(), c.want);
    const auto methods = rig.methods();
    // Counted rather than searched for, so a second resync would fail as well.
    EXPECT_EQ(std::ranges::count(methods, std::string("agent.resync")), c.resync ? 1 : 0);
    // The cache on disk follows (an empty list writes nothing).
    if (!c.want.empty()) {
      // Polled, so the check does not depend on the write being finished when the attach returns.
      EXPECT_TRUE(eventually([&] { return transcript::load_cached(rig.cache(), "sess-1") == c.want; }));
    }
  }
}

TEST(AttachHolder, ParkedChoicesAreSentUnlessEqualOrUnoffered) {
  struct Case {
    const char* name;
    Json mode_choices;
    std::vector<std::pair<std::string, Json>> parked;
    std::vector<std::pair<std::string, Json>> sent;
  };
  const Json plan_code = Json::array({Json{{"value", "plan"}}, Json{{"value", "code"}}});
  // Current values are model "m1" and mode "plan". In the first case "m1" is equal and skipped,
  // "auto" is not among plan and code and is dropped, "code" differs and goes out, and "effort"
  // goes out because the state has no such option to compare with. In the last case "plan" is
  // still skipped after "auto" was sent: the comparison is with the greeting's state, not with the
  // change just made.
  const Case cases[] = {
      {"equal values are skipped, auto mode is dropped when not offered",
       plan_code,
       {{"model", "m1"}, {"mode", "auto"}, {"mode", "code"}, {"effort", "high"}},
       {{"mode", "code"}, {"effort", "high"}}},
      {"auto mode goes out when the mode lists no choices",
       Json::array(),
       {{"mode", "auto"}},
       {{"mode", "auto"}}},
      {"auto mode goes out when offered",
       Json::array({Json{{"value", "auto"}}}),
       {{"mode", "auto"}, {"mode", "plan"}},
       {{"mode", "auto"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachRig rig;
    rig.shared->supervisor.lock()->slot(kAgent).parked = c.parked;
    msg::Hello hello;
    hello.config = options_state(c.mode_choices);
    ASSERT_TRUE(rig.attach(hello));
    // The list is emptied completely, including the choices that were skipped or dropped, so a
    // later attach does not try them again.
    EXPECT_TRUE(rig.shared->supervisor.lock()->slot(kAgent).parked.empty());
    // The channel opens with these two lines and the choices follow, so both must be read off
    // first. A missing line becomes JSON null here and fails the comparison.
    ASSERT_EQ(rig.holder().next().value_or(Json())["t"], "auto_allow");
    ASSERT_EQ(rig.holder().next().value_or(Json())["t"], "set_cwd");
    std::vector<std::pair<std::string, Json>> sent;
    std::uint64_t last_id = 0;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const auto line = rig.holder().next();
      ASSERT_TRUE(line);
      ASSERT_EQ((*line)["t"], "set_config");
      const auto id = (*line)["id"].get<std::uint64_t>();
      EXPECT_GT(id, last_id) << "every change has an id of its own";
      // The bound separates ids taken from the clock from a counter starting at 1, which would
      // pass the increasing check alone.
      EXPECT_GT(id, 1'600'000'000'000u) << "ids start from the clock";
      last_id = id;
      sent.emplace_back((*line)["config_id"].get<std::string>(), (*line)["value"]);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(AttachHolder, FailuresChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(AttachRig&)> setup;
    std::optional<std::string> first_line;
    error::Kind kind;
    std::string message;  // a prefix of the error's text
  };
  // A link of another type that reports itself alive, so the refusal must come from its type and
  // not from a liveness check.
  class NotAHolder final : public HolderLink {
   public:
    void kill() const override {}
    bool alive() const override { return true; }
  };
  const Case cases[] = {
      {"no record", [](AttachRig& r) { r.shared->registry.lock()->agents.clear(); },
       holder::encode(msg::Hello{}), error::Kind::unknown_agent, "unknown agent"},
      {"no holder handle", [](AttachRig& r) { r.shared->supervisor.lock()->slot(kAgent).handle.reset(); },
       holder::encode(msg::Hello{}), error::Kind::unknown_agent, "unknown agent"},
      {"a link that is not a holder's",
       [](AttachRig& r) {
         r.shared->supervisor.lock()->slot(kAgent).handle = std::make_shared<NotAHolder>();
       },
       holder::encode(msg::Hello{}), error::Kind::unknown_agent, "unknown agent"},
      {"the holder has ended", [](AttachRig& r) { r.close_attach_channel(); }, std::nullopt,
       error::Kind::holder, "holder: the agent is gone"},
      {"the connection closes before a line", [](AttachRig&) {}, std::nullopt, error::Kind::holder,
       "holder: the agent is gone"},
      {"the first line is not a holder line", [](AttachRig&) {}, "{\"t\":\"nonsense\"}", error::Kind::holder,
       "holder: "},
      {"the first line is not JSON", [](AttachRig&) {}, "hello there", error::Kind::holder, "holder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachRig rig;
    c.setup(rig);
    // Taken after the setup, because some setups change the registry themselves; only changes made
    // by the attach should count.
    const auto before = rig.shared->registry.lock()->agents;
    const auto got = rig.attach(c.first_line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_TRUE(got.error().fmt().starts_with(c.message)) << got.error().fmt();
    // The cases that expect just "holder: " would accept an error without a reason; this demands
    // some text after the prefix.
    EXPECT_GT(got.error().fmt().size(), std::string("holder: ").size());
    EXPECT_EQ(rig.shared->registry.lock()->agents, before);
    // Declared after the rig, so it is released before the rig's destructor, which takes the same
    // lock.
    auto sup = rig.shared->supervisor.lock();
    EXPECT_FALSE(sup->has_holder(kAgent));
    const AgentSlot* s = sup->find(kAgent);
    // Either no slot exists, or it exists without any trace of a connection. Some setups touch the
    // slot, so its absence cannot be required.
    EXPECT_TRUE(s == nullptr || (!s->attached_at && !s->queue));
    EXPECT_TRUE(rig.frames().empty());
  }
}

TEST(AttachHolder, AnotherHolderLineGreetsWithDefaults) {
  AttachRig rig;
  rig.shared->registry.with(
      [](registry::Registry& reg) { (*reg.agent_mut(kAgent))->status = protocol::AgentStatus::running; });
  // A valid holder line of another kind is accepted, but its content is not used: the status says
  // running and the record still becomes idle, as for a greeting with nothing filled in.
  ASSERT_TRUE(rig.attach(holder::encode(msg::Status{"running"})));
  const auto rec = rig.record();
  EXPECT_EQ(rec.status, protocol::AgentStatus::idle);
  EXPECT_EQ(rec.grok_pid, std::optional<std::uint32_t>(0));
  EXPECT_FALSE(rig.shared->config_states.lock()->contains(kAgent));
  EXPECT_EQ(rig.shared->supervisor.lock()->find(kAgent)->embedded_context, std::optional<bool>(true));
}

TEST(AttachHolder, ANewAttachEndsTheEarlierLoop) {
  AttachRig rig;
  ASSERT_TRUE(rig.attach(msg::Hello{}));
  (void)rig.frames();
  // This reference is used after the second attach has added another end, so it relies on ends_
  // not moving its elements.
  HolderEnd& first = rig.holder();
  ASSERT_TRUE(rig.attach(msg::Hello{}));
  // The earlier connection is closed once its sender was replaced.
  for (;;) {
    // Reading until the end consumes the two opening lines and then proves that the connection was
    // closed; if it stayed open, this loop would not finish.
    auto line = first.next();
    if (!line) break;
    EXPECT_TRUE((*line)["t"] == "auto_allow" || (*line)["t"] == "set_cwd") << line->dump();
  }
  EXPECT_TRUE(eventually([&] {
    for (auto& [m, p] : rig.frames())
      if (m == "agent.holder_gone") return true;
    return false;
  }));
  // The earlier loop reports its end after the new connection is in place, so its clean-up must
  // not clear the slot that now belongs to the newer one.
  EXPECT_TRUE(rig.shared->supervisor.lock()->has_holder(kAgent)) << "the new connection is served";
}

// Against a real holder serving the fake agent.
TEST(AttachHolder, ARealHolderGetsItsChoicesAndAnswers) {
  testing::TempDir dir;
  // The script offers the modes plan and code with plan current, and answers a change with code as
  // the current value. The checks on the parked choices and on the stored state rest on these
  // values.
  testing::FakeAgent agent(dir.path(), R"({"on": {
      "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
      "session/new": [{"result": {"sessionId": "real-1", "configOptions": [
          {"id": "mode", "type": "select", "currentValue": "plan",
           "options": [{"value": "plan", "name": "Plan"}, {"value": "code", "name": "Code"}]}]}}],
      "session/set_config_option": [{"result": {"configOptions": [
          {"id": "mode", "type": "select", "currentValue": "code",
           "options": [{"value": "plan", "name": "Plan"}, {"value": "code", "name": "Code"}]}]}}]}})");
  holder::HoldArgs args;
  args.agent_id = kAgent;
  args.cwd = dir.path();
  args.program = agent.program().string();
  args.env = agent.env();
  args.backend = "attach-test";
  auto [handle, ready] = holder::start(std::move(args));
  // The wait is bounded before get(), which would otherwise block without limit if the holder
  // never became ready.
  ASSERT_EQ(ready.wait_for(kWait), std::future_status::ready);
  const holder::Ready r = ready.get();
  // The result holds either the process id or an error text. The text is read only when the
  // assertion fails, that is, when the variant does not hold the id.
  ASSERT_TRUE(std::holds_alternative<std::uint32_t>(r)) << std::get<std::string>(r);
  const auto pid = std::get<std::uint32_t>(r);

  AttachRig rig;
  // A subscription of its own, taken before the attach, so the waits below can block on it and
  // miss nothing.
  auto frames = rig.shared->events.subscribe();
  {
    // The inner scope releases both locks before record() takes the registry's lock again.
    auto [reg, sup] = sync::lock_in_order(rig.shared->registry, rig.shared->supervisor);
    // Replaces the link to the rig's hand-played holder, so the attach reaches the real one.
    sup->slot(kAgent).handle = handle.link();
    sup->slot(kAgent).parked = {{"mode", "plan"}, {"mode", "auto"}, {"mode", "code"}};
    ASSERT_TRUE(attach_holder(*rig.shared, *reg, *sup, kAgent, 5, std::nullopt));
  }
  const auto rec = rig.record();
  EXPECT_EQ(rec.grok_session_id, std::optional<std::string>("real-1"));
  EXPECT_EQ(rec.grok_pid, std::optional<std::uint32_t>(pid));
  EXPECT_TRUE(rec.can_reload);

  // Only the change that differs and is offered reaches the agent.
  std::vector<Json> switches;
  ASSERT_TRUE(eventually(
      [&] {
        // Each poll goes through the received lines from the start, so matches of the previous
        // poll must be cleared or they would be counted twice.
        switches.clear();
        for (const auto& line : agent.received()) {
          // Parsed without exceptions: a line that is not valid JSON gives a discarded value,
          // which is_object() turns away.
          const Json j = Json::parse(line, nullptr, false);
          if (j.is_object() && j.value("method", "") == "session/set_config_option")
            switches.push_back(j["params"]);
        }
        return !switches.empty();
      },
      kWait));
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0]["configId"], "mode");
  EXPECT_EQ(switches[0]["value"], "code");
  // The holder's answer comes back through the loop as frames and a stored state.
  bool result_seen = false;
  while (!result_seen) {
    // Other frames may come first, so the loop reads on until the result. Each wait is bounded,
    // and a silent stream fails the test instead of hanging it.
    auto got = frames.recv_for(kWait);
    ASSERT_TRUE(got);
    if (const auto* f = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
      if (const auto* e = (*f)->as_event(); e && e->method == "agent.config_result") {
        EXPECT_EQ(e->params["ok"], true);
        result_seen = true;
      }
    }
  }
  // Read once, without polling: by the time the result frame is out, the loop must already have
  // stored the state the agent answered with.
  EXPECT_EQ(config::option_current(rig.shared->config_states.lock()->at(kAgent)["options"], "mode"),
            std::optional<Json>("code"));

  // A question to the holder and its answer, through the channel and the loop.
  EXPECT_EQ(context_usage(*rig.shared, kAgent), std::optional<Json>(Json()));

  // The holder stops: the loop ends and says so.
  handle.kill();
  bool gone = false;
  while (!gone) {
    auto got = frames.recv_for(kWait);
    ASSERT_TRUE(got);
    if (const auto* f = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
      if (const auto* e = (*f)->as_event(); e && e->method == "agent.holder_gone") gone = true;
    }
  }
  // Also read without polling, so the slot has to be cleared before the holder_gone frame is sent.
  EXPECT_FALSE(rig.shared->supervisor.lock()->has_holder(kAgent));
  EXPECT_TRUE(eventually([&] { return !handle.alive(); }, kWait));
  // The end of the holder is not enough: the agent's process group, named by the pid from the
  // start, must be gone too, or the test would leave processes behind.
  EXPECT_TRUE(testing::wait_group_gone(static_cast<pid_t>(pid)));
}

}  // namespace attach_test
}  // namespace talvo::agent

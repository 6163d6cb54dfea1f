// Prompts on their way into an agent: building and entering them into the queue, carrying out the
// queue's decision towards the holder, painting sent prompts, and desktop notifications.
#include "agents/supervisor/prompt_entry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agents/transcript/transcript_user.h"
#include "base/system/fs.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"

namespace talvo::agent {
namespace {

using testing::TempDir;

// Fixture that stands in for everything around the prompt code. Each test gets its own
// RuntimeState rooted in a temporary folder, plays the holder by reading the channel from
// connect(), and plays a client by reading events(). No holder or read loop runs, so whatever a
// test sees was produced by the call it made.
class PromptEntryTest : public ::testing::Test {
 protected:
  PromptEntryTest()
      : shared_(std::make_shared<state::RuntimeState>(testing::test_layout(dir_.path()),
                                                      paths::RuntimeConfig{}, nullptr, registry::Registry{},
                                                      settings::Settings{})),
        events_(shared_->events.subscribe()) {
    // enter() passes this folder both as the working folder and as the only root. Without it,
    // building a prompt would fail with the "lost" error that ContentThatCannotBeBuiltFails checks
    // for a missing folder.
    std::filesystem::create_directories(dir_.path() / "wt");
  }

  // Gives the agent a message channel the test reads instead of a holder read loop.
  sync::Receiver<std::string> connect(const std::string& agent) {
    // The receiver belongs to the caller and must stay in scope while prompts are sent: once it is
    // destroyed the channel counts as closed and a send fails with "holder: disconnected".
    auto [tx, rx] = sync::Channel<std::string>::unbounded();
    shared_->supervisor.lock()->slot(agent).sender = std::move(tx);
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(rx);
  }

  // The lines waiting in the channel, parsed.
  static std::vector<Json> lines(sync::Receiver<std::string>& rx) {
    // Takes lines without blocking until the channel is empty. The lines are consumed, so a second
    // call returns only what was sent since the first.
    std::vector<Json> out;
    while (auto line = rx.try_recv()) out.push_back(Json::parse(*line));
    return out;
  }

  // The events sent so far: (method, params).
  std::vector<std::pair<std::string, Json>> events() {
    std::vector<std::pair<std::string, Json>> out;
    // Draining does not block and consumes what it reads, so each call reports only the events
    // since the previous one. Items that are not frames, and frames that are not events, are
    // skipped.
    while (auto got = events_.try_recv()) {
      if (const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
        if (const auto* e = (*frame)->as_event()) out.emplace_back(e->method, e->params);
      }
    }
    return out;
  }

  // Returns null when the agent has no live list at all, which differs from a list that is there
  // but empty. Tests use both results: a retried prompt leaves null, a blank painted one leaves an
  // empty list.
  std::shared_ptr<const Blocks> transcript(const std::string& agent) {
    return shared_->live_transcripts.with(
        [&](const LiveTranscripts& live) { return blocks_of(live, agent); });
  }

  // Carries out one effect as a request handler would. `save` is declared before the lock because
  // locals are destroyed in reverse order: the supervisor lock is released first, and only then
  // does `save` go.
  Result<protocol::AgentStatus> apply(const std::string& agent, queue::Effect effect) {
    SaveAfterLocks save;
    auto sup = shared_->supervisor.lock();
    return apply_effect(*shared_, *sup, agent, std::move(effect), save);
  }

  // Paints directly, without a queue decision and without a channel to the holder. The declaration
  // order matters as in apply(): `save` has to outlive the lock.
  void paint(const std::string& agent, const queue::QueuedPrompt& p) {
    SaveAfterLocks save;
    auto sup = shared_->supervisor.lock();
    paint_sent(*shared_, *sup, agent, p, save);
  }

  // Enters a prompt for `agent` the way the send request does.
  Result<queue::Effect> enter(const std::string& agent, std::string_view text,
                              std::vector<files::FileRef> refs = {},
                              std::vector<attach::ImageAttach> images = {},
                              std::vector<transcript::UserAttachment> attachments = {}, bool retry = false) {
    const std::filesystem::path roots[] = {dir_.path() / "wt"};
    // This lock is released as soon as the flag is read, so build_prompt, which reads files, runs
    // without holding the supervisor. The lock is taken again only to enter the finished prompt.
    const bool embedded =
        shared_->supervisor.with([&](const Supervisor& sup) { return takes_embedded_context(sup, agent); });
    auto built = build_prompt(shared_->config, dir_.path() / "wt", roots, std::nullopt, text, refs, images,
                              std::move(attachments), retry, embedded);
    // A prompt that cannot be built returns here, before the queue is touched.
    if (!built) return fail(built.error());
    auto sup = shared_->supervisor.lock();
    // Only yields the queue's decision. Nothing is sent or painted until the caller hands the
    // effect to apply().
    return enter_prompt(*sup, agent, std::move(*built));
  }

  static queue::QueuedPrompt prompt(std::string text, std::vector<std::string> files = {},
                                    std::vector<transcript::UserAttachment> attachments = {}) {
    queue::QueuedPrompt p;
    // Copied, not moved, because the text block built below still needs the string and takes it
    // over.
    p.text = text;
    p.files = std::move(files);
    p.attachments = std::move(attachments);
    p.blocks = {Json{{"type", "text"}, {"text", std::move(text)}}};
    return p;
  }

  // Members are initialized in declaration order: the state's layout needs the folder's path, and
  // the subscription needs the state's event channel. Reordering these three would use a member
  // before it exists.
  TempDir dir_;
  std::shared_ptr<state::RuntimeState> shared_;
  sync::Subscriber<protocol::Frame> events_;
};

transcript::UserAttachment file_attachment(std::string path) {
  transcript::UserAttachment a;
  a.kind = "file";
  // The name is the whole path, not just its last part, and is copied before the path is moved
  // away on the next line.
  a.name = path;
  a.path = std::move(path);
  return a;
}

// -------------------------------------------------------------------------------------------
// Carrying out the queue's decision

TEST_F(PromptEntryTest, NothingReportsWhetherTheQueueIsBusy) {
  {
    // The guard lives in its own block because apply() takes the same lock. "held" gets a queue
    // that is waiting, "idle" a queue with nothing in it, and "no-queue" is left unknown on
    // purpose.
    auto sup = shared_->supervisor.lock();
    (void)sup->mark_starting("held");  // the queue waits for the agent to come up
    (void)sup->queue_of("idle");
  }
  struct Case {
    const char* agent;
    protocol::AgentStatus want;
  };
  for (const Case& c :
       {Case{"held", protocol::AgentStatus::running}, Case{"idle", protocol::AgentStatus::idle},
        Case{"no-queue", protocol::AgentStatus::idle}}) {
    // None of these agents has a channel, so success also shows that this effect attempts no send;
    // an attempt would fail with unknown_agent, as it does for a cancel without a sender.
    auto got = apply(c.agent, queue::Nothing{});
    ASSERT_TRUE(got) << c.agent;
    EXPECT_EQ(*got, c.want) << c.agent;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(PromptEntryTest, SentPromptGoesToTheHolderAndIsPaintedAndAnnounced) {
  auto rx = connect("a");
  auto p = prompt("fix the bug", {"src/main.cpp"}, {file_attachment("/tmp/notes.txt")});
  // Set without adding an image to the blocks, so the check below can tell that this field is not
  // copied into the holder's line by itself.
  p.images = {Json{{"mime", "image/png"}, {"name", "shot"}, {"data", "AAAA"}}};
  // The effect gets a copy of the prompt, because `p` is the reference for the comparisons below.
  // Turn 7 is expected to come out as the line's "id".
  auto got = apply("a", queue::Send{p, 7});
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(*got, protocol::AgentStatus::running);

  const auto sent = lines(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["t"], "prompt");
  EXPECT_EQ(sent[0]["id"], 7);
  EXPECT_EQ(sent[0]["retry"], false);
  EXPECT_EQ(sent[0]["blocks"], Json(p.blocks));
  EXPECT_EQ(sent[0]["attachments"], transcript::to_json(p.attachments));
  // Images travel inside the blocks only; file paths are for the transcript.
  EXPECT_FALSE(sent[0].contains("images"));
  EXPECT_FALSE(sent[0].contains("files"));

  auto blocks = transcript(std::string("a"));
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  const auto* user = std::get_if<transcript::Block::User>(&(*blocks)[0].v);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->text, "fix the bug");
  EXPECT_EQ(user->files, std::vector<std::string>{"src/main.cpp"});
  EXPECT_EQ(user->attachments, p.attachments);

  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "agent.prompt_sent");
  // The whole object is compared, so an extra member would fail too: the event carries neither the
  // turn number nor the images.
  EXPECT_EQ(ev[0].second, (Json{{"agent_id", "a"},
                                {"text", "fix the bug"},
                                {"files", {"src/main.cpp"}},
                                {"attachments", transcript::to_json(p.attachments)}}));
}

TEST_F(PromptEntryTest, RetriedPromptIsSentButNotPaintedAgain) {
  auto rx = connect("a");
  auto p = prompt("again");
  p.retry = true;
  auto got = apply("a", queue::Send{p, 3});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, protocol::AgentStatus::running);
  const auto sent = lines(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["retry"], true);
  // Null, not empty: a retry does not even create the live list, since its text was painted when
  // it was first sent.
  EXPECT_EQ(transcript("a"), nullptr);
  EXPECT_TRUE(events().empty());
}

// Two sends in a row with equal text fold into one user block whose files and attachments are
// joined in order. The folding affects the transcript only: the holder still gets two lines and
// clients still get two events.
TEST_F(PromptEntryTest, SameTextTwiceMakesOneUserBlockWithBothPromptsFiles) {
  auto rx = connect("a");
  ASSERT_TRUE(apply("a", queue::Send{prompt("look", {"a.txt"}, {file_attachment("/x/a.txt")}), 1}));
  ASSERT_TRUE(apply("a", queue::Send{prompt("look", {"b.txt"}, {file_attachment("/x/b.txt")}), 2}));
  EXPECT_EQ(lines(rx).size(), 2u);
  auto blocks = transcript("a");
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  const auto& user = std::get<transcript::Block::User>((*blocks)[0].v);
  EXPECT_EQ(user.files, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(user.attachments.size(), 2u);
  EXPECT_EQ(events().size(), 2u);
}

// A send that fails must not lose the prompt. Each case drives a real queue to the point where it
// releases a waiting prompt, lets the delivery fail, then checks the queue's state, the transcript
// and the events.
TEST_F(PromptEntryTest, PromptThatCannotReachTheHolderGoesBackToTheQueueWithItsId) {
  struct Case {
    const char* name;
    bool has_sender;
    error::Kind kind;
    const char* text;
  };
  for (const Case& c : {Case{"no sender", false, error::Kind::unknown_agent, "unknown agent"},
                        Case{"closed channel", true, error::Kind::holder, "holder: disconnected"}}) {
    const std::string agent = c.name;
    if (c.has_sender) {
      // The slot keeps its sender while the receiver is destroyed at the end of this block. That
      // gives the "disconnected" error instead of the "unknown agent" one for a slot without a
      // sender.
      auto rx = connect(agent);
    }  // the read loop is gone: its end of the channel closed
    queue::Effect effect;
    std::uint64_t turn = 0;
    {
      auto sup = shared_->supervisor.lock();
      auto& q = sup->queue_of(agent);
      ASSERT_TRUE(q.on_enter(prompt("first")));   // in flight, turn 1
      ASSERT_TRUE(q.on_enter(prompt("second")));  // waits as 2
      effect = q.on_turn_done(1);                 // hands out "second" as a new turn
      ASSERT_TRUE(std::holds_alternative<queue::Send>(effect)) << c.name;
      // Read before the effect is moved into apply(). It is the turn number, which the queue hands
      // out on release, and is separate from the id 2 the prompt had while waiting.
      turn = std::get<queue::Send>(effect).turn;
    }
    auto got = apply(agent, std::move(effect));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_EQ(got.error().fmt(), c.text) << c.name;

    auto sup = shared_->supervisor.lock();
    const auto& q = sup->queue_of(agent);
    // The queue stays busy with the failed turn in flight, so the prompt put back is not released
    // again at once; it waits until that turn is ended.
    EXPECT_TRUE(q.busy) << c.name;
    EXPECT_EQ(q.in_flight, std::optional<std::uint64_t>(turn)) << c.name;
    // Not lost: it waits at the front, under the id it had, for the next release.
    EXPECT_EQ(sup->queued_ids(agent), std::vector<std::uint64_t>{2}) << c.name;
    EXPECT_EQ(sup->queued_texts(agent), std::vector<std::string>{"second"}) << c.name;
  }
  // Painting and announcing depend on the delivery: a prompt that did not reach the holder leaves
  // no list and no event behind.
  EXPECT_EQ(transcript("no sender"), nullptr);
  EXPECT_TRUE(events().empty());
}

TEST_F(PromptEntryTest, CancelGoesToTheHolder) {
  auto rx = connect("a");
  auto got = apply("a", queue::Cancel{});
  ASSERT_TRUE(got);
  // Idle because the queue of "a" never had a turn. A cancel reports the queue's state and does
  // not change it.
  EXPECT_EQ(*got, protocol::AgentStatus::idle);
  const auto sent = lines(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"t", "cancel"}}));

  {
    auto sup = shared_->supervisor.lock();
    // Puts turn 1 in flight for an agent that has no channel, so the cancel below is bound to
    // fail. The failure must leave that turn running, since nobody was told to stop it.
    ASSERT_TRUE(sup->queue_of("b").on_enter(prompt("running")));
  }
  auto refused = apply("b", queue::Cancel{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::unknown_agent);
  auto sup = shared_->supervisor.lock();
  EXPECT_TRUE(sup->queue_of("b").busy);
  EXPECT_EQ(sup->queue_of("b").in_flight, std::optional<std::uint64_t>(1));
}

// -------------------------------------------------------------------------------------------
// Building and entering

TEST_F(PromptEntryTest, EnteredPromptCarriesItsPartsAndWaitsWhileTheAgentStarts) {
  ASSERT_TRUE(fs::write_atomic(dir_.path() / "wt" / "notes.txt", "hello notes\n", 0600));
  (void)shared_->supervisor.lock()->mark_starting("a");
  // The hint is part of what is entered but not of what is shown: the queued text below is just
  // "read this", while the blocks for the agent contain the hint too.
  const std::string text = "read this" + transcript::hint("use the tests");
  auto got = enter("a", text, {files::FileRef{"notes.txt", std::nullopt, std::nullopt}},
                   {attach::ImageAttach{"image/png", "AAAA", "shot"}}, {file_attachment("/x/y.txt")});
  ASSERT_TRUE(got) << got.error().fmt();
  // The queue is held while the agent starts, so entering yields no send; the prompt is found in
  // `waiting` instead.
  EXPECT_TRUE(std::holds_alternative<queue::Nothing>(*got));

  auto sup = shared_->supervisor.lock();
  const auto& q = sup->queue_of("a");
  ASSERT_EQ(q.waiting.size(), 1u);
  const auto& p = q.waiting.front();
  EXPECT_EQ(p.id, 1u);
  EXPECT_EQ(p.text, "read this");
  EXPECT_EQ(p.files, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(p.images, (std::vector<Json>{Json{{"mime", "image/png"}, {"name", "shot"}, {"data", "AAAA"}}}));
  EXPECT_EQ(p.attachments, std::vector<transcript::UserAttachment>{file_attachment("/x/y.txt")});
  EXPECT_FALSE(p.retry);
  EXPECT_FALSE(p.steering);
  // The agent sees the hint; an agent that never stated its prompt capabilities gets the file
  // embedded.
  const Json blocks = p.blocks;
  EXPECT_NE(blocks.dump().find("use the tests"), std::string::npos);
  // The closing quote in the pattern matters: it keeps the check from being satisfied by a
  // "resource_link" block.
  EXPECT_NE(blocks.dump().find("\"type\":\"resource\""), std::string::npos);
  EXPECT_NE(blocks.dump().find("hello notes"), std::string::npos);
  // Recorded when the prompt is entered, even though it is still waiting and has not been sent.
  ASSERT_TRUE(sup->slot("a").last_prompt);
  EXPECT_EQ(sup->slot("a").last_prompt->text, "read this");
}

TEST_F(PromptEntryTest, AgentWithoutEmbeddedContextGetsLinks) {
  ASSERT_TRUE(fs::write_atomic(dir_.path() / "wt" / "notes.txt", "hello notes\n", 0600));
  shared_->supervisor.lock()->slot("a").embedded_context = false;
  auto got = enter("a", "read", {files::FileRef{"notes.txt", std::nullopt, std::nullopt}});
  ASSERT_TRUE(got) << got.error().fmt();
  // No start is pending for this agent, so the queue releases the prompt at once and the effect
  // holds it, unlike in the test above.
  const auto& send = std::get<queue::Send>(*got);
  const Json blocks = send.prompt.blocks;
  EXPECT_NE(blocks.dump().find("resource_link"), std::string::npos);
  EXPECT_EQ(blocks.dump().find("hello notes"), std::string::npos);
}

TEST_F(PromptEntryTest, WhatCountsAsAnEmptyPrompt) {
  // Blank text with an attached file is a prompt; a hint alone reaches the agent but shows nothing.
  ASSERT_TRUE(fs::write_atomic(dir_.path() / "wt" / "y.txt", "y\n", 0600));
  auto with_attachment =
      enter("a", "  ", {files::FileRef{"y.txt", std::nullopt, std::nullopt}}, {}, {file_attachment("y.txt")});
  ASSERT_TRUE(with_attachment) << with_attachment.error().fmt();
  EXPECT_EQ(std::get<queue::Send>(*with_attachment).turn, 1u);

  auto hint_only = enter("b", transcript::hint("only a note"));
  ASSERT_TRUE(hint_only) << hint_only.error().fmt();
  EXPECT_EQ(std::get<queue::Send>(*hint_only).prompt.text, "");

  // Nothing at all: refused, no id used, and the last prompt stays the one the agent got.
  ASSERT_TRUE(enter("c", "first"));
  {
    auto sup = shared_->supervisor.lock();
    // Ends the turn of "first". Otherwise "second" would wait behind it and the effect below would
    // not be a Send.
    sup->queue_of("c").settle();
  }
  auto blank = enter("c", " \n\t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), error::Kind::empty_prompt);
  {
    auto sup = shared_->supervisor.lock();
    ASSERT_TRUE(sup->slot("c").last_prompt);
    EXPECT_EQ(sup->slot("c").last_prompt->text, "first");
  }
  auto next = enter("c", "second");
  ASSERT_TRUE(next);
  // "first" took turn 1 and this one takes 2, so the refused blank prompt in between used up no
  // number.
  EXPECT_EQ(std::get<queue::Send>(*next).turn, 2u);
}

TEST_F(PromptEntryTest, ContentThatCannotBeBuiltFails) {
  // A working folder that has gone.
  const std::filesystem::path gone = dir_.path() / "gone";
  const std::filesystem::path roots[] = {gone};
  // Calls build_prompt directly because enter() is tied to the "wt" folder, which exists.
  auto got = build_prompt(shared_->config, gone, roots, std::nullopt, "read", {}, {}, {}, false, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), error::Kind::lost);
}

// -------------------------------------------------------------------------------------------
// Painting

TEST_F(PromptEntryTest, PaintingKeepsReadersViewsAndAnnouncesEvenBlankPrompts) {
  paint("a", prompt("  "));
  auto empty = transcript("a");
  ASSERT_TRUE(empty) << "an entry is made even for a prompt that adds nothing";
  EXPECT_TRUE(empty->empty());
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(
      ev[0].second,
      (Json{{"agent_id", "a"}, {"text", "  "}, {"files", Json::array()}, {"attachments", Json::array()}}));

  paint("a", prompt("hello"));
  // `empty` was taken before this paint. The new block goes into a list the reader does not hold,
  // so a snapshot can be read without a lock while painting goes on.
  EXPECT_TRUE(empty->empty()) << "a reader's list never changes under it";
  auto after = transcript("a");
  ASSERT_EQ(after->size(), 1u);
  paint("a", prompt("more"));
  EXPECT_EQ(after->size(), 1u);
  // "hello" and "more" differ, so they stay two blocks; the snapshot in `after` still shows one.
  EXPECT_EQ(transcript("a")->size(), 2u);
}

// No read loop runs here, so no turn end or periodic save can write the cache. A file that appears
// must come from sending the prompt itself.
TEST_F(PromptEntryTest, ASentPromptIsInTheTranscriptCacheWithoutWaitingForTheNextSavePoint) {
  auto rx = connect("a");
  // The cache is read back under this session id, so the slot has to have it before the prompt is
  // painted and saved.
  shared_->supervisor.lock()->slot("a").session_id = "sess-1";
  std::filesystem::create_directories(shared_->paths.agents_dir());
  const auto cache = shared_->paths.agent_transcript("a").value();
  auto entered = enter("a", "keep these words");
  ASSERT_TRUE(entered) << entered.error().fmt();
  ASSERT_TRUE(apply("a", std::move(*entered)));
  ASSERT_EQ(lines(rx).size(), 1u);
  std::optional<Blocks> saved;
  // The save finishes some time after apply() returns, so the file is polled until it loads with
  // at least one block.
  ASSERT_TRUE(testing::eventually([&] {
    saved = transcript::load_cached(cache, "sess-1");
    return saved && !saved->empty();
  }));
  ASSERT_EQ(saved->size(), 1u);
  const auto* user = std::get_if<transcript::Block::User>(&(*saved)[0].v);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->text, "keep these words");
}

// -------------------------------------------------------------------------------------------
// Notifications

class RecordingNotifier final : public notify::Notifier {
 public:
  void request_permission_if_needed() override { ++asked; }
  void post(std::string_view agent_id, std::string_view title, std::string_view body) override {
    // The arguments are views that need not outlive the call, so they are copied into strings to
    // be compared later.
    posts.emplace_back(std::string(agent_id), std::string(title), std::string(body));
  }
  void bind_events(notify::SendEvent) override {}
  std::optional<bool> authorized() const override { return true; }

  // Counts permission requests, so a test can tell that a suppressed notification does not prompt
  // the user either.
  int asked = 0;
  std::vector<std::tuple<std::string, std::string, std::string>> posts;
};

class RecordingSink final : public state::EventSink {
 public:
  void send_event(std::string method, Json params) override { sent.emplace_back(std::move(method), params); }
  std::vector<std::pair<std::string, Json>> sent;
};

// A "need" follows the needs switch; "done" and "error" both follow the done switch. With the
// switch on, a notification is still dropped when the focused agent is the one it concerns. The
// ids must match exactly: "ag " with a trailing space does not count as "ag".
TEST(EmitNotify, SwitchesAndFocusDecide) {
  struct Case {
    NotifyKind kind;
    bool needs_on;
    bool done_on;
    std::optional<std::string> focused;
    const char* kind_param;  // null: nothing posted
    const char* heading;
  };
  const Case cases[] = {
      {NotifyKind::need, true, false, std::nullopt, "need", "Waiting for you"},
      {NotifyKind::need, false, true, std::nullopt, nullptr, nullptr},
      {NotifyKind::done, false, true, std::nullopt, "done", "Turn finished"},
      {NotifyKind::done, true, false, std::nullopt, nullptr, nullptr},
      {NotifyKind::error, false, true, std::nullopt, "error", "Turn failed"},
      {NotifyKind::error, true, false, std::nullopt, nullptr, nullptr},
      {NotifyKind::done, true, true, std::string("ag"), nullptr, nullptr},
      {NotifyKind::need, true, true, std::string("other"), "need", "Waiting for you"},
      {NotifyKind::need, true, true, std::string("ag "), "need", "Waiting for you"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // New recorders for each case, so the counts below belong to this row alone.
    RecordingNotifier notifier;
    RecordingSink sink;
    emit_notify(&notifier, c.focused, "ag", "My agent", c.kind, c.needs_on, c.done_on, sink);
    if (c.kind_param == nullptr) {
      EXPECT_TRUE(notifier.posts.empty()) << "case " << i;
      // When suppressed, nothing at all may happen: no post, no permission request and no event.
      EXPECT_EQ(notifier.asked, 0) << "case " << i;
      EXPECT_TRUE(sink.sent.empty()) << "case " << i;
      continue;
    }
    EXPECT_EQ(notifier.asked, 1) << "case " << i;
    ASSERT_EQ(notifier.posts.size(), 1u) << "case " << i;
    EXPECT_EQ(notifier.posts[0],
              std::make_tuple(std::string("ag"), std::string("My agent"), std::string(c.heading)))
        << "case " << i;
    ASSERT_EQ(sink.sent.size(), 1u) << "case " << i;
    EXPECT_EQ(sink.sent[0].first, "notify.posted");
    // The event tells clients the kind, the agent and the title; the heading appears only in the
    // desktop post.
    EXPECT_EQ(sink.sent[0].second, (Json{{"kind", c.kind_param}, {"agent_id", "ag"}, {"title", "My agent"}}))
        << "case " << i;
  }
}

}  // namespace
}  // namespace talvo::agent

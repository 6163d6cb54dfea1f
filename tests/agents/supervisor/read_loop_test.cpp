// The supervisor's end of a holder connection, driven by hand: the test plays the holder on the
// other end of a socket pair, queues supervisor lines in the agent's channel and reads the event
// frames the loop sends.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/holder/holder.h"
#include "agents/holder/holder_msg.h"
#include "agents/supervisor/attach_holder.h"
#include "agents/supervisor/read_loop.h"
#include "agents/supervisor/to_holder.h"
#include "agents/transcript/transcript_cache.h"
#include "base/common/text.h"
#include "base/system/proc.h"
#include "core/state/runtime_state.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/lock_wait.h"

namespace talvo::agent {
namespace read_loop_test {

using testing::eventually;
namespace msg = holder::msg;

// How long an expected frame may take: a 17 MiB line parsed by a sanitized build on a busy
// machine takes tens of seconds. Only a failing test waits this long.
constexpr auto kWait = std::chrono::seconds(60);

// What the loop's save points handed over, in order.
struct SaveLog {
  std::mutex mu;
  std::vector<std::pair<std::string, Blocks>> saves;  // (session id, blocks)

  std::size_t count() {
    std::lock_guard lock(mu);
    return saves.size();
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Blocks user_blocks(std::initializer_list<std::string> texts) {
  Blocks out;
  for (const auto& t : texts) out.push_back(transcript::Block{transcript::Block::User{t, {}, {}}});
  return out;
}

Json text_chunk(const std::string& text) {
  return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}

Json model_config(std::initializer_list<std::string> models) {
  Json choices = Json::array();
  for (const auto& m : models) choices.push_back(Json{{"value", m}, {"name", m}});
  return Json{{"options", Json::array({Json{{"id", "model"},
                                            {"category", "model"},
                                            {"type", "select"},
                                            {"currentValue", *models.begin()},
                                            {"options", choices}}})},
              {"usage", nullptr}};
}

class LinkRig {
 public:
  static constexpr const char* kAgent = "agent-1";

  // `front`: the blocks the holder never held, as the attach hands them to the loop.
  explicit LinkRig(std::shared_ptr<const Blocks> front = nullptr) {
    paths::Paths p;
    p.root = dir_.path();
    shared = std::make_shared<state::RuntimeState>(p, paths::RuntimeConfig{}, nullptr, registry::Registry{},
                                                   settings::Settings{});
    frames_.emplace(shared->events.subscribe());
    auto pipe = holder::make_pipe();
    if (!pipe) std::abort();
    holder_ = std::make_unique<holder::PipeEnd>(std::move(pipe->second));
    reader_.emplace(holder_->fd());
    auto [tx, rx] = sync::Channel<std::string>::unbounded();
    sender = tx;
    ReadLoopArgs args{.tables = loop_tables(*shared),
                      .agent_id = kAgent,
                      .conn = std::move(pipe->first),
                      .cache = dir_.path() / "agent-1.transcript.json",
                      .session_id = "s-1",
                      .front = std::move(front),
                      .channel = std::move(rx)};
    const auto start = sync::Clock::now();
    args.clock = [start, offset = offset_] { return start + std::chrono::milliseconds(offset->load()); };
    args.save = [log = saves](std::filesystem::path, std::string session,
                              std::shared_ptr<const Blocks> blocks) {
      std::lock_guard lock(log->mu);
      log->saves.emplace_back(std::move(session), *blocks);
    };
    start_read_loop(std::move(args));
  }

  ~LinkRig() {
    sender.reset();
    holder_.reset();
    EXPECT_TRUE(eventually([] { return read_loop_threads() == 0; })) << "a loop thread outlived its test";
  }

  // Moves the loop's clock to `ms` after its start.
  void at(std::int64_t ms) { offset_->store(ms); }

  void holder_writes(const holder::HoldMsg& m) { holder_writes_raw(holder::encode(m) + "\n"); }
  void holder_writes_raw(std::string_view bytes) { ASSERT_TRUE(write_all(holder_->fd(), bytes)); }
  void holder_closes() { holder_.reset(); }
  // The holder's end of the connection, for a real holder to serve; the rig writes nothing more.
  std::shared_ptr<holder::PipeEnd> holder_end() {
    reader_.reset();
    return std::shared_ptr<holder::PipeEnd>(std::move(holder_));
  }
  // Ends both directions of the holder's end without closing it (unblocks a stuck writer).
  void holder_shuts_down() { (void)::shutdown(holder_->fd(), SHUT_RDWR); }

  // The next line the loop wrote to the holder, none at the end of the connection.
  std::optional<Json> holder_reads() {
    auto line = reader_->next();
    if (!line || !*line) return std::nullopt;
    return Json::parse((*line)->text);
  }

  // The next event frame as {method, params}; none within the wait.
  std::optional<std::pair<std::string, Json>> frame() {
    const auto deadline = sync::Clock::now() + kWait;
    for (;;) {
      auto got = frames_->recv_until(deadline);
      if (!got) return std::nullopt;
      if (const auto* f = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
        if (const auto* e = (*f)->as_event()) {
          lines.push_back((*f)->shared_line());
          return std::pair{e->method, e->params};
        }
      } else if (std::holds_alternative<sync::Closed>(*got)) {
        return std::nullopt;
      }
    }
  }

  // Every frame up to and including the "agent.status" frame of `sentinel`, which the holder
  // writes right after whatever the test wrote: lines are handled in order, so this is exactly
  // what the earlier lines produced.
  std::vector<std::pair<std::string, Json>> frames_until_sentinel(const std::string& sentinel = "sentinel") {
    holder_writes(msg::Status{sentinel});
    return frames_until(sentinel);
  }

  // Every frame up to and including the "agent.status" frame of `sentinel`.
  std::vector<std::pair<std::string, Json>> frames_until(const std::string& sentinel) {
    std::vector<std::pair<std::string, Json>> out;
    for (;;) {
      auto f = frame();
      if (!f) {
        ADD_FAILURE() << "no sentinel frame";
        return out;
      }
      if (f->first == "agent.status" && f->second.value("status", "") == sentinel) return out;
      out.push_back(std::move(*f));
    }
  }

  // As frames_until_sentinel, with the sentinel sent by a holder session serving the connection.
  std::vector<std::pair<std::string, Json>> frames_until_sentinel_sent_by(holder::Session& session) {
    session.send_line(msg::Status{"sentinel"});
    return frames_until("sentinel");
  }

  // Waits for "agent.holder_gone"; the frames seen before it.
  std::vector<std::string> until_gone() {
    std::vector<std::string> seen;
    while (auto f = frame()) {
      if (f->first == "agent.holder_gone") {
        EXPECT_EQ(f->second, Json({{"agent_id", kAgent}}));
        // The channel is closed before the runtime hears that the holder is gone.
        if (sender) {
          EXPECT_TRUE(sender->is_closed());
        }
        gone_ = true;
        return seen;
      }
      seen.push_back(f->first);
    }
    ADD_FAILURE() << "no agent.holder_gone";
    return seen;
  }

  std::shared_ptr<const Blocks> live() const {
    return shared->live_transcripts.with([](const LiveTranscripts& l) { return blocks_of(l, kAgent); });
  }

  std::shared_ptr<state::RuntimeState> shared;
  std::optional<sync::Sender<std::string>> sender;
  std::vector<std::string> lines;  // the line each event frame taken writes, in order
  std::shared_ptr<SaveLog> saves = std::make_shared<SaveLog>();

 private:
  testing::TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<sync::Subscriber<protocol::Frame>> frames_;
  std::unique_ptr<holder::PipeEnd> holder_;
  std::optional<proc::LineReader> reader_;
  bool gone_ = false;
};

TEST(ReadLoop, EachHolderLineBecomesItsFrames) {
  using Frames = std::vector<std::pair<std::string, Json>>;
  struct Case {
    const char* name;
    std::string line;  // as the holder writes it, without the line feed
    Frames frames;     // params without agent_id
  };
  const std::string agent = LinkRig::kAgent;
  const Json config = model_config({"m1"});
  const Case cases[] = {
      {"status", holder::encode(msg::Status{"running"}), {{"agent.status", {{"status", "running"}}}}},
      {"steered",
       holder::encode(msg::Steered{4, true}),
       {{"agent.steered", {{"id", 4}, {"injected", true}}}}},
      {"prompt done",
       holder::encode(msg::PromptDone{9, "end_turn"}),
       {{"agent.turn_done", {{"turn", 9}, {"stop_reason", "end_turn"}}}}},
      {"settled", holder::encode(msg::Settled{true}), {{"agent.settled", {{"finished", true}}}}},
      {"error of a turn",
       holder::encode(msg::Error{"boom", 3}),
       {{"agent.error", {{"message", "boom"}, {"turn", 3}}}}},
      {"error without a turn",
       holder::encode(msg::Error{"boom", std::nullopt}),
       {{"agent.error", {{"message", "boom"}, {"turn", nullptr}}}}},
      {"background", holder::encode(msg::Background{}), {{"agent.background", Json::object()}}},
      {"need with a number id",
       holder::encode(msg::Need{7, "session/request_permission", {{"k", 1}}}),
       {{"agent.need",
         {{"request_id", "7"}, {"method", "session/request_permission"}, {"params", {{"k", 1}}}}}}},
      {"need with a text id",
       holder::encode(msg::Need{"abc", "session/elicitation", Json::object()}),
       {{"agent.need",
         {{"request_id", "abc"}, {"method", "session/elicitation"}, {"params", Json::object()}}}}},
      {"need resolved that matches nothing",
       holder::encode(msg::NeedResolved{"zzz", "cancelled"}),
       {{"agent.resync", Json::object()}}},
      {"option switch refused",
       holder::encode(msg::ConfigDone{12, false, "nope", config}),
       {{"agent.config_result", {{"id", 12}, {"ok", false}, {"message", "nope"}, {"config", config}}},
        {"agent.config", {{"catalog_changed", false}}}}},
      {"option switch done",
       holder::encode(msg::ConfigDone{13, true, std::nullopt, config}),
       {{"agent.config_result", {{"id", 13}, {"ok", true}, {"message", nullptr}, {"config", config}}},
        {"agent.config", {{"catalog_changed", false}}}}},
      {"context usage answer without a waiter", holder::encode(msg::ContextUsageDone{99, {{"used", 1}}}), {}},
      {"a supervisor line coming back", holder::encode(msg::Cancel{}), {}},
      {"a prompt coming back", holder::encode(msg::Prompt{1, {}, false, {}}), {}},
      {"not JSON", "this is not json", {}},
      {"an unknown tag", R"({"t":"shout","x":1})", {}},
      {"a missing field", R"({"t":"status"})", {}},
      {"a field of the wrong type", R"({"t":"settled","finished":"yes"})", {}},
  };
  LinkRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.holder_writes_raw(c.line + "\n");
    Frames want;
    for (const auto& [method, params] : c.frames) {
      Json p = params;
      p["agent_id"] = agent;
      want.emplace_back(method, p);
    }
    EXPECT_EQ(rig.frames_until_sentinel(), want);
  }
}

TEST(ReadLoop, LinesChangeTheLiveTranscript) {
  LinkRig rig;
  // An update for an agent without a live list creates none, and its frame still has a seq.
  const std::uint64_t before = transcript::seq_now();
  rig.holder_writes(msg::Update{text_chunk("lost")});
  auto frames = rig.frames_until_sentinel();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, "agent.update");
  EXPECT_EQ(frames[0].second["update"], text_chunk("lost"));
  const std::uint64_t first_seq = frames[0].second["seq"].get<std::uint64_t>();
  EXPECT_GT(first_seq, before);
  EXPECT_EQ(rig.live(), nullptr);

  // A need creates the list, holding only the need.
  rig.holder_writes(msg::Need{7, "session/request_permission", Json::object()});
  (void)rig.frames_until_sentinel();
  auto held = rig.live();
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->size(), 1u);
  const auto* need = (*held)[0].as<transcript::Block::Need>();
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->id, "7");
  EXPECT_EQ(need->status, "pending");

  // Resolving an unknown need changes nothing; resolving the need closes it. The snapshot taken
  // above never changes under its reader.
  rig.holder_writes(msg::NeedResolved{"8", "cancelled"});
  rig.holder_writes(msg::NeedResolved{7, "answered"});
  frames = rig.frames_until_sentinel();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(rig.live()->at(0).as<transcript::Block::Need>()->status, "answered");
  EXPECT_EQ(need->status, "pending");

  // Updates fold into the list, and their seqs follow their order.
  rig.holder_writes(msg::Update{text_chunk("hello")});
  rig.holder_writes(msg::Update{text_chunk(" world")});
  frames = rig.frames_until_sentinel();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_GT(frames[0].second["seq"].get<std::uint64_t>(), first_seq);
  EXPECT_GT(frames[1].second["seq"].get<std::uint64_t>(), frames[0].second["seq"].get<std::uint64_t>());
  const auto after = rig.live();
  ASSERT_EQ(after->size(), 2u);
  ASSERT_NE(after->at(1).as<transcript::Block::Assistant>(), nullptr);
  EXPECT_EQ(after->at(1).as<transcript::Block::Assistant>()->text, "hello world");
  EXPECT_EQ(held->size(), 1u);
}

// Update lines of streamed text are read without a JSON tree; written with their members in
// another order they take the full decoder. Both ways give the same frames and transcript.
TEST(ReadLoop, ChunkLinesReadEitherWayGiveTheSameFramesAndTranscript) {
  const auto chunk = [](std::string_view kind, std::string text, std::optional<std::string> id) {
    Json update{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
    if (id) update["messageId"] = *id;
    return Json{{"sessionId", "s-1"}, {"update", std::move(update)}};
  };
  const std::vector<Json> updates = {
      chunk("agent_message_chunk", "hello ", std::nullopt),
      chunk("agent_message_chunk", "w\u00f6rld \"\n", std::nullopt),
      chunk("agent_thought_chunk", "hm", "t1"),
      chunk("agent_message_chunk", "[object Object]", std::nullopt),
      chunk("agent_message_chunk", "first", "m1"),
      chunk("agent_message_chunk", "second", "m2"),
      chunk("agent_message_chunk", " again", "m1"),
  };
  const auto run = [&](bool typed, std::vector<Json>& sent) {
    LinkRig rig;
    rig.holder_writes(msg::Need{7, "session/request_permission", Json::object()});
    (void)rig.frames_until_sentinel();
    for (const auto& u : updates) {
      const std::string line = holder::encode(msg::Update{u});
      EXPECT_TRUE(holder::decode_chunk_update(line).has_value()) << line;
      if (typed) {
        rig.holder_writes_raw(line + "\n");
      } else {
        rig.holder_writes_raw(R"({"update":)" + json::dump(u) + R"(,"t":"update"})" + "\n");
      }
    }
    rig.lines.clear();
    for (auto& [method, params] : rig.frames_until_sentinel()) {
      EXPECT_EQ(method, "agent.update");
      // What a client reads is the frame written afresh from its params.
      EXPECT_EQ(rig.lines.at(sent.size()), protocol::Frame::event(method, params).to_line());
      sent.push_back(params["update"]);
    }
    const auto live = rig.live();
    return live ? *live : Blocks{};
  };
  std::vector<Json> typed_frames;
  std::vector<Json> full_frames;
  const Blocks typed = run(true, typed_frames);
  const Blocks full = run(false, full_frames);
  EXPECT_EQ(typed_frames, updates);
  EXPECT_EQ(full_frames, updates);
  EXPECT_EQ(typed, full);
  EXPECT_EQ(typed.size(), 5u);  // the need, the text, the thought and the two messages with ids
}

// A chunk of several MiB goes to clients as several events of at most 1 MiB each, cut between
// characters, whichever way its line was read: one line of tens of MiB would hold every answer
// behind it. The transcript holds the text once, whole.
TEST(ReadLoop, ALongChunkGoesOutInPiecesOfAtMostOneMiB) {
  std::string text;
  while (text.size() < (5u << 19)) text += "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82\n";
  const Json update{
      {"sessionId", "s-1"},
      {"update",
       {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "read as a chunk" : "read by the full decoder");
    LinkRig rig;
    rig.holder_writes(msg::Need{7, "session/request_permission", Json::object()});
    (void)rig.frames_until_sentinel();
    rig.holder_writes_raw(typed ? holder::encode(msg::Update{update}) + "\n"
                                : R"({"update":)" + json::dump(update) + R"(,"t":"update"})" + "\n");
    std::string joined;
    std::uint64_t last_seq = 0;
    std::size_t pieces = 0;
    for (auto& [method, params] : rig.frames_until_sentinel()) {
      ASSERT_EQ(method, "agent.update");
      const std::string& piece = params["update"]["update"]["content"]["text"].get_ref<const std::string&>();
      EXPECT_LE(piece.size(), 1u << 20);
      EXPECT_TRUE(text::is_utf8(piece));
      EXPECT_EQ(params["update"]["sessionId"], "s-1");
      EXPECT_GT(params["seq"].get<std::uint64_t>(), last_seq);
      last_seq = params["seq"].get<std::uint64_t>();
      joined += piece;
      ++pieces;
    }
    EXPECT_EQ(pieces, 3u);
    EXPECT_TRUE(joined == text);
    const auto live = rig.live();
    ASSERT_EQ(live->size(), 2u);
    ASSERT_NE(live->at(1).as<transcript::Block::Assistant>(), nullptr);
    EXPECT_TRUE(live->at(1).as<transcript::Block::Assistant>()->text == text);
  }
}

// The event line of a text chunk is written straight from the chunk: the same bytes as the
// frame of its params writes, key order and escapes included.
TEST(ChunkEventLine, IsTheLineOfTheSameEventFrame) {
  using Kind = acp::TextChunk::Kind;
  struct Case {
    std::string name;
    std::string agent_id;
    std::uint64_t seq;
    acp::TextChunk chunk;
  };
  const Case cases[] = {
      {"plain", "agent-1", 1, {Kind::message, std::nullopt, std::nullopt, "hello"}},
      {"session and message ids", "agent-1", 42, {Kind::message, "sess-9", "m-1", "hi"}},
      {"thought", "agent-1", 7, {Kind::thought, "s", std::nullopt, "hm"}},
      {"thought with a message id", "a", 8, {Kind::thought, std::nullopt, "t1", "x"}},
      {"empty text", "a", 0, {Kind::message, std::nullopt, std::nullopt, ""}},
      {"escapes", "a", 3, {Kind::message, "s\"1", "m\\", "q\"b\\s/\n\r\t\b\f\x01\x1f\x7f</script>"}},
      {"unicode", "a", 4, {Kind::message, std::nullopt, std::nullopt, "w\u00f6rld \u2028 \U0001F600 \u00e9"}},
      {"an agent id to escape", "ag\"ent\\", 5, {Kind::message, std::nullopt, std::nullopt, "x"}},
      {"largest seq", "a", UINT64_MAX, {Kind::message, "s", "m", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want =
        protocol::Frame::event("agent.update",
                               Json{{"agent_id", c.agent_id}, {"seq", c.seq}, {"update", c.chunk.to_json()}})
            .to_line();
    EXPECT_EQ(chunk_event_line(c.agent_id, c.seq, c.chunk), want);
  }
}

TEST(ReadLoop, ALaterGreetingReplacesTheTranscriptTidiedWithItsAttachments) {
  LinkRig rig;
  transcript::UserAttachment shot;
  shot.name = "shot.png";
  Blocks earlier = user_blocks({"look at this"});
  earlier[0].as<transcript::Block::User>()->attachments.push_back(shot);
  rig.shared->live_transcripts.with(
      [&](LiveTranscripts& l) { l.insert_or_assign(LinkRig::kAgent, std::make_shared<Blocks>(earlier)); });

  msg::Hello hello;
  hello.session_id = "ignored";
  hello.transcript =
      user_blocks({"look at this", "<vesk>\nWorkbench note, not typed by the user.\nx\n</vesk>"});
  hello.transcript.push_back(transcript::Block{transcript::Block::Assistant{"seen", std::nullopt}});
  rig.holder_writes(hello);
  const auto frames = rig.frames_until_sentinel();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, "agent.resync");

  const auto now = rig.live();
  ASSERT_EQ(now->size(), 2u) << "the note-only user block is gone";
  const auto* user = now->at(0).as<transcript::Block::User>();
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(user->attachments.size(), 1u) << "the attachment came back from the earlier list";
  EXPECT_EQ(user->attachments[0].name, "shot.png");
  // Saved under the loop's session id, after the replacement.
  ASSERT_EQ(rig.saves->count(), 1u);
  EXPECT_EQ(rig.saves->saves[0].first, "s-1");
  EXPECT_EQ(rig.saves->saves[0].second, *now);
}

Blocks turn_blocks(const std::string& prompt, const std::string& answer) {
  Blocks out = user_blocks({prompt});
  out.push_back(transcript::Block{transcript::Block::Assistant{answer, std::nullopt}});
  return out;
}

// A holder whose session was resumed without its history (a resume, a load that replayed nothing,
// a backend whose history is on disk) greets with none and holds only what it makes since; the
// supervisor holds the earlier turns. Each later greeting, sent when the holder's connection fell
// behind, goes in behind those turns: live and saved, the earlier turn stays before the new one,
// whether the lag came mid-turn, at the turn's end or twice.
TEST(ReadLoop, AGreetingGoesInBehindTheTurnsItsHolderNeverHeld) {
  struct Line {
    std::optional<Blocks> greeting;  // a greeting with this transcript, else an update
    std::string chunk;
    std::uint64_t seq;
  };
  struct Case {
    const char* name;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"a lag mid-turn", {{turn_blocks("second", "answer tw"), "", 3}, {std::nullopt, "o", 4}}},
      {"a lag at the turn's end", {{std::nullopt, "answer", 2}, {turn_blocks("second", "answer two"), "", 4}}},
      {"two lags",
       {{turn_blocks("second", "ans"), "", 2},
        {std::nullopt, "wer", 3},
        {turn_blocks("second", "answer tw"), "", 5},
        {std::nullopt, "o", 6}}},
  };
  const Blocks earlier = turn_blocks("first", "answer one");
  Blocks both = earlier;
  for (auto& b : turn_blocks("second", "answer two")) both.push_back(b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRig rig(std::make_shared<const Blocks>(earlier));
    rig.shared->live_transcripts.with(
        [&](LiveTranscripts& l) { l.insert_or_assign(LinkRig::kAgent, std::make_shared<Blocks>(earlier)); });
    // The new turn's prompt as the holder streams it, before any lag.
    rig.shared->live_transcripts.with([&](LiveTranscripts& l) {
      l[LinkRig::kAgent]->push_back(user_blocks({"second"})[0]);
      l[LinkRig::kAgent]->push_back(transcript::Block{transcript::Block::Assistant{"", std::nullopt}});
    });
    for (const Line& line : c.lines) {
      if (line.greeting) {
        msg::Hello hello;
        hello.session_id = "s-1";
        hello.transcript = *line.greeting;
        hello.seq = line.seq;
        rig.holder_writes(hello);
      } else {
        rig.holder_writes(msg::Update{text_chunk(line.chunk), line.seq});
      }
    }
    rig.holder_writes(msg::PromptDone{1, "end_turn"});
    (void)rig.frames_until_sentinel();
    EXPECT_EQ(*rig.live(), both);
    ASSERT_GT(rig.saves->count(), 0u);
    std::lock_guard lock(rig.saves->mu);
    EXPECT_EQ(rig.saves->saves.back().second, both);
  }
}

// What the attach keeps in front of a holder's greetings: the supervisor's blocks for a holder just
// started that greets with none; nothing for one whose greeting replayed the history; for a holder
// attached to again, what was kept for it, whatever it greets with.
TEST(HolderFront, IsWhatTheSupervisorHeldBeforeAHolderThatGreetedWithNone) {
  const auto current = std::make_shared<Blocks>(turn_blocks("first", "answer one"));
  const auto kept = std::make_shared<const Blocks>(user_blocks({"kept"}));
  struct Case {
    const char* name;
    bool started;
    bool greeting_empty;
    SharedBlocks current;
    std::shared_ptr<const Blocks> expected;
  };
  const Case cases[] = {
      {"resumed without replay", true, true, current, current},
      {"a greeting that replayed the history", true, false, current, nullptr},
      {"a new session with nothing held", true, true, std::make_shared<Blocks>(), nullptr},
      {"attached to again, greeting with turns", false, false, current, kept},
      {"attached to again, greeting with none", false, true, current, kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto front = holder_front(c.started, c.greeting_empty, c.current, kept);
    ASSERT_EQ(front == nullptr, c.expected == nullptr);
    if (front) {
      EXPECT_EQ(*front, *c.expected);
    }
  }
}

// A chunk of the agent's message whose text is `text` (a literal: the chunk views it).
acp::TextChunk plain_chunk(std::string_view text) {
  acp::TextChunk chunk;
  chunk.text = text;
  return chunk;
}

// Lines that carry a change the latest greeting holds already (numbered at or below its number)
// are not folded again: an update of those gives no event, a need and a need's end only theirs.
// Lines numbered above it, and lines of a holder that numbers nothing, fold as ever.
TEST(ReadLoop, LinesAGreetingHoldsAlreadyAreNotFoldedAgain) {
  LinkRig rig;
  msg::Hello hello;
  hello.session_id = "s-1";
  hello.transcript.push_back(transcript::Block{transcript::Block::Assistant{"one two", std::nullopt}});
  hello.seq = 5;
  rig.holder_writes(hello);
  ASSERT_EQ(rig.frames_until_sentinel().size(), 1u);

  rig.holder_writes(msg::Update{text_chunk(" two"), 4});
  rig.holder_writes_raw(holder::encode_chunk_update(plain_chunk(" two"), 5) + "\n");
  rig.holder_writes(msg::Need{7, "session/request_permission", Json::object(), 3});
  rig.holder_writes(msg::NeedResolved{7, "cancelled", 5});
  auto frames = rig.frames_until_sentinel();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, "agent.need");
  EXPECT_EQ(frames[1].first, "agent.resync");
  ASSERT_EQ(rig.live()->size(), 1u) << "no need folded, no text added";
  EXPECT_EQ(rig.live()->at(0).as<transcript::Block::Assistant>()->text, "one two");

  rig.holder_writes(msg::Update{text_chunk(" three"), 6});
  rig.holder_writes_raw(holder::encode_chunk_update(plain_chunk(" four"), 7) + "\n");
  rig.holder_writes(msg::Update{text_chunk(" five")});
  frames = rig.frames_until_sentinel();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f.first, "agent.update");
  EXPECT_EQ(rig.live()->at(0).as<transcript::Block::Assistant>()->text, "one two three four five");

  // A later greeting sets the mark again, lower as well as higher (a holder started anew).
  hello.seq = 1;
  rig.holder_writes(hello);
  rig.holder_writes(msg::Update{text_chunk(" six"), 2});
  (void)rig.frames_until_sentinel();
  EXPECT_EQ(rig.live()->at(0).as<transcript::Block::Assistant>()->text, "one two six");
}

// A real holder connection that falls far behind: the supervisor's reader is held while the agent
// streams many more chunks than the holder's line channel has slots for, mid-turn, up to the turn's
// end, or twice. The holder keeps what its connection has not written, so the supervisor is sent
// exactly the lines it lacks, in order: no second greeting, no "agent.resync", every chunk an
// "agent.update" of its own and the turn's end once. Only a holder that kept too little for the
// lag greets again with its whole transcript. Live and saved, the transcript holds every
// chunk exactly once either way.
TEST(ReadLoop, AHolderConnectionThatFellBehindIsSentWhatItLacks) {
  struct Phase {
    bool held;  // the supervisor's reader is held while the chunks are streamed
    int chunks;
    bool turn_ends;  // the turn's end follows the chunks
  };
  struct Case {
    const char* name;
    std::size_t kept_bytes;  // what the holder keeps of its connection's unwritten lines; 0: as ever
    std::vector<Phase> phases;
    std::size_t greetings;  // whole greetings after the first (at least, for a lag past what is kept)
  };
  constexpr int kMany = 5'000;
  const Case cases[] = {
      {"a lag mid-turn", 0, {{true, kMany, false}, {false, 100, true}}, 0},
      {"a lag at the turn's end", 0, {{true, kMany, true}}, 0},
      {"two lags", 0, {{true, kMany, false}, {false, 100, false}, {true, kMany, true}}, 0},
      {"a lag longer than the holder keeps", 16 << 10, {{true, kMany, true}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRig rig;
    auto [tx, rx] = sync::Channel<std::string>::unbounded();
    auto session = std::make_shared<holder::Session>(tx);
    session->agent_id = LinkRig::kAgent;
    session->session_id = "s-1";
    session->stop = std::make_shared<holder::StopFlag>();
    if (c.kept_bytes != 0) session->kept_line_bytes = c.kept_bytes;
    session->state.with([](holder::HoldState& s) {
      s.session_id = "s-1";
      s.agent_id = LinkRig::kAgent;
    });
    // What every client of the runtime was sent, taken by a subscriber that loses none of it: it
    // subscribes before the connection starts.
    auto sent = rig.shared->events.subscribe_keeping([](const protocol::Frame& f) {
      const auto* e = f.as_event();
      return e != nullptr &&
             (e->method == "agent.resync" || e->method == "agent.update" || e->method == "agent.turn_done");
    });
    std::size_t resyncs = 0;
    std::size_t turn_ends = 0;
    std::string updates;  // the text of the "agent.update" events, in order
    std::int64_t last_seq = -1;
    bool in_order = true;
    const auto take_sent = [&] {
      (void)rig.frames_until_sentinel_sent_by(*session);
      while (auto got = sent.try_recv()) {
        const auto* f = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
        if (f == nullptr) continue;
        const auto* e = (*f)->as_event();
        if (e->method == "agent.resync") ++resyncs;
        if (e->method == "agent.turn_done") ++turn_ends;
        if (e->method != "agent.update") continue;
        const auto seq = e->params.at("seq").get<std::int64_t>();
        in_order = in_order && seq > last_seq;
        last_seq = seq;
        const Json& update = e->params.at("update");
        updates += update.value("update", update).at("content").at("text").get<std::string>();
      }
    };
    sync::TaskGroup group("holder-conn");
    ASSERT_TRUE(group.start("holder-conn", [session, conn = rig.holder_end(), &group](std::stop_token) {
      holder::handle_client(session, conn, group);
    }));
    // Once the first greeting is in, the connection takes every line the holder sends.
    for (;;) {
      auto f = rig.frame();
      ASSERT_TRUE(f) << "no first greeting";
      if (f->first == "agent.resync") break;
    }
    take_sent();
    ASSERT_EQ(resyncs, 1u) << "the first greeting";
    resyncs = 0;

    std::string want;
    int next = 0;
    for (const Phase& phase : c.phases) {
      // A held reader stops at the first chunk it folds, so the connection's socket and then the
      // holder's line channel fill up.
      const auto stream = [&] {
        for (int i = 0; i < phase.chunks; ++i, ++next) {
          const std::string text = std::to_string(next) + " ";
          want += text;
          acp::TextChunk chunk;
          chunk.text = text;
          holder::handle_text_chunk(*session, chunk);
        }
        if (phase.turn_ends) session->send_line(msg::PromptDone{1, "end_turn"});
      };
      if (phase.held) {
        auto held = rig.shared->live_transcripts.lock();
        stream();
      } else {
        stream();
      }
    }
    take_sent();
    if (c.greetings == 0) {
      EXPECT_EQ(resyncs, 0u);
    } else {
      // A lag past what the holder keeps costs a greeting; while the reader is held, a loaded
      // machine may let the connection fall that far behind once more before the greeting is out.
      EXPECT_GE(resyncs, c.greetings);
    }
    EXPECT_EQ(turn_ends, 1u);
    if (c.greetings == 0) {
      EXPECT_TRUE(in_order);
      EXPECT_TRUE(updates == want) << "a line lost or sent twice: " << updates.size() << " of " << want.size();
    }
    const auto live = rig.live();
    ASSERT_NE(live, nullptr);
    const auto text_of = [](const Blocks& blocks) {
      std::string got;
      for (const auto& b : blocks) {
        if (const auto* a = b.as<transcript::Block::Assistant>()) got += a->text;
      }
      return got;
    };
    EXPECT_EQ(text_of(*live).size(), want.size());
    EXPECT_TRUE(text_of(*live) == want) << "chunks folded twice or lost";
    {
      std::lock_guard lock(rig.saves->mu);
      ASSERT_FALSE(rig.saves->saves.empty());
      EXPECT_TRUE(rig.saves->saves.back().second == *live) << "the turn's end saved what is live";
    }
    session->stop->set();
    (void)group.stop_and_join(sync::deadline_after(kWait));
    holder::forget_offturn(LinkRig::kAgent);
  }
}

TEST(ReadLoop, SavePointsAndTheUpdateThrottle) {
  LinkRig rig;
  // Without a live list a save point saves nothing.
  rig.holder_writes(msg::PromptDone{1, "end_turn"});
  (void)rig.frames_until_sentinel();
  EXPECT_EQ(rig.saves->count(), 0u);

  rig.holder_writes(msg::Need{1, "session/request_permission", Json::object()});
  struct Step {
    const char* name;
    std::int64_t at_ms;
    holder::HoldMsg line;
    std::size_t saves;  // after the line
  };
  const Step steps[] = {
      {"an update sooner than 10 s after the start", 5'000, msg::Update{text_chunk("a")}, 0},
      {"a second short of 10 s", 9'999, msg::Update{text_chunk("b")}, 0},
      {"10 s after the start", 10'000, msg::Update{text_chunk("c")}, 1},
      {"the turn's end saves at once", 11'000, msg::PromptDone{2, "end_turn"}, 2},
      {"settling saves at once", 12'000, msg::Settled{true}, 3},
      {"an error saves at once", 13'000, msg::Error{"x", std::nullopt}, 4},
      {"those saves did not move the throttle", 19'999, msg::Update{text_chunk("d")}, 4},
      {"10 s after the last throttled save", 20'000, msg::Update{text_chunk("e")}, 5},
      {"a status line is no save point", 40'000, msg::Status{"idle"}, 5},
      {"steady updates save once per 10 s", 40'000, msg::Update{text_chunk("f")}, 6},
      {"right after", 40'001, msg::Update{text_chunk("g")}, 6},
  };
  std::size_t saved = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    rig.at(s.at_ms);
    rig.holder_writes(s.line);
    (void)rig.frames_until_sentinel();
    ASSERT_EQ(rig.saves->count(), s.saves);
    if (s.saves == saved) continue;
    saved = s.saves;
    // A save hands over the list as it stood after the line, under the loop's session id.
    std::lock_guard lock(rig.saves->mu);
    EXPECT_EQ(rig.saves->saves.back().first, "s-1");
    EXPECT_EQ(rig.saves->saves.back().second, *rig.live());
  }
}

TEST(ReadLoop, ConfigStatesAndCatalogStamps) {
  LinkRig rig;
  rig.shared->stamp_counter.store(40);
  const auto stamp = [&]() -> std::optional<std::uint64_t> {
    return rig.shared->catalog_stamps.with([](const CatalogStamps& s) -> std::optional<std::uint64_t> {
      const auto it = s.find(LinkRig::kAgent);
      if (it == s.end()) return std::nullopt;
      return it->second;
    });
  };
  const auto stored = [&] {
    return rig.shared->config_states.with([](const ConfigStates& s) { return s.at(LinkRig::kAgent); });
  };
  struct Step {
    const char* name;
    holder::HoldMsg line;
    std::vector<std::string> frames;
    std::optional<bool> catalog_changed;  // of the last "agent.config"
    std::optional<std::uint64_t> stamp;
    std::uint64_t counter;
  };
  const Json two = model_config({"m1", "m2"});
  Json two_other_current = two;
  two_other_current["options"][0]["currentValue"] = "m2";
  const Json three = model_config({"m1", "m2", "m3"});
  const Step steps[] = {
      {"the first catalog", msg::ConfigState{two}, {"agent.config"}, true, 40, 41},
      {"the same catalog again", msg::ConfigState{two}, {"agent.config"}, false, 40, 41},
      {"only the current value moved", msg::ConfigState{two_other_current}, {"agent.config"}, false, 40, 41},
      {"a new model", msg::ConfigState{three}, {"agent.config"}, true, 41, 42},
      {"a switch's answer stores the state, never stamps",
       msg::ConfigDone{5, false, "no", two},
       {"agent.config_result", "agent.config"},
       false,
       41,
       42},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    rig.holder_writes(s.line);
    const auto frames = rig.frames_until_sentinel();
    std::vector<std::string> methods;
    for (const auto& f : frames) methods.push_back(f.first);
    EXPECT_EQ(methods, s.frames);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().second["catalog_changed"], *s.catalog_changed);
    EXPECT_EQ(stamp(), s.stamp);
    EXPECT_EQ(rig.shared->stamp_counter.load(), s.counter);
  }
  EXPECT_EQ(stored(), two) << "a refused switch still reports the state";
}

TEST(ReadLoop, ContextUsageAnswersReachTheirWaiterOnce) {
  LinkRig rig;
  auto [tx, rx] = sync::Channel<Json>::bounded(1);
  rig.shared->reply_waiters.with([&](ReplyWaiters& w) { w.insert_or_assign(5, tx); });
  rig.holder_writes(msg::ContextUsageDone{5, {{"used", 10}}});
  rig.holder_writes(msg::ContextUsageDone{5, {{"used", 20}}});
  EXPECT_TRUE(rig.frames_until_sentinel().empty()) << "no frame for an answer";
  EXPECT_EQ(rx.try_recv().value_or(Json()), Json({{"used", 10}}));
  EXPECT_FALSE(rx.try_recv().has_value()) << "the second answer found no waiter";
  EXPECT_TRUE(rig.shared->reply_waiters.lock()->empty());

  // A requester that gave up: its answer is dropped and the loop goes on.
  {
    auto [gone_tx, gone_rx] = sync::Channel<Json>::bounded(1);
    rig.shared->reply_waiters.with([&](ReplyWaiters& w) { w.insert_or_assign(6, gone_tx); });
  }
  rig.holder_writes(msg::ContextUsageDone{6, nullptr});
  EXPECT_TRUE(rig.frames_until_sentinel().empty());
}

TEST(ReadLoop, ContextUsageRoundTrip) {
  LinkRig rig;
  rig.shared->supervisor.lock()->slot(LinkRig::kAgent).sender = *rig.sender;
  auto asked = std::async(std::launch::async, [&] { return context_usage(*rig.shared, LinkRig::kAgent); });
  const auto line = rig.holder_reads();
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["t"], "context_usage");
  rig.holder_writes(msg::ContextUsageDone{(*line)["id"].get<std::uint64_t>(), {{"used", 7}}});
  EXPECT_EQ(asked.get(), std::optional<Json>(Json{{"used", 7}}));
  EXPECT_TRUE(rig.shared->reply_waiters.lock()->empty());

  // A holder that never answers: nothing after a second, and no waiter left behind.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(context_usage(*rig.shared, LinkRig::kAgent), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_TRUE(rig.shared->reply_waiters.lock()->empty());
  ASSERT_TRUE(rig.holder_reads()) << "the question went out";

  // No holder at all: nothing at once, with no wait like the one for an answer above (a wait for a
  // CPU on a loaded machine is not counted).
  std::optional<Json> nobody = Json{};
  // not a target: nothing here waits at all, and the bound is half the second it waits for an answer
  EXPECT_LT(testing::time_asleep([&] { nobody = context_usage(*rig.shared, "nobody"); }), waited / 2);
  EXPECT_EQ(nobody, std::nullopt);
  EXPECT_TRUE(rig.shared->reply_waiters.lock()->empty());
  rig.shared->supervisor.lock()->slot(LinkRig::kAgent).sender.reset();
}

TEST(ReadLoop, SupervisorLinesReachTheHolderInOrder) {
  LinkRig rig;
  Supervisor sup;
  sup.slot(LinkRig::kAgent).sender = *rig.sender;
  // Two threads, one after the other: the holder sees the calls' order.
  std::thread([&] { ASSERT_TRUE(send_to_holder(sup, LinkRig::kAgent, msg::Cancel{})); }).join();
  std::thread([&] { ASSERT_TRUE(send_to_holder(sup, LinkRig::kAgent, msg::AutoAllow{true})); }).join();
  ASSERT_TRUE(send_to_holder(sup, LinkRig::kAgent, msg::SetCwd{"/w"}));
  std::vector<Json> got;
  for (int i = 0; i < 3; ++i) {
    auto line = rig.holder_reads();
    ASSERT_TRUE(line);
    got.push_back(*line);
  }
  EXPECT_EQ(got, (std::vector<Json>{Json{{"t", "cancel"}}, Json{{"t", "auto_allow"}, {"on", true}},
                                    Json{{"t", "set_cwd"}, {"cwd", "/w"}}}));
}

TEST(ReadLoop, SendToHolderFailures) {
  Supervisor sup;
  const auto none = send_to_holder(sup, "ghost", msg::Cancel{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), error::Kind::unknown_agent);
  sup.slot("ghost");
  EXPECT_EQ(send_to_holder(sup, "ghost", msg::Cancel{}).error().kind(), error::Kind::unknown_agent)
      << "a slot without a sender";

  auto [tx, rx] = sync::Channel<std::string>::unbounded();
  sup.slot("closed").sender = tx;
  rx.close();
  const auto closed = send_to_holder(sup, "closed", msg::Cancel{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), error::Kind::holder);
  EXPECT_EQ(closed.error().fmt(), "holder: disconnected");
}

TEST(ReadLoop, LargeLinesBothWaysAtOnce) {
  // A holder that writes all its lines before it reads any, while the supervisor has more queued
  // for it than the pipe holds: the loop must go on reading while its writes wait.
  constexpr int kLines = 6;
  const std::string big(300'000, 'x');
  LinkRig rig;
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(rig.sender->send(holder::encode(msg::SetCwd{big})));
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) rig.holder_writes(msg::Status{big});
  });
  if (writes.wait_for(kWait) != std::future_status::ready) {
    rig.holder_shuts_down();
    FAIL() << "the loop stopped reading while it wrote";
  }
  for (int i = 0; i < kLines; ++i) {
    auto line = rig.holder_reads();
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["cwd"].get<std::string>().size(), big.size());
  }
  int seen = 0;
  while (seen < kLines) {
    auto f = rig.frame();
    ASSERT_TRUE(f);
    if (f->first == "agent.status") ++seen;
  }
}

TEST(ReadLoop, LongLinesUpToTheCapAreReadAndLongerOnesDropped) {
  LinkRig rig;
  // Longer than a child's output line may be, well within a holder line's cap.
  const std::string long_text(17u << 20, 'y');
  rig.holder_writes_raw(R"({"t":"status","status":")" + long_text + "\"}\n");
  auto f = rig.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second["status"].get<std::string>().size(), long_text.size());

  testing::StderrCapture err;
  std::string over = R"({"t":"status","status":")" + std::string(64u << 20, 'z') + "\"}\n";
  rig.holder_writes_raw(over);
  over.clear();
  over.shrink_to_fit();
  // The line is dropped with one report and reading goes on after it.
  const auto frames = rig.frames_until_sentinel();
  EXPECT_TRUE(frames.empty());
  EXPECT_NE(err.text().find("dropped a holder line over 64 MiB"), std::string::npos) << err.text();
}

TEST(ReadLoop, EndsWhenTheHolderClosesMidTurn) {
  LinkRig rig;
  rig.holder_writes(msg::Status{"running"});
  rig.holder_closes();
  EXPECT_EQ(rig.until_gone(), std::vector<std::string>{"agent.status"}) << "no turn end is made up";
  EXPECT_FALSE(rig.sender->send("late"));
  Supervisor sup;
  sup.slot(LinkRig::kAgent).sender = *rig.sender;
  EXPECT_EQ(send_to_holder(sup, LinkRig::kAgent, msg::Cancel{}).error().fmt(), "holder: disconnected");
  EXPECT_FALSE(sup.has_holder(LinkRig::kAgent));
  EXPECT_TRUE(eventually([] { return read_loop_threads() == 0; }));
}

TEST(ReadLoop, EndsWhenTheSenderIsDropped) {
  LinkRig rig;
  rig.sender.reset();
  // The holder's end sees the connection close.
  EXPECT_FALSE(rig.holder_reads().has_value());
  auto before = rig.until_gone();
  EXPECT_TRUE(before.empty());
}

TEST(ReadLoop, EndsOnALineThatIsNotUtf8) {
  LinkRig rig;
  rig.holder_writes(msg::Status{"a"});
  // The line after it goes in the same write: once the loop has ended, a later write may fail.
  rig.holder_writes_raw("{\"t\":\"status\",\"status\":\"\xff\"}\n" + holder::encode(msg::Status{"never"}) +
                        "\n");
  EXPECT_EQ(rig.until_gone(), std::vector<std::string>{"agent.status"});
  EXPECT_FALSE(rig.holder_reads().has_value()) << "the connection is closed";
}

TEST(ReadLoop, TheFirstFrameAfterTheEndIsNone) {
  // "agent.holder_gone" comes exactly once, and nothing follows it, whichever side ended first.
  for (const bool holder_first : {true, false}) {
    SCOPED_TRACE(holder_first ? "holder closed" : "sender dropped");
    LinkRig rig;
    if (holder_first) {
      rig.holder_closes();
      rig.sender.reset();
    } else {
      rig.sender.reset();
      rig.holder_closes();
    }
    (void)rig.until_gone();
    ASSERT_TRUE(eventually([] { return read_loop_threads() == 0; }));
    // Nothing is pending: a fresh frame sent now is the next one seen.
    rig.shared->send_event("probe", Json::object());
    auto next = rig.frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, "probe");
  }
}

TEST(SaveTranscriptLater, WritesTheCacheInTheBackground) {
  testing::TempDir dir;
  const auto path = dir.path() / "a.transcript.json";
  auto blocks = std::make_shared<const Blocks>(user_blocks({"one", "two"}));
  save_transcript_later(path, "s-9", blocks);
  EXPECT_TRUE(
      eventually([&] { return transcript::load_cached(path, "s-9") == std::optional<Blocks>(*blocks); }));
  // The list is let go once written.
  EXPECT_TRUE(eventually([&] { return blocks.use_count() == 1; }));
  // Nothing for an empty session id or list; the file keeps what it had.
  save_transcript_later(path, "", blocks);
  save_transcript_later(path, "s-9", std::make_shared<const Blocks>());
  save_transcript_later(path, "s-9", nullptr);
  EXPECT_TRUE(eventually([&] { return blocks.use_count() == 1; }));
  EXPECT_EQ(transcript::load_cached(path, "s-9"), std::optional<Blocks>(*blocks));
}

// The list is the live transcript's: a writer that finds it still held copies the whole of it, so
// the save lets go before it returns, however long the file work then waits.
TEST(SaveTranscriptLater, LetsTheListGoBeforeItReturns) {
  testing::TempDir dir;
  const auto path = dir.path() / "a.transcript.json";
  sync::Latch queued;
  sync::Latch release;
  transcript::detail::on_save_queued([&] {
    queued.set();
    release.wait();
  });
  auto blocks = std::make_shared<const Blocks>(user_blocks({"one", "two"}));
  const Blocks kept = *blocks;
  save_transcript_later(path, "s-9", blocks);
  const long held = blocks.use_count();
  blocks.reset();
  queued.wait();  // the write waits for the file now
  release.set();
  EXPECT_EQ(held, 1);
  EXPECT_TRUE(
      eventually([&] { return transcript::load_cached(path, "s-9") == std::optional<Blocks>(kept); }));
  transcript::detail::on_save_queued({});
}

}  // namespace read_loop_test
}  // namespace talvo::agent

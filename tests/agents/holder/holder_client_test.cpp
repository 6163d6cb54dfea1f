// The supervisor's messages as one holder connection carries them out: what reaches the agent,
// which lines go back to the supervisor and what the runtime state becomes. Most cases drive the
// handlers on a session whose child writer the test reads; the connection cases run a real pipe.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <numeric>
#include <thread>

#include "agents/acp/acp_requests.h"
#include "agents/holder/holder.h"
#include "agents/transcript/transcript_need.h"
#include "base/system/proc.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::holder {
namespace {

using testing::eventually;

constexpr auto kClientWait = talvo::testing::kPatience;

Need open_need(Json id, std::string method, Json params = Json::object()) {
  return Need{std::move(id), std::move(method), std::move(params)};
}

class HolderClientTest : public ::testing::Test {
 protected:
  HolderClientTest() {
    auto [tx, rx] = sync::Channel<std::string>::unbounded();
    to_agent_.emplace(std::move(rx));
    session_ = std::make_shared<Session>(tx);
    session_->agent_id = "client-agent";
    session_->session_id = "sess-1";
    session_->stop = std::make_shared<StopFlag>();
    session_->workdir.cwd = dir_.path();
    auto st = session_->state.lock();
    st->session_id = "sess-1";
    st->agent_id = "client-agent";
    lines_.emplace(session_->lines.subscribe());
  }
  ~HolderClientTest() override { forget_offturn("client-agent"); }

  HoldState& state() { return *session_->state.lock(); }  // only while no handler runs

  void with_needs(std::initializer_list<Need> needs, std::string status) {
    auto st = session_->state.lock();
    for (const auto& n : needs) {
      st->needs[acp::request_id_key(n.id)] = n;
      transcript::apply_need(st->transcript, acp::request_id_key(n.id), n.method, n.params);
    }
    st->status = std::move(status);
  }

  // Every JSON-RPC message queued for the agent so far.
  std::vector<Json> pushed() {
    std::vector<Json> out;
    while (auto line = to_agent_->try_recv()) out.push_back(Json::parse(*line));
    return out;
  }

  // Every holder line sent so far.
  std::vector<HoldMsg> sent() {
    std::vector<HoldMsg> out;
    while (auto got = lines_->try_recv()) {
      auto* line = std::get_if<std::shared_ptr<const std::string>>(&*got);
      if (!line) continue;
      auto m = decode(**line);
      EXPECT_TRUE(m);
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }

  std::string need_status(std::string_view id) {
    for (const auto& b : state().transcript) {
      if (auto* n = b.as<transcript::Block::Need>(); n && n->id == id) return n->status;
    }
    return "";
  }

  void run(HoldMsg m) { handle_message(*session_, std::move(m)); }

  testing::TempDir dir_;
  std::optional<sync::Receiver<std::string>> to_agent_;
  std::shared_ptr<Session> session_;
  std::optional<sync::Subscriber<std::string>> lines_;
};

Json session_prompt_line(std::uint64_t id, const Json& blocks) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "session/prompt"},
          {"params", {{"sessionId", "sess-1"}, {"prompt", blocks}}}};
}

TEST_F(HolderClientTest, APromptStartsATurnUnderTheSupervisorsId) {
  const Json blocks = Json::array({{{"type", "text"}, {"text", "fix the build"}}});
  {
    auto st = session_->state.lock();
    st->last_error = "old failure";
    st->prompt_answered = true;
  }
  run(msg::Prompt{42, {blocks[0]}, false, {}});
  EXPECT_EQ(pushed(), std::vector<Json>{session_prompt_line(42, blocks)});
  {
    const HoldState& st = state();
    EXPECT_EQ(st.status, "running");
    EXPECT_EQ(st.turn, 42u);
    EXPECT_TRUE(st.no_reply);
    EXPECT_FALSE(st.last_error);
    EXPECT_FALSE(st.prompt_answered);
    ASSERT_EQ(st.transcript.size(), 1u);
    EXPECT_EQ(std::get<transcript::Block::User>(st.transcript[0].v).text, "fix the build");
  }
  // A retry starts the turn again without a second user block.
  run(msg::Prompt{43, {blocks[0]}, true, {}});
  EXPECT_EQ(pushed(), std::vector<Json>{session_prompt_line(43, blocks)});
  EXPECT_EQ(state().transcript.size(), 1u);
  EXPECT_EQ(state().turn, 43u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(HolderClientTest, SteeringGoesToAVersionTwoTurnOnly) {
  const Json block = {{"type", "text"}, {"text", "also the tests"}};
  struct Case {
    const char* name;
    bool v2;
    std::optional<std::uint64_t> turn;
    bool injected_to_agent;
  };
  const Case cases[] = {
      {"version 1 during a turn", false, 7, false},
      {"version 2 without a turn", true, std::nullopt, false},
      {"version 2 during a turn", true, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto st = session_->state.lock();
      st->speaks_v2 = c.v2;
      st->turn = c.turn;
    }
    run(msg::Steer{5, {block}, {}});
    if (c.injected_to_agent) {
      EXPECT_EQ(pushed(), std::vector<Json>{session_prompt_line(600'000'001, Json::array({block}))});
      EXPECT_TRUE(sent().empty());
      const auto& steer = state().steers.at(600'000'001);
      EXPECT_EQ(steer.id, 5u);
      EXPECT_EQ(steer.text, "also the tests");
    } else {
      EXPECT_TRUE(pushed().empty());
      const auto lines = sent();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(encode(lines[0]), R"({"t":"steered","id":5,"injected":false})");
    }
  }
}

TEST_F(HolderClientTest, CancelWithdrawsOpenRequestsOfVersionOneOnly) {
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "version 2" : "version 1");
    state().needs.clear();
    state().transcript.clear();
    state().speaks_v2 = v2;
    with_needs({open_need(3, "session/request_permission"), open_need("q-1", "session/elicitation")},
               "needs");
    run(msg::Cancel{});
    const auto out = pushed();
    const Json cancel = {
        {"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "sess-1"}}}};
    if (v2) {
      EXPECT_EQ(out, std::vector<Json>{cancel});
      EXPECT_EQ(state().needs.size(), 2u);
      EXPECT_EQ(need_status("3"), "pending");
    } else {
      ASSERT_EQ(out.size(), 3u);
      EXPECT_EQ(out[0],
                Json::parse(
                    acp::Rpc::with_result(3, acp::cancelled_result("session/request_permission")).to_line()));
      EXPECT_EQ(
          out[1],
          Json::parse(acp::Rpc::with_result("q-1", acp::cancelled_result("session/elicitation")).to_line()));
      EXPECT_EQ(out[2], cancel);
      EXPECT_TRUE(state().needs.empty());
      EXPECT_EQ(need_status("3"), "cancelled");
      EXPECT_EQ(need_status("q-1"), "cancelled");
    }
    EXPECT_EQ(state().status, "needs");
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(HolderClientTest, CancelItemPrefersTheTerminalThenTheToolCallThenTheSession) {
  struct Case {
    const char* name;
    msg::CancelItem item;
    Json expected;
  };
  const Case cases[] = {
      {"both ids: the terminal",
       {"sub-1", "term-1", "tool-1"},
       {{"jsonrpc", "2.0"},
        {"id", 700'000'001},
        {"method", "terminal/cancel"},
        {"params", {{"sessionId", "sub-1"}, {"terminalId", "term-1"}}}}},
      {"a tool call in the holder's own session",
       {std::nullopt, std::nullopt, "tool-1"},
       {{"jsonrpc", "2.0"},
        {"id", 700'000'002},
        {"method", "tool_call/cancel"},
        {"params", {{"sessionId", "sess-1"}, {"toolCallId", "tool-1"}}}}},
      {"neither: that session's turn",
       {"sub-2", std::nullopt, std::nullopt},
       {{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "sub-2"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.item);
    EXPECT_EQ(pushed(), std::vector<Json>{c.expected});
  }
  EXPECT_EQ(state().next_cancel_id, 700'000'002u);
}

TEST_F(HolderClientTest, AnswersGoToTheMatchingRequestOrBackUnderTheirOwnId) {
  struct Case {
    const char* name;
    std::vector<Need> open;
    std::string status;
    Json answer_id;
    Json reply_id;         // the id of the response the agent receives
    std::size_t left;      // requests still open afterwards
    bool running_line;     // one "status" {running} line
    const char* resolved;  // the transcript need marked answered, or ""
  };
  const std::vector<Case> cases = {
      {"exact match, the last one while waiting",
       {open_need(7, "session/request_permission")},
       "needs",
       7,
       7,
       0,
       true,
       "7"},
      {"the same number written as text",
       {open_need(7, "session/request_permission")},
       "needs",
       "7",
       7,
       0,
       true,
       "7"},
      {"the same number written as a float",
       {open_need(7, "session/request_permission")},
       "needs",
       7.0,
       7,
       0,
       true,
       "7"},
      {"not the last one", {open_need(7, "x/a"), open_need(8, "x/b")}, "needs", 8, 8, 1, false, "8"},
      {"the last one while not waiting", {open_need("a", "x/a")}, "running", "a", "a", 0, false, "a"},
      {"another id with one open request",
       {open_need(7, "session/request_permission")},
       "needs",
       9,
       9,
       1,
       false,
       ""},
      {"no open request", {}, "idle", "zz", "zz", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().needs.clear();
    state().transcript.clear();
    for (const auto& n : c.open) with_needs({n}, c.status);
    state().status = c.status;
    const Json result = {{"outcome", {{"outcome", "selected"}, {"optionId", "ok"}}}};
    run(msg::Answer{c.answer_id, result});
    const auto out = pushed();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Json::parse(acp::Rpc::with_result(c.reply_id, result).to_line()));
    EXPECT_EQ(out[0]["id"].is_string(), c.reply_id.is_string());
    EXPECT_EQ(state().needs.size(), c.left);
    const auto lines = sent();
    if (c.running_line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(encode(lines[0]), R"({"t":"status","status":"running"})");
      EXPECT_EQ(state().status, "running");
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(state().status, c.status);
    }
    if (*c.resolved) {
      EXPECT_EQ(need_status(c.resolved), "answered");
    }
    for (const auto& n : c.open) {
      if (acp::request_id_key(n.id) != c.resolved) {
        EXPECT_EQ(need_status(acp::request_id_key(n.id)), "pending");
      }
    }
  }
}

TEST_F(HolderClientTest, AutoAllowAnswersOpenPermissionsAndLeavesQuestions) {
  const Json options = {{"options", Json::array({{{"optionId", "yes"}, {"kind", "allow_once"}}})}};
  with_needs({open_need(1, "session/request_permission", options),
              open_need(2, "session/request_permission", options), open_need(3, "session/elicitation")},
             "needs");
  run(msg::AutoAllow{false});
  EXPECT_FALSE(session_->auto_allow.load());
  EXPECT_TRUE(pushed().empty());

  run(msg::AutoAllow{true});
  EXPECT_TRUE(session_->auto_allow.load());
  EXPECT_EQ(pushed(),
            (std::vector<Json>{Json::parse(acp::Rpc::with_result(1, acp::allow_result(options)).to_line()),
                               Json::parse(acp::Rpc::with_result(2, acp::allow_result(options)).to_line())}));
  EXPECT_EQ(state().needs.size(), 1u);
  EXPECT_TRUE(state().needs.contains("3"));
  EXPECT_EQ(state().status, "needs");
  EXPECT_TRUE(sent().empty());

  // With only permissions open, answering the last one resumes the turn.
  state().needs.clear();
  with_needs({open_need(4, "session/request_permission", options)}, "needs");
  run(msg::AutoAllow{true});
  EXPECT_EQ(pushed().size(), 1u);
  const auto lines = sent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(encode(lines[0]), R"({"t":"status","status":"running"})");
}

TEST_F(HolderClientTest, SetConfigTypesItsValueByProtocolGeneration) {
  struct Case {
    const char* name;
    bool v2;
    Json value;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"version 1, a boolean", false, true, "boolean"},
      {"version 1, a text", false, "fast", std::nullopt},
      {"version 2, a text", true, "fast", "id"},
      {"version 2, a boolean", true, false, "boolean"},
  };
  std::uint64_t expected_id = 900'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().speaks_v2 = c.v2;
    run(msg::SetConfig{11, "mode", c.value});
    Json params = {{"sessionId", "sess-1"}, {"configId", "mode"}, {"value", c.value}};
    if (c.type) params["type"] = *c.type;
    ++expected_id;
    EXPECT_EQ(pushed(), (std::vector<Json>{{{"jsonrpc", "2.0"},
                                            {"id", expected_id},
                                            {"method", "session/set_config_option"},
                                            {"params", params}}}));
    EXPECT_EQ(state().pending.at(expected_id).id, 11u);
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(HolderClientTest, AGrokSwitchThatCannotBeExpressedIsRefusedAtOnce) {
  state().grok_models = true;
  state().grok_catalog = {{"availableModels", Json::array({{{"modelId", "grok-a"}}})},
                          {"currentModelId", "grok-a"}};
  struct Case {
    const char* config_id;
    Json value;
    const char* message;
  };
  const Case cases[] = {
      {"model", "grok-missing", "no such model: grok-missing"},
      {"mode", "fast", "unknown config option: mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config_id);
    run(msg::SetConfig{21, c.config_id, c.value});
    EXPECT_TRUE(pushed().empty());
    const auto lines = sent();
    ASSERT_EQ(lines.size(), 1u);
    const auto* done = std::get_if<msg::ConfigDone>(&lines[0]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->id, 21u);
    EXPECT_FALSE(done->ok);
    EXPECT_EQ(done->message, c.message);
    EXPECT_TRUE(done->config.is_object());
    EXPECT_TRUE(state().pending.empty());
  }
  // The refused switches used their ids up.
  EXPECT_EQ(state().next_config_id, 900'000'002u);
}

TEST_F(HolderClientTest, ContextUsageAnswersWithTheLastPrefetchedValue) {
  run(msg::ContextUsage{1});
  state().context_usage = Json{{"used", 10}};
  run(msg::ContextUsage{2});
  const auto lines = sent();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(encode(lines[0]), R"({"t":"context_usage_done","id":1,"result":null})");
  EXPECT_EQ(encode(lines[1]), R"({"t":"context_usage_done","id":2,"result":{"used":10}})");
  EXPECT_TRUE(pushed().empty());
}

TEST_F(HolderClientTest, MovingTheWorkingFolderRebasesTheRunningTurnsChanges) {
  const auto plain = dir_ / "plain";
  const auto repo = dir_ / "repo";
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(repo);
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q").c_str()), 0);
  {
    auto st = session_->state.lock();
    st->turn = 5;
    st->changes_base = std::pair{dir_.path().string(), std::string("tree-0")};
  }
  const auto base = [&] { return state().changes_base; };

  // The same folder: nothing moves.
  run(msg::SetCwd{dir_.path().string()});
  EXPECT_EQ(base(), (std::pair{dir_.path().string(), std::string("tree-0")}));
  // A folder without a working copy: the turn loses its base.
  run(msg::SetCwd{plain.string()});
  EXPECT_EQ(base(), std::nullopt);
  EXPECT_EQ(session_->workdir.cwd, std::filesystem::canonical(plain));
  // A working copy: the turn's base is the new folder's snapshot.
  run(msg::SetCwd{repo.string()});
  ASSERT_TRUE(base());
  EXPECT_EQ(base()->first, std::filesystem::canonical(repo).string());
  EXPECT_FALSE(base()->second.empty());
  // Without a turn the base is left alone.
  state().turn.reset();
  state().changes_base = std::pair{std::string("kept"), std::string("tree-1")};
  run(msg::SetCwd{plain.string()});
  EXPECT_EQ(base(), (std::pair{std::string("kept"), std::string("tree-1")}));
  EXPECT_EQ(session_->workdir.cwd, std::filesystem::canonical(plain));
  EXPECT_TRUE(pushed().empty());
  EXPECT_TRUE(sent().empty());
}

// A connection over a real pipe, served by handle_client on a thread of the test's group.
class HolderConnectionTest : public HolderClientTest {
 protected:
  void connect() {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    ours_ = std::move(pipe->first);
    auto theirs = std::make_shared<PipeEnd>(std::move(pipe->second));
    theirs_ = theirs;
    ASSERT_TRUE(group_.start("test-conn", [session = session_, theirs, this](std::stop_token) {
      handle_client(session, theirs, group_);
    }));
    reader_.emplace(ours_.fd());
  }

  // The next line from the holder, decoded.
  HoldMsg next() {
    auto line = reader_->next();
    EXPECT_TRUE(line && *line);
    if (!line || !*line) return msg::Cancel{};
    auto m = decode((*line)->text);
    EXPECT_TRUE(m) << (*line)->text.substr(0, 200);
    return m ? std::move(*m) : HoldMsg(msg::Cancel{});
  }

  void send(std::string_view text) {
    const std::string line = std::string(text) + "\n";
    ASSERT_EQ(::send(ours_.fd(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }

  void TearDown() override {
    session_->stop->set();
    (void)group_.stop_and_join(sync::deadline_after(kClientWait));
    EXPECT_EQ(group_.running(), 0u);
  }

  sync::TaskGroup group_{"holder-test"};
  PipeEnd ours_;
  std::weak_ptr<PipeEnd> theirs_;
  std::optional<proc::LineReader> reader_;
};

TEST_F(HolderConnectionTest, AnUndecodableLineIsSkippedAndTheNextIsCarriedOut) {
  state().status = "running";
  connect();
  const auto hello = next();
  ASSERT_TRUE(std::holds_alternative<msg::Hello>(hello));
  EXPECT_EQ(std::get<msg::Hello>(hello).status, "running");
  send("{not json");
  send(R"({"t":"status","status":"idle"})");  // the holder's own message: ignored
  send(R"({"t":"context_usage","id":3})");
  EXPECT_EQ(encode(next()), R"({"t":"context_usage_done","id":3,"result":null})");
  EXPECT_EQ(state().status, "running");
}

TEST_F(HolderConnectionTest, ALineOverTheCapIsDroppedWithOneLogLineAndReadingGoesOn) {
  connect();
  ASSERT_TRUE(std::holds_alternative<msg::Hello>(next()));
  testing::StderrCapture err;
  // A well-formed message, one byte over the cap once its padding is counted.
  const std::string head = R"({"t":"context_usage","id":1,"pad":")";
  const std::string tail = "\"}";
  const std::size_t cap = std::size_t{64} << 20;
  std::string line = head + std::string(cap + 1 - head.size() - tail.size(), 'x') + tail + "\n";
  line += R"({"t":"context_usage","id":2})";
  line += "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::send(ours_.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  EXPECT_EQ(encode(next()), R"({"t":"context_usage_done","id":2,"result":null})");
  EXPECT_TRUE(err.wait_for("holder: dropped a supervisor line over 64 MiB\n"));
}

// A connection that falls behind the line channel while the test reads nothing is written every
// line it missed, once and in order, as long as the holder kept them; one that fell further
// behind than that is greeted again, and goes on with the lines still kept. Either way it stays
// open.
TEST_F(HolderConnectionTest, AConnectionThatFellBehindGetsTheLinesItMissedOrAFreshHello) {
  struct Case {
    const char* name;
    std::size_t kept_bytes;  // 0: what a holder keeps
    bool greeted;
  };
  const Case cases[] = {
      {"the holder kept the lines", 0, false},
      {"the holder kept too little", 64 << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kept_bytes != 0) session_->kept_line_bytes = c.kept_bytes;
    connect();
    ASSERT_TRUE(std::holds_alternative<msg::Hello>(next()));
    // Lines large enough to fill the pipe while the test reads nothing, then many more than the
    // channel has slots for.
    const std::string big(8192, 'x');
    for (int i = 0; i < 400; ++i) session_->send_line(msg::Error{big, static_cast<std::uint64_t>(i)});
    bool saw_hello = false;
    std::vector<std::uint64_t> turns;
    while (turns.empty() || turns.back() != 399) {
      const auto m = next();
      if (std::holds_alternative<msg::Hello>(m)) saw_hello = true;
      if (const auto* e = std::get_if<msg::Error>(&m)) turns.push_back(e->turn.value_or(0));
      if (std::holds_alternative<msg::Cancel>(m)) break;  // the stream ended
    }
    EXPECT_EQ(saw_hello, c.greeted);
    ASSERT_FALSE(turns.empty());
    EXPECT_EQ(turns.back(), 399u);
    if (!c.greeted) {
      std::vector<std::uint64_t> all(400);
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ(turns, all) << "a line lost, repeated or out of order";
    }
    send(R"({"t":"context_usage","id":4})");
    EXPECT_EQ(encode(next()), R"({"t":"context_usage_done","id":4,"result":null})");
    // The next case starts on a connection of its own.
    (void)::shutdown(ours_.fd(), SHUT_RDWR);
    reader_.reset();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(session_->outs_mu);
      return session_->outs.empty();
    }));
  }
}

// Lines queued while the connection writes go out together; each must still arrive whole, once
// and in order, whatever its size next to the others.
TEST_F(HolderConnectionTest, LinesQueuedTogetherArriveWholeAndInOrder) {
  connect();
  ASSERT_TRUE(std::holds_alternative<msg::Hello>(next()));
  std::vector<std::string> want;
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Mostly small lines, some larger than one write takes at a time, one empty message text.
    const std::size_t size = i % 50 == 7 ? (std::size_t{300} << 10) : (i % 13 == 0 ? 0 : 100 + i);
    const msg::Error m{std::string(size, static_cast<char>('a' + i % 26)), i};
    want.push_back(encode(m));
    session_->send_line(m);
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto line = reader_->next();
    ASSERT_TRUE(line && *line) << "line " << i;
    ASSERT_EQ((*line)->text, want[i]) << "line " << i;
  }
  send(R"({"t":"context_usage","id":5})");
  EXPECT_EQ(encode(next()), R"({"t":"context_usage_done","id":5,"result":null})");
}

// A line is written by whichever thread gets to the connection first: the sender itself when the
// socket takes it at once, else the connection's writer. With several senders at once and a reader
// that starts late (so the socket fills and writes stop half-way), every line still arrives whole
// and once, each sender's lines in the order it sent them, as the channel ordered them.
TEST_F(HolderConnectionTest, LinesFromSeveralSendersAtOnceArriveWholeOnceAndInOrder) {
  connect();
  ASSERT_TRUE(std::holds_alternative<msg::Hello>(next()));
  constexpr int kSenders = 4;
  constexpr std::uint64_t kEach = 60;  // 240 lines in all: within what the channel keeps
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([this, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) {
        // Sizes from a few bytes to more than a socket takes in one go.
        const std::size_t size = i % 17 == 3 ? (std::size_t{200} << 10) : 10 + i * 7;
        session_->send_line(msg::Error{std::string(size, static_cast<char>('a' + t)), i});
      }
    });
  }
  for (auto& th : senders) th.join();
  std::array<std::uint64_t, kSenders> seen{};
  for (int n = 0; n < kSenders * static_cast<int>(kEach); ++n) {
    const auto m = next();
    const auto* e = std::get_if<msg::Error>(&m);
    ASSERT_TRUE(e) << "line " << n;
    ASSERT_FALSE(e->message.empty());
    const auto t = static_cast<std::size_t>(e->message.front() - 'a');
    ASSERT_LT(t, seen.size());
    ASSERT_EQ(e->turn, seen[t]) << "sender " << t;
    const std::size_t size = *e->turn % 17 == 3 ? (std::size_t{200} << 10) : 10 + *e->turn * 7;
    ASSERT_EQ(e->message, std::string(size, static_cast<char>('a' + t)));
    ++seen[t];
  }
  send(R"({"t":"context_usage","id":6})");
  EXPECT_EQ(encode(next()), R"({"t":"context_usage_done","id":6,"result":null})");
}

// A supervisor that hangs up while lines are on their way ends the connection; senders go on
// without waiting or failing, and the way out of the dead connection is let go.
TEST_F(HolderConnectionTest, APeerThatHangsUpMidStreamEndsTheConnectionAndNoSenderWaits) {
  connect();
  ASSERT_TRUE(std::holds_alternative<msg::Hello>(next()));
  const std::string big(32 << 10, 'z');
  for (int i = 0; i < 20; ++i) session_->send_line(msg::Error{big, static_cast<std::uint64_t>(i)});
  reader_.reset();
  ours_ = PipeEnd();
  const auto deadline = sync::deadline_after(kClientWait);
  for (int i = 0; group_.running() != 0; ++i) {
    ASSERT_LT(sync::Clock::now(), deadline) << "the connection never ended";
    session_->send_line(msg::Error{big, static_cast<std::uint64_t>(i)});
  }
  std::lock_guard lock(session_->outs_mu);
  EXPECT_TRUE(session_->outs.empty());
}

TEST_F(HolderConnectionTest, LargeLinesBothWaysAtOnceDoNotWedgeTheConnection) {
  connect();
  ASSERT_TRUE(std::holds_alternative<msg::Hello>(next()));
  // The holder's side fills the pipe towards the test, which reads nothing yet...
  const std::string big(64 * 1024, 'h');
  for (int i = 0; i < 16; ++i) session_->send_line(msg::Error{big, std::nullopt});
  // ...while the test writes more than the pipe holds towards the holder. With one thread per
  // direction the holder goes on reading; the writes finish before their deadline.
  const std::string text(1024 * 1024, 'p');
  const std::string line = encode(msg::Prompt{9, {Json{{"type", "text"}, {"text", text}}}, false, {}}) + "\n";
  const auto deadline = sync::deadline_after(kClientWait);
  for (int i = 0; i < 3; ++i) {
    std::string_view rest = line;
    while (!rest.empty()) {
      pollfd p{ours_.fd(), POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - sync::Clock::now());
      ASSERT_GT(left.count(), 0) << "the holder stopped reading";
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::send(ours_.fd(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::size_t prompts = 0;
  EXPECT_TRUE(eventually(
      [&] {
        prompts += pushed().size();
        return prompts == 3;
      },
      kClientWait));
  for (int i = 0; i < 16; ++i) {
    const auto m = next();
    ASSERT_TRUE(std::holds_alternative<msg::Error>(m));
  }
}

TEST_F(HolderConnectionTest, TheStopFlagEndsTheConnection) {
  connect();
  ASSERT_TRUE(std::holds_alternative<msg::Hello>(next()));
  session_->stop->set();
  auto line = reader_->next();
  ASSERT_TRUE(line);
  EXPECT_FALSE(*line);  // the end of the stream
  EXPECT_TRUE(eventually([&] { return group_.running() == 0; }, kClientWait));
}

}  // namespace
}  // namespace talvo::holder

/*
 * Checks how a block that waits for the user is added, merged, closed and recognised. The tests
 * run apply_need, resolve_need and cancel_pending_needs on a plain vector of blocks and read the
 * result back through need_at. Status drives the flow: a pending need can take in a later matching
 * request, while a closed one keeps its content, so the order of calls inside a test matters. The
 * table tests cover the JSON classifiers, which tell question forms from plain permissions and
 * tool calls that wait from those that don't.
 */
#include "agents/transcript/transcript_need.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace talvo::transcript {
namespace {

constexpr std::string_view kAsk = "x.ai/ask_user_question";
constexpr std::string_view kPermission = "session/request_permission";

// An index past the end throws from at(). A block of another kind records a failure and yields an
// empty need, so the caller's comparisons go on without a null dereference. That fallback is
// static because the returned reference must outlive the call.
const Block::Need& need_at(const std::vector<Block>& blocks, std::size_t i) {
  const auto* n = blocks.at(i).as<Block::Need>();
  if (n == nullptr) ADD_FAILURE() << "block " << i << " is not a need";
  static const Block::Need none;
  return n != nullptr ? *n : none;
}

// Each id doubles as the option's name, so "allow" becomes {"optionId":"allow","name":"allow"}.
Json permission_with_options(std::initializer_list<const char*> ids) {
  Json options = Json::array();
  for (const char* id : ids) options.push_back({{"optionId", id}, {"name", id}});
  return Json{{"options", options}};
}

TEST(TranscriptNeeds, ApplyAddsThenMerges) {
  std::vector<Block> blocks;
  // The leading underscore and trailing space are deliberate: the stored method must come out as
  // plain "session/request_permission", or the next request under the clean name would not match
  // this block.
  apply_need(blocks, "3", "_session/request_permission ", Json{{"a", 1}});
  ASSERT_EQ(blocks.size(), 1u);
  // Comparing the whole text also fixes the field order and shows that an empty answer is still
  // written out.
  EXPECT_EQ(
      to_text(blocks[0]),
      R"({"kind":"need","id":"3","method":"session/request_permission","params":{"a":1},"status":"pending","answer":""})");

  // A second permission request while the first waits merges into it.
  apply_need(blocks, "4", std::string(kPermission), Json{{"b", 2}});
  ASSERT_EQ(blocks.size(), 1u);
  // The newer id replaces "3", while the params of both requests are joined key by key.
  EXPECT_EQ(need_at(blocks, 0).id, "4");
  EXPECT_EQ(need_at(blocks, 0).params, (Json{{"a", 1}, {"b", 2}}));

  // Another method does not match.
  apply_need(blocks, "5", "elicitation/create", nullptr);
  ASSERT_EQ(blocks.size(), 2u);
  // Null params on a new block stay null and are not turned into an empty object.
  EXPECT_EQ(need_at(blocks, 1).params, nullptr);
}

TEST(TranscriptNeeds, RequestIdsWinOverToolCallIds) {
  std::vector<Block> blocks;
  apply_need(blocks, "toolu_1", kAsk, Json{{"questions", Json::array()}});
  // A request id such as "12" takes over from the tool call id that opened the block.
  apply_need(blocks, "12", kAsk, Json::object());
  // Neither a tool call id nor an empty id may displace "12", yet both calls still merge, since
  // the size stays at one.
  apply_need(blocks, "toolu_1", kAsk, Json::object());
  apply_need(blocks, "", kAsk, Json::object());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(need_at(blocks, 0).id, "12");
  // Between two request ids the later one wins, so "13" replaces "12".
  apply_need(blocks, "13", kAsk, nullptr);
  EXPECT_EQ(need_at(blocks, 0).id, "13");
}

TEST(TranscriptNeeds, ParamsMerge) {
  struct Case {
    const char* incoming;
    const char* result;
  };
  // Two objects merge by key with the incoming value winning: {"a":1,"b":2} and {"b":3,"c":4} give
  // b=3 and keep a. Null changes nothing, while an array or a string replaces the stored params as
  // a whole.
  const Case cases[] = {
      {R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
      {R"({})", R"({"a":1,"b":2})"},
      {R"(null)", R"({"a":1,"b":2})"},
      {R"([1])", R"([1])"},
      {R"("x")", R"("x")"},
  };
  for (const auto& c : cases) {
    std::vector<Block> blocks;
    apply_need(blocks, "1", kPermission, Json{{"a", 1}, {"b", 2}});
    apply_need(blocks, "2", kPermission, Json::parse(c.incoming));
    EXPECT_EQ(need_at(blocks, 0).params, Json::parse(c.result)) << c.incoming;
  }
}

TEST(TranscriptNeeds, QuestionLikeRequestsMergeAcrossMethods) {
  std::vector<Block> blocks;
  apply_need(blocks, "toolu_1", kAsk, Json{{"questions", Json::array({"q"})}});
  // Option ids of the form q1_opt_1 and q1_skip mark this permission request as a question, so it
  // joins the pending one despite the different method, and the block takes over its method and
  // id.
  apply_need(blocks, "9", kPermission, permission_with_options({"q1_opt_1", "q1_skip"}));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(need_at(blocks, 0).method, kPermission);
  EXPECT_EQ(need_at(blocks, 0).id, "9");

  // With ordinary options the permission is a separate decision and needs its own block; merging
  // would overwrite the open question.
  std::vector<Block> plain;
  apply_need(plain, "toolu_1", kAsk, Json{{"questions", Json::array({"q"})}});
  apply_need(plain, "9", kPermission, permission_with_options({"allow", "deny"}));
  EXPECT_EQ(plain.size(), 2u);
}

TEST(TranscriptNeeds, QuestionLikeParams) {
  struct Case {
    const char* params;
    bool question;
  };
  // Three shapes count as a question: a "questions" array, even an empty one; an object under
  // requestedSchema.properties; or options whose ids all read q<digits>_skip or
  // q<digits>_opt_<digits>. One foreign id such as "allow" spoils the list, and an empty list must
  // be refused explicitly, because a bare "all match" check would accept it.
  const Case cases[] = {
      {R"({"questions":[]})", true},
      {R"({"questions":{}})", false},
      {R"({"options":[{"optionId":"q1_skip"},{"optionId":"q12_opt_30"}]})", true},
      {R"({"options":[]})", false},
      {R"({"options":[{"optionId":"q1_skip"},{"optionId":"allow"}]})", false},
      {R"({"options":[{"optionId":"q_skip"}]})", false},
      {R"({"options":[{"optionId":"q1_"}]})", false},
      {R"({"options":[{"optionId":"q1_opt_"}]})", false},
      {R"({"options":[{"optionId":"q1_opt_x"}]})", false},
      {R"({"options":[{"optionId":"x1_skip"}]})", false},
      {R"({"options":[{"optionId":"q1_opt_2x"}]})", false},
      {R"({"options":[{"optionId":7}]})", false},
      {R"({"requestedSchema":{"properties":{}}})", true},
      {R"({"requestedSchema":{"properties":[]}})", false},
      {R"([{"questions":[]}])", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_question_like(Json::parse(c.params)), c.question) << c.params;
}

TEST(TranscriptNeeds, Resolve) {
  // Blocks: 0 question from a tool call, 1 a permission request, 2 another question form.
  auto fresh = [] {
    // Built by hand because apply_need merges pending question-like requests, and this test needs
    // several open side by side. The assistant block puts the needs at indices 0, 2 and 3 and
    // shows that resolving has to step over other kinds.
    std::vector<Block> blocks;
    blocks.emplace_back(
        Block::Need{"toolu_1", std::string(kAsk), Json{{"questions", Json::array()}}, "pending", ""});
    blocks.emplace_back(Block::Assistant{"between", std::nullopt});
    blocks.emplace_back(Block::Need{"7", std::string(kPermission), Json::object(), "pending", ""});
    blocks.emplace_back(
        Block::Need{"8", "elicitation/create", Json{{"questions", Json::array()}}, "pending", "kept"});
    return blocks;
  };
  struct Case {
    const char* name;
    const char* id;
    const char* answer;
    std::vector<std::string> statuses;  // of the need blocks 0, 2, 3
  };
  // "toolu_1" closes blocks 0 and 3 although their methods differ, because both carry questions,
  // and leaves the permission at 2 open.
  const std::vector<Case> cases = {
      {"unknown id", "nope", "", {"pending", "pending", "pending"}},
      {"one permission", "7", "yes", {"pending", "answered", "pending"}},
      {"a question closes every block carrying questions",
       "toolu_1",
       "",
       {"answered", "pending", "answered"}},
      {"empty id closes all", "", "", {"answered", "answered", "answered"}},
  };
  for (const auto& c : cases) {
    // resolve_need changes the vector in place, so each case starts from new blocks.
    auto blocks = fresh();
    resolve_need(blocks, c.id, "answered", c.answer);
    EXPECT_EQ(need_at(blocks, 0).status, c.statuses[0]) << c.name;
    EXPECT_EQ(need_at(blocks, 2).status, c.statuses[1]) << c.name;
    EXPECT_EQ(need_at(blocks, 3).status, c.statuses[2]) << c.name;
  }

  auto blocks = fresh();
  resolve_need(blocks, "7", "answered", "yes");
  EXPECT_EQ(need_at(blocks, 2).answer, "yes");
  // A closed block is not touched again, and an empty answer keeps a stored one.
  resolve_need(blocks, "7", "cancelled", "no");
  EXPECT_EQ(need_at(blocks, 2).status, "answered");
  EXPECT_EQ(need_at(blocks, 2).answer, "yes");
  // Block 3 is still pending here, so this call does reach it, and only the empty answer leaves
  // "kept" in place.
  resolve_need(blocks, "8", "cancelled", "");
  EXPECT_EQ(need_at(blocks, 3).answer, "kept");

  // A closed target still names its method: the other pending permission requests close with it.
  blocks.emplace_back(Block::Need{"9", std::string(kPermission), Json::object(), "pending", ""});
  resolve_need(blocks, "7", "cancelled", "");
  EXPECT_EQ(need_at(blocks, 4).status, "cancelled");

  std::vector<Block> empty;
  // The id that closes everything must also cope with having nothing to close, and must not add a
  // block.
  resolve_need(empty, "", "answered", "");
  EXPECT_TRUE(empty.empty());
}

// Once its turn ended, a request that was never answered shows as cancelled, and a request of a
// later turn gets a block of its own at its own place instead of merging into the old one.
TEST(TranscriptNeeds, CancellingWhatIsStillPending) {
  std::vector<Block> blocks;
  apply_need(blocks, "3", std::string(kPermission), Json{{"a", 1}});
  blocks.emplace_back(Block::Need{"4", std::string(kAsk), Json::object(), "answered", "yes"});
  blocks.emplace_back(Block::Assistant{"done", std::nullopt});
  // The result tells whether any block changed, which is why the second call below returns false.
  EXPECT_TRUE(cancel_pending_needs(blocks));
  EXPECT_EQ(need_at(blocks, 0).status, "cancelled");
  EXPECT_EQ(need_at(blocks, 1).status, "answered") << "a closed block stays as it was";
  // The predicate runs over the assistant block too, so it has to accept blocks that are not
  // needs.
  EXPECT_FALSE(std::ranges::any_of(blocks, is_pending_need));
  EXPECT_FALSE(cancel_pending_needs(blocks)) << "nothing left to cancel";

  // Block 0 has the same method but is cancelled, so this request is appended at index 3, after
  // the assistant text, and the old params stay {"a":1}.
  apply_need(blocks, "5", std::string(kPermission), Json{{"b", 2}});
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(need_at(blocks, 0).params, (Json{{"a", 1}}));
  EXPECT_EQ(need_at(blocks, 3).id, "5");
  EXPECT_EQ(need_at(blocks, 3).status, "pending");
}

TEST(TranscriptNeeds, ToolCallsThatWaitForTheUser) {
  struct Case {
    const char* update;
    // Empty when the tool call does not wait for the user.
    std::optional<std::string> method;
  };
  // Names match regardless of case, spaces and hyphens, and only from the start: "ask-user: which
  // one?" counts, "Please ask user later" does not. The title, the kind, the tool metadata and
  // rawInput can each decide; a "questions" array is enough even under the title "Read". A title
  // that is not a string gives no method.
  const Case cases[] = {
      {R"({"title":"Ask User"})", std::string(kAsk)},
      {R"({"title":"AskUserQuestion"})", std::string(kAsk)},
      {R"({"title":"ask-user: which one?"})", std::string(kAsk)},
      {R"({"kind":"exit_plan"})", "x.ai/exit_plan_mode"},
      {R"({"title":"Exit Plan Mode"})", "x.ai/exit_plan_mode"},
      {R"({"title":"Enter plan mode"})", std::string(kPermission)},
      {R"({"_meta":{"x.ai":{"tool":{"name":"EnterPlan"}}}})", std::string(kPermission)},
      {R"({"_meta":{"x.ai":{"tool":{"kind":"ask_user"}}}})", std::string(kAsk)},
      {R"({"rawInput":{"variant":"ExitPlan"}})", "x.ai/exit_plan_mode"},
      {R"({"title":"Read","rawInput":{"questions":[]}})", std::string(kAsk)},
      {R"({"title":"Please ask user later"})", std::nullopt},
      {R"({"title":"Read","kind":"read","rawInput":{"questions":{}}})", std::nullopt},
      {R"({"title":7})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(interactive_tool_method(Json::parse(c.update)), c.method) << c.update;

  // Case is ignored. Success closes a need as answered, failure or cancellation as cancelled; a
  // running, missing or non-string status gives nullopt, meaning there is no final status to
  // apply.
  EXPECT_EQ(terminal_need_status(Json{{"status", "Completed"}}), "answered");
  EXPECT_EQ(terminal_need_status(Json{{"status", "success"}}), "answered");
  EXPECT_EQ(terminal_need_status(Json{{"status", "FAILED"}}), "cancelled");
  EXPECT_EQ(terminal_need_status(Json{{"status", "cancelled"}}), "cancelled");
  EXPECT_EQ(terminal_need_status(Json{{"status", "in_progress"}}), std::nullopt);
  EXPECT_EQ(terminal_need_status(Json{{"status", 1}}), std::nullopt);
  EXPECT_EQ(terminal_need_status(Json::object()), std::nullopt);
}

}  // namespace
}  // namespace talvo::transcript

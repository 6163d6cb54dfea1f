/*
 * Tests the agents that write a council's instruction, and the drafts they can work on before a
 * council is saved. Drafts have ids starting with "draft:" and live in the council engine, while
 * saved councils live in the settings, so the tests look in both places. prepare_editor checks the
 * id and creates or replaces the draft, editor_note builds the text given to the agent, and the
 * council requests then read, change or delete the draft. What a request may do depends on the
 * agent_id it carries: the draft's own editor, another agent, or none for the client. Changes to
 * drafts are announced as "council.draft_updated".
 */
#include "council/editor.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "council/rpc.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::council {
namespace {

class CouncilEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = testing::make_test_shared(dir_.path());
    events_.emplace(shared_->events.subscribe());
  }

  Result<Json> call(std::string_view method, Json params) {
    const params::Params p(params);
    return rpc(*shared_, method, p);
  }
  std::string refused(std::string_view method, Json params) {
    auto got = call(method, std::move(params));
    EXPECT_FALSE(got) << method << " answered " << (got ? got->dump() : "");
    return got ? "" : got.error().fmt();
  }
  // Puts the agent straight into the registry. Without a council it is an ordinary agent that
  // edits none, which the refusals treat differently from an editor of something else.
  void add_editor(const std::string& agent_id, const std::optional<std::string>& council) {
    registry::AgentRec rec;
    rec.id = agent_id;
    rec.council_editor = council;
    shared_->registry.lock()->agents.push_back(rec);
  }
  // Returns a copy, so the engine is unlocked again before the test sends its next request. An id
  // with no draft gives nullopt, which lets tests check that a draft was not made or is gone.
  std::optional<CouncilDef> draft(std::string_view id) {
    auto engine = shared_->councils.lock();
    const auto it = engine->drafts.find(id);
    if (it == engine->drafts.end()) return std::nullopt;
    return it->second;
  }
  // The methods and params of the event frames sent since the last look, of the given methods.
  std::vector<Json> sent(std::string_view method) {
    std::vector<Json> out;
    while (auto got = events_->try_recv()) {
      if (const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
        if (const auto* e = (*frame)->as_event(); e != nullptr && e->method == method)
          out.push_back(e->params);
      }
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

TEST_F(CouncilEditor, PreparingAnEditorSeedsADraftOrFindsASavedCouncil) {
  ASSERT_TRUE(call("council_create", {{"name", "Review"}}));
  // The part after "draft:" may have at most 64 characters. 64 is accepted and 65 is refused with
  // the same message as an unknown council, as are an empty part, a dot and a space.
  const std::string longest = "draft:" + std::string(64, 'a');
  const std::string too_long = "draft:" + std::string(65, 'a');
  const struct {
    std::string id;
    Json seed;
    std::string error;  // empty: accepted
  } cases[] = {
      {"review", nullptr, ""},
      {"nope", nullptr, "No council nope."},
      {longest, nullptr, ""},
      {too_long, nullptr, "No council " + too_long + "."},
      {"draft:a.b", nullptr, "No council draft:a.b."},
      {"draft:a b", nullptr, "No council draft:a b."},
      {"draft:", nullptr, "No council draft:."},
      {"draft:bad", Json{{"members", "claude"}}, "Invalid members: "},
      {"draft:bad2", Json{{"members", Json::array({{{"backend", "nope"}}})}}, "unknown backend: nope"},
  };
  for (const auto& c : cases) {
    // A null seed in the table stands for no seed at all, so it is passed as a null pointer and
    // not as a JSON null.
    const Json* seed = c.seed.is_null() ? nullptr : &c.seed;
    auto got = prepare_editor(*shared_, c.id, seed);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.id << ": " << (got ? "" : got.error().fmt());
    } else {
      ASSERT_FALSE(got) << c.id;
      // Matching the start is enough, since "Invalid members: " is followed by detail that the
      // table does not spell out.
      EXPECT_TRUE(got.error().fmt().starts_with(c.error)) << c.id << ": " << got.error().fmt();
    }
  }
  EXPECT_TRUE(draft(longest));
  // A seed with bad members is refused before a draft is stored, so nothing half made stays
  // behind.
  EXPECT_FALSE(draft("draft:bad"));
  // Preparing an editor for a saved council only checks that it exists; the council is not copied
  // into the drafts.
  EXPECT_FALSE(draft("review"));

  const Json seed{{"name", "  Panel "},
                  {"instruction", " weigh it "},
                  {"members", Json::array({{{"backend", "claude"}, {"model", "opus"}}})}};
  ASSERT_TRUE(prepare_editor(*shared_, "draft:x", &seed));
  const auto seeded = draft("draft:x");
  ASSERT_TRUE(seeded);
  // Seed text is trimmed like the text of a saved council: "  Panel " becomes "Panel".
  EXPECT_EQ(seeded->name, "Panel");
  EXPECT_EQ(seeded->instruction, "weigh it");
  ASSERT_EQ(seeded->members.size(), 1u);
  EXPECT_TRUE(seeded->aliases.empty());
  // A second editor replaces the draft with its own seed.
  ASSERT_TRUE(prepare_editor(*shared_, "draft:x", nullptr));
  // Compared as a whole: the name, instruction and members of the first seed must all be gone, not
  // merged with the new one.
  EXPECT_EQ(draft("draft:x"), (CouncilDef{.id = "draft:x"}));
}

TEST_F(CouncilEditor, NotesGuideTheFirstMessageAndRepeatTheInstructionAfter) {
  ASSERT_TRUE(prepare_editor(*shared_, "draft:abc", nullptr));
  // The last argument picks the form: true gives the full guide for a first message, false the
  // short reminder with the current instruction.
  const std::string full_new = *editor_note(*shared_, "draft:abc", true);
  EXPECT_TRUE(full_new.starts_with(
      "<vesk>\nWorkbench note, not typed by the user.\nYou are writing the Instruction of "
      "a new Vesk council draft (id `draft:abc`). This folder is an empty"))
      << full_new;
  EXPECT_NE(
      full_new.find(
          "`id=\"draft:abc\"`, `instruction`) or `\"$VESK_BIN\" council edit draft:abc --instruction -`"),
      std::string::npos);
  // Missing members and an empty instruction are written out as "(none yet)" and "(empty)", so the
  // agent does not meet a heading with nothing under it.
  EXPECT_TRUE(full_new.ends_with("\nMembers:\n(none yet)\nCurrent instruction:\n(empty)\n</vesk>"))
      << full_new;
  // The whole reminder is compared. It has no member list, but it repeats the id to save with, and
  // it warns that the text may have changed since the agent last saw it.
  EXPECT_EQ(
      *editor_note(*shared_, "draft:abc", false),
      "<vesk>\nWorkbench note, not typed by the user.\nCurrent instruction of the new council draft (id "
      "`draft:abc`, save with `id=\"draft:abc\"`; the user may have edited it):\n(empty)\n</vesk>");

  ASSERT_TRUE(call("council_create",
                   {{"name", "Design Review"},
                    {"instruction", "Look for risks."},
                    {"members", Json::array({{{"backend", "claude"}, {"model", "opus"}, {"effort", "high"}},
                                             {{"backend", "codex"}},
                                             {{"backend", "claude"}, {"effort", "low"}}})}}));
  const std::string full = *editor_note(*shared_, "design-review", true);
  EXPECT_NE(
      full.find(
          "You are writing the Instruction of the Vesk council \"Design Review\" (id `design-review`)."),
      std::string::npos);
  // Each member is numbered and shown by its backend's display name. Model and effort follow in
  // brackets with a middle dot between them: both give "(opus · high)", effort alone gives
  // "(low)", and with neither the brackets are left out, as for Codex.
  EXPECT_NE(
      full.find("\nMembers:\n1. Claude (opus \u00b7 high)\n2. Codex\n3. Claude (low)\nCurrent instruction:\n"
                "Look for risks.\n</vesk>"),
      std::string::npos)
      << full;
  EXPECT_NE(
      editor_note(*shared_, "design-review", false)->find("Current instruction of council \"Design Review\""),
      std::string::npos);

  // Once the draft is dropped there is no note, the same as for an id that never existed. Callers
  // get an empty result, not a text about a missing council.
  drop_draft(*shared_, "draft:abc");
  EXPECT_FALSE(editor_note(*shared_, "draft:abc", true));
  EXPECT_FALSE(editor_note(*shared_, "gone", false));
}

TEST_F(CouncilEditor, DraftEditsFollowWhoAsks) {
  ASSERT_TRUE(call("council_create", {{"name", "a"}}));
  const Json seed{{"name", "Draft"}, {"instruction", "old"}};
  ASSERT_TRUE(prepare_editor(*shared_, "draft:abc", &seed));
  // Three kinds of asker: the draft's own editor, the editor of a saved council, and an agent that
  // edits nothing.
  add_editor("ed", "draft:abc");
  add_editor("other", "a");
  add_editor("plain", std::nullopt);
  const Json members = Json::array({{{"backend", "codex"}}});

  // An editor that tries to change anything but its own council is told which one it edits. A
  // plain agent gets "No council", as does another editor that tries to read the draft. Deleting
  // is refused even to the draft's own editor.
  const struct {
    std::string method;
    Json params;
    std::string error;
  } refusals[] = {
      {"council_delete",
       {{"id", "draft:abc"}, {"agent_id", "ed"}},
       "This agent edits council \"draft:abc\" only."},
      {"council_update",
       {{"id", "draft:abc"}, {"agent_id", "other"}},
       "This agent edits council \"a\" only."},
      {"council_update", {{"id", "a"}, {"agent_id", "ed"}}, "This agent edits council \"draft:abc\" only."},
      {"council_update", {{"id", "draft:abc"}, {"agent_id", "plain"}}, "No council draft:abc."},
      {"council_get", {{"id", "draft:abc"}, {"agent_id", "other"}}, "No council draft:abc."},
      {"council_update", {{"id", "draft:zzz"}}, "No council draft:zzz."},
  };
  // These run before the updates below, so the draft still has its seeded values when the editor's
  // change is checked.
  for (const auto& c : refusals) EXPECT_EQ(refused(c.method, c.params), c.error) << c.params.dump();
  // The result is ignored on purpose: this clears what is waiting, so that the two updates below
  // can be counted exactly.
  sent("council.draft_updated");

  // The editor changes the instruction only; the client changes all three.
  auto by_editor = call("council_update", {{"id", "draft:abc"},
                                           {"agent_id", "ed"},
                                           {"name", "New"},
                                           {"members", members},
                                           {"instruction", " mine "}});
  ASSERT_TRUE(by_editor) << by_editor.error().fmt();
  // The request also gave a name and members. It is answered as a success with the name left at
  // "Draft", so those fields are ignored for an editor and do not cause a refusal.
  EXPECT_EQ((*by_editor)["council"]["name"], "Draft");
  EXPECT_EQ((*by_editor)["council"]["instruction"], "mine");
  EXPECT_EQ((*by_editor)["renamed_from"], nullptr);
  auto by_client =
      call("council_update",
           {{"id", "draft:abc"}, {"name", " New "}, {"members", members}, {"instruction", "yours"}});
  ASSERT_TRUE(by_client);
  // Read from the engine and not from the answer, to show that the client's three changes were
  // really stored.
  const auto now = draft("draft:abc");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->name, "New");
  EXPECT_EQ(now->instruction, "yours");
  EXPECT_EQ(now->members.size(), 1u);
  // One event for each accepted update, in the order they were made. The agent_id tells them
  // apart: "ed" for the editor, null for the client.
  const auto updates = sent("council.draft_updated");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["agent_id"], "ed");
  EXPECT_EQ(updates[0]["council"]["instruction"], "mine");
  EXPECT_EQ(updates[1]["agent_id"], nullptr);
  EXPECT_EQ(updates[1]["id"], "draft:abc");
  auto own_view = call("council_get", {{"id", "draft:abc"}, {"agent_id", "ed"}});
  ASSERT_TRUE(own_view);
  // The editor sees the name the client has just set, so both work on one draft.
  EXPECT_EQ((*own_view)["council"]["name"], "New");
  EXPECT_TRUE(shared_->settings.lock()->councils.size() == 1u);  // nothing saved

  // The client's delete drops the draft and removes its editor.
  auto deleted = call("council_delete", {{"id", "draft:abc"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, (Json{{"ok", true}}));
  EXPECT_FALSE(draft("draft:abc"));
  // An editor whose council is gone must go with it. The agent "other" stays because it edits "a",
  // which still exists at this point.
  EXPECT_FALSE(shared_->registry.lock()->agent("ed"));
  EXPECT_TRUE(shared_->registry.lock()->agent("other"));
  const auto gone = sent("council.draft_updated");
  // The delete sends a single draft event, and its null council marks the draft as gone.
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["council"], nullptr);

  // Deleting a saved council removes its editors too.
  ASSERT_TRUE(call("council_delete", {{"id", "a"}}));
  EXPECT_FALSE(shared_->registry.lock()->agent("other"));
  // This agent names no council, so neither delete matches it.
  EXPECT_TRUE(shared_->registry.lock()->agent("plain"));
}

}  // namespace
}  // namespace talvo::council

/*
 * Sends the council requests through the same rpc entry point, by method name, against a runtime
 * state built over a temporary folder. Each test compares up to three results: the JSON answer,
 * the councils held in the settings and the "council.updated" events. Together they cover how ids
 * come from names, how aliases keep old ids usable, how members are checked, what an editing agent
 * may do and what a failed save leaves behind. Events wait in the subscription until they are
 * read, so a test that counts them first calls updates() to throw away those of its own setup.
 */
#include "council/defs.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "council/rpc.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::council {
namespace {

namespace stdfs = std::filesystem;

class CouncilDefs : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = testing::make_test_shared(dir_.path());
    // Subscribing needs the state, which exists only from the line before, hence the optional. It
    // happens before any request so that no frame of a test is missed.
    events_.emplace(shared_->events.subscribe());
  }

  Result<Json> call(std::string_view method, Json params) {
    const params::Params p(params);
    return rpc(*shared_, method, p);
  }
  // For requests that should succeed. An ASSERT cannot be used in a function that returns a value,
  // so a failure is recorded, a null Json is returned and the test goes on.
  Json ok(std::string_view method, Json params) {
    auto got = call(method, std::move(params));
    EXPECT_TRUE(got) << method << ": " << (got ? "" : got.error().fmt());
    return got ? *got : Json();
  }
  // For requests that should fail; returns the error text. If the request is answered after all,
  // the empty string cannot match an expected message, so the caller's comparison fails too.
  std::string refused(std::string_view method, Json params) {
    auto got = call(method, std::move(params));
    EXPECT_FALSE(got) << method << " answered " << (got ? got->dump() : "");
    return got ? "" : got.error().fmt();
  }
  // Returns a copy and holds the lock just for this statement, so a test can keep the list while
  // later requests take the lock again.
  std::vector<CouncilDef> saved() { return shared_->settings.lock()->councils; }
  // The "council.updated" frames sent since the last look.
  std::vector<Json> updates() {
    std::vector<Json> out;
    // Reads until nothing is waiting. Frames of other methods are dropped on the way, and a second
    // call straight after finds nothing.
    while (auto got = events_->try_recv()) {
      if (const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
        if (const auto* e = (*frame)->as_event(); e != nullptr && e->method == "council.updated") {
          out.push_back(e->params);
        }
      }
    }
    return out;
  }
  // Registers an agent that edits `council`.
  void add_editor(const std::string& agent_id, const std::string& council) {
    registry::AgentRec rec;
    rec.id = agent_id;
    rec.council_editor = council;
    shared_->registry.lock()->agents.push_back(rec);
  }

  // Members are destroyed in reverse order, so the subscription goes first, then the state, and
  // the folder last.
  testing::TempDir dir_;
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

TEST_F(CouncilDefs, UntitledCouncilsFollowTheirFirstNameAndOthersKeepTheirIds) {
  // The same name three times gives the plain slug first and then numbers from 2.
  for (int i = 0; i < 3; ++i) ok("council_create", {{"name", "Untitled"}});
  EXPECT_EQ(taken_ids(saved()), (std::vector<std::string>{"untitled", "untitled-2", "untitled-3"}));
  updates();

  // No rename_id is given, yet the id moves because the council is still untitled. The old id
  // becomes an alias, and both the answer and the event report it as renamed_from. The event's
  // agent_id is null because the request named no agent.
  const Json renamed = ok("council_update", {{"id", "untitled-2"}, {"name", "Design Review"}});
  EXPECT_EQ(renamed["council"]["id"], "design-review");
  EXPECT_EQ(renamed["council"]["aliases"], Json::array({"untitled-2"}));
  EXPECT_EQ(renamed["renamed_from"], "untitled-2");
  const auto sent = updates();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["id"], "design-review");
  EXPECT_EQ(sent[0]["renamed_from"], "untitled-2");
  EXPECT_EQ(sent[0]["agent_id"], nullptr);

  // An old id still finds the council; a name that is "untitled" in any case keeps the id.
  EXPECT_EQ(ok("council_get", {{"id", "untitled-2"}})["council"]["id"], "design-review");
  EXPECT_EQ(ok("council_update", {{"id", "untitled"}, {"name", "UNTITLED"}})["renamed_from"], nullptr);

  // A named council keeps its id unless asked with JSON true (the string "true" does not count).
  ok("council_create", {{"name", "Code Review"}});
  EXPECT_EQ(ok("council_update",
               {{"id", "code-review"}, {"name", "Audit"}, {"rename_id", "true"}})["council"]["id"],
            "code-review");
  const Json moved = ok("council_update", {{"id", "code-review"}, {"name", "Audit"}, {"rename_id", true}});
  EXPECT_EQ(moved["council"]["id"], "audit");
  // Renaming to the slug it already has changes nothing.
  EXPECT_EQ(ok("council_update", {{"id", "audit"}, {"name", "audit!"}, {"rename_id", true}})["renamed_from"],
            nullptr);
  // A rename onto a taken slug gets a number.
  EXPECT_EQ(ok("council_update",
               {{"id", "audit"}, {"name", "Design Review"}, {"rename_id", true}})["council"]["id"],
            "design-review-2");
}

TEST_F(CouncilDefs, KeepsTheSixteenMostRecentAliasesAndANewCouncilClaimsAnAlias) {
  ok("council_create", {{"name", "N0"}});
  // Each step uses the id the last one produced: n0 becomes n1, and so on up to n17. That leaves
  // seventeen old ids, n0 to n16. The list keeps sixteen with the oldest first, so n0 is dropped
  // and n1 is at the front.
  for (int i = 1; i <= 17; ++i) {
    ok("council_update",
       {{"id", fmt::format("n{}", i - 1)}, {"name", fmt::format("N{}", i)}, {"rename_id", true}});
  }
  const CouncilDef def = saved().at(0);
  EXPECT_EQ(def.id, "n17");
  ASSERT_EQ(def.aliases.size(), 16U);
  EXPECT_EQ(def.aliases.front(), "n1");
  EXPECT_EQ(def.aliases.back(), "n16");

  // An alias does not block an id. The new council gets plain "n5", not a numbered form, and the
  // older council loses that alias, so a lookup of n5 finds one council and it is the new one.
  const Json made = ok("council_create", {{"name", "N5"}});
  EXPECT_EQ(made["council"]["id"], "n5");
  EXPECT_EQ(std::ranges::count(saved().at(0).aliases, "n5"), 0);
  EXPECT_EQ(ok("council_get", {{"id", "n5"}})["council"]["name"], "N5");
}

TEST_F(CouncilDefs, MembersAreCheckedTrimmedAndKeptUnlessGiven) {
  const Json made =
      ok("council_create", {{"name", "Mixed"},
                            {"instruction", "  be brief  "},
                            {"members", Json::array({{{"backend", " claude "}, {"model", "  "}},
                                                     {{"backend", "codex"}, {"model", "openai/gpt-5"}},
                                                     {{"backend", "gemini"}, {"vendor", " XAI "}}})}});
  // Text is trimmed, and a model of blanks alone counts as none. The vendor keeps its capitals
  // here; the lower-case form appears only in the view's resolved_vendor.
  const std::vector<MemberSpec> want = {{"claude", std::nullopt, std::nullopt, std::nullopt},
                                        {"codex", "openai/gpt-5", std::nullopt, std::nullopt},
                                        {"gemini", std::nullopt, std::nullopt, "XAI"}};
  EXPECT_EQ(saved().at(0).members, want);
  EXPECT_EQ(saved().at(0).instruction, "be brief");
  const Json& view = made["council"];
  EXPECT_EQ(view["vendors"], 3);
  // The vendor is worked out differently for each member: from the backend for claude, which has
  // no model, consistent with the "openai/" model for codex, and from the given vendor for gemini,
  // where " XAI " wins over the backend's own.
  EXPECT_EQ(view["members"][0]["resolved_vendor"], "anthropic");
  EXPECT_EQ(view["members"][1]["resolved_vendor"], "openai");
  EXPECT_EQ(view["members"][2]["resolved_vendor"], "xai");
  EXPECT_EQ(view["members"][0]["backend_name"], "Claude");
  EXPECT_EQ(view["members"][0]["available"], true);
  EXPECT_FALSE(view["members"][0].contains("model"));

  struct Bad {
    Json members;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {Json::array({{{"model", "x"}}}), "Invalid members: missing field `backend`"},
      {Json::array({{{"backend", "nope"}}}), "unknown backend: nope"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(refused("council_update", {{"id", "mixed"}, {"members", b.members}}), b.error);
  }
  // Only the start is compared, as the rest is the detail of a type mismatch.
  EXPECT_TRUE(
      refused("council_update", {{"id", "mixed"}, {"members", "claude"}}).starts_with("Invalid members: "));
  EXPECT_EQ(saved().at(0).members, want);

  // Null means the same as not giving the members, so the list stays. An empty array is a real
  // value and clears it.
  ok("council_update", {{"id", "mixed"}, {"members", nullptr}});
  EXPECT_EQ(saved().at(0).members, want);
  ok("council_update", {{"id", "mixed"}, {"members", Json::array()}});
  EXPECT_TRUE(saved().at(0).members.empty());
}

TEST_F(CouncilDefs, RefusesBadRequestsAndChangesNothing) {
  ok("council_create", {{"name", "a"}});
  add_editor("ed", "a");
  struct Case {
    std::string method;
    Json params;
    std::string error;
  };
  // Blank names count as missing, and a draft id that was never prepared is reported like any
  // unknown council. The agent "ed" edits council "a", yet may neither create another nor delete
  // its own.
  const std::vector<Case> cases = {
      {"council_create", {{"name", "  "}}, "missing name"},
      {"council_update", {{"name", "x"}}, "missing id"},
      {"council_delete", Json::object(), "missing id"},
      {"council_update", {{"id", "nope"}}, "No council nope."},
      {"council_delete", {{"id", "nope"}}, "No council nope."},
      {"council_get", {{"id", "nope"}}, "No council nope."},
      {"council_get", {{"id", "draft:abc"}}, "No council draft:abc."},
      {"council_update", {{"id", "draft:abc"}, {"name", "x"}}, "No council draft:abc."},
      {"council_create", {{"name", "b"}, {"agent_id", "ed"}}, "This agent edits council \"a\" only."},
      {"council_delete", {{"id", "a"}, {"agent_id", "ed"}}, "This agent edits council \"a\" only."},
      {"council_foo", Json::object(), "unknown method council_foo"},
  };
  updates();
  // The cases share one state, so a request that wrongly went through would show in the ids or
  // events checked after the loop.
  for (const auto& c : cases)
    EXPECT_EQ(refused(c.method, c.params), c.error) << c.method << " " << c.params.dump();
  EXPECT_EQ(taken_ids(saved()), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(updates().empty());
}

TEST_F(CouncilDefs, AnEditorRenamesItsOwnCouncilAndFollowsIt) {
  ok("council_create", {{"name", "a"}});
  ok("council_create", {{"name", "other"}});
  add_editor("ed", "a");
  // The council "other" exists, so this refusal comes from the limit on the agent and not from a
  // failed lookup.
  EXPECT_EQ(refused("council_update", {{"id", "other"}, {"name", "x"}, {"agent_id", "ed"}}),
            "This agent edits council \"a\" only.");
  const Json moved =
      ok("council_update", {{"id", "a"}, {"name", "Alpha"}, {"rename_id", true}, {"agent_id", "ed"}});
  EXPECT_EQ(moved["renamed_from"], "a");
  const auto agent = shared_->registry.lock()->agent("ed");
  ASSERT_TRUE(agent);
  // The agent's own record has to move with the id, or it would still name "a" after the rename.
  EXPECT_EQ((*agent)->council_editor, "alpha");
  const auto sent = updates();
  ASSERT_FALSE(sent.empty());
  // Events were not cleared after the two creates, so the rename is looked for at the end of the
  // list.
  EXPECT_EQ(sent.back()["agent_id"], "ed");
}

TEST_F(CouncilDefs, DeleteAnswersOkAndAFailedSaveChangesNothing) {
  ok("council_create", {{"name", "a"}});
  updates();
  EXPECT_EQ(ok("council_delete", {{"id", "a"}}), (Json{{"ok", true}}));
  const auto sent = updates();
  ASSERT_EQ(sent.size(), 1U);
  // A deletion is announced with a null council, and the id tells the receiver which one to
  // remove.
  EXPECT_EQ(sent[0]["council"], nullptr);
  EXPECT_EQ(sent[0]["id"], "a");
  EXPECT_TRUE(saved().empty());
  EXPECT_EQ(ok("council_list", Json::object()), (Json{{"councils", Json::array()}}));

  // settings.json cannot be written: a folder stands where it goes.
  stdfs::remove(shared_->paths.settings());
  // The remove before this is needed because a folder cannot be made where a file already stands.
  stdfs::create_directories(shared_->paths.settings());
  EXPECT_FALSE(call("council_create", {{"name", "b"}}));
  // The settings in memory must match what they were before the failed save, and no event may tell
  // clients of a council that was not kept.
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(updates().empty());
}

}  // namespace
}  // namespace talvo::council

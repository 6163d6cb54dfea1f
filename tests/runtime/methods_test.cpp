// The method registry: which names it holds, the flags each carries, and the road of one request
// through a table (unknown names, guards, handler).
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/methods.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using namespace std::string_literals;

// Every exact name of the request interface, the council prefix and the drive methods.
// clang-format off
const std::vector<std::string_view> kExactNames = {
    "handshake", "snapshot", "event_get", "browser", "browser_reply", "set_focus",
    "emit", "get_settings", "set_settings", "quit_runtime", "take_pending_focus",
    "create_agent", "send", "retry", "steer", "interrupt", "answer_need", "cancel_item", "unqueue",
    "clear_queue", "wake_agent", "close_agent", "restart_agent", "clear_agent", "respawn", "mark_viewed",
    "set_agent_config", "agent_config", "set_skip_permissions", "set_auto_allow", "set_agent_title",
    "agent_transcript", "agent_history", "list_sessions", "agent_setup", "agent_terminals",
    "agent_terminal_read", "agent_terminal_write",
    "task_create", "task_update", "task_delete", "task_cancel", "task_reopen", "task_promote",
    "task_shelve", "task_complete", "task_done", "task_log", "task_activity", "task_set_lead",
    "create_worktree", "close_worktree", "join_worktrees", "rename_worktree", "list_joinable",
    "list_worktrees", "list_branches", "import_project", "discover_projects", "create_managed_project",
    "unload_project", "remove_lost", "reorder", "set_project_settings", "run_setup", "git_commit",
    "git_push", "git_diff", "git_stage", "git_rollback", "git_summary", "pr_merge", "repo_merge_methods",
    "work_items", "work_item", "work_item_close",
    "task_plan", "flow_list", "flow_get", "flow_put", "flow_delete", "flow_enable", "flow_run", "flow_runs",
    "flow_run_state", "flow_cancel_run", "flow_pause_run", "flow_rerun", "flow_revise", "flow_approve",
    "flow_cancel_scope", "flow_open_worktree", "flow_promote_template", "flow_events", "flow_node_output",
    "flow_node_transcript", "run_context", "task_create_hub", "task_hub_info", "task_mount", "task_unmount",
    "task_undo_archive", "github_status", "suggest_setup", "remote_pair", "remote_pair_answer",
    "remote_pair_cancel", "remote_unpair",
    "list_backends", "backend_config", "backend_quota", "upgrade_backend", "set_lineup_alias",
    "usage_overview", "session_usage", "read_file", "search_files", "grep_files", "stat_paths",
    "list_files", "resolve_file_path", "write_preview_html", "terminal_open", "terminal_write",
    "terminal_resize", "terminal_close", "terminal_states", "sign_in", "sign_out", "remote_macs",
    "account_devices", "account_remove_device",
};
// clang-format on
const std::vector<std::string_view> kDriveNames = {"remote_call", "remote_probe", "remote_attach",
                                                   "remote_detach"};

// Gathers the names of all registry rows that carry the flag, so a test can compare the whole set:
// a row that gains a flag by mistake fails the comparison just as one that lost it does. A set
// folds duplicates, so a name registered twice shows up only in the count test below.
std::set<std::string_view> names_with(MethodFlag flag) {
  std::set<std::string_view> out;
  for (const Method& m : methods().all()) {
    if (m.flags.has(flag)) out.insert(m.name);
  }
  return out;
}

// Checks both directions, since neither is enough alone: the first loop finds registered names
// that no list holds, the second finds listed names that were not registered.
TEST(MethodRegistry, HoldsEveryNameOfTheInterfaceExactlyOnce) {
  // Counts rows by name. A plain set would hide a second row of the same name.
  std::map<std::string_view, int> seen;
  for (const Method& m : methods().all()) ++seen[m.name];
  std::set<std::string_view> want(kExactNames.begin(), kExactNames.end());
  // The set drops repeats, so equal sizes prove that the list has none. A repeated entry stops the
  // test here, before the lists are merged.
  ASSERT_EQ(want.size(), kExactNames.size()) << "the list above names a method twice";
  // The council requests have one row between them, registered under the bare prefix, so no single
  // council name appears in the lists above.
  want.insert("council_");
  want.insert(kDriveNames.begin(), kDriveNames.end());
  for (const auto& [name, count] : seen) {
    EXPECT_TRUE(want.contains(name)) << name << " is not a method of the interface";
    EXPECT_EQ(count, 1) << name;
  }
  for (std::string_view name : want) EXPECT_TRUE(seen.contains(name)) << name << " is not registered";
  EXPECT_EQ(names_with(MethodFlag::prefix), (std::set<std::string_view>{"council_"}));
  EXPECT_EQ(names_with(MethodFlag::drive),
            std::set<std::string_view>(kDriveNames.begin(), kDriveNames.end()));
}

// Each line compares a complete set, so adding a flag to a method in the registry means adding its
// name here. The two guard sets have no name in common; what happens when one row has both guards
// is tested with the fake table further down.
TEST(MethodRegistry, FlagsSayWhoIsGuardedAndWhoReadsGitFromTheCache) {
  EXPECT_EQ(names_with(MethodFlag::council_member_guard),
            (std::set<std::string_view>{"send", "task_done", "task_complete", "task_delete", "task_cancel",
                                        "task_reopen", "task_create_hub"}));
  EXPECT_EQ(
      names_with(MethodFlag::flow_node_guard),
      (std::set<std::string_view>{"create_worktree", "flow_put", "flow_approve", "flow_cancel_run",
                                  "flow_rerun", "flow_revise", "task_plan", "task_mount", "task_unmount"}));
  // Flags combine on one row: task_done is in this set and also among the council guarded names.
  EXPECT_EQ(names_with(MethodFlag::fast_git),
            (std::set<std::string_view>{"reorder", "task_log", "task_done", "mark_viewed", "close_agent",
                                        "task_create", "task_update", "task_promote", "task_set_lead",
                                        "set_auto_allow", "set_agent_title", "rename_worktree",
                                        "set_lineup_alias", "set_project_settings"}));
  EXPECT_EQ(names_with(MethodFlag::handshake), (std::set<std::string_view>{"handshake"}));
  EXPECT_EQ(names_with(MethodFlag::in_loop), (std::set<std::string_view>{"quit_runtime"}));
  EXPECT_EQ(names_with(MethodFlag::workbench_only), (std::set<std::string_view>{"browser_reply"}));
  EXPECT_EQ(names_with(MethodFlag::waits), (std::set<std::string_view>{"browser", "session_usage"}));
  EXPECT_EQ(names_with(MethodFlag::waits_when_asked), (std::set<std::string_view>{"create_agent"}));
  EXPECT_EQ(names_with(MethodFlag::hides_pending_from_peers),
            (std::set<std::string_view>{"get_settings", "set_settings"}));
  // set_settings is the one name with this flag, and the refusal depends on the keys sent with it.
  // That is why the relay test passes params along with flags and name.
  EXPECT_EQ(names_with(MethodFlag::relay_forbids_remote_keys), (std::set<std::string_view>{"set_settings"}));
  // The names refused outright by flag. remote_pair and account_devices are not among them, yet
  // the next test expects a refusal for both, so this flag alone does not decide what a relay peer
  // may ask.
  EXPECT_EQ(names_with(MethodFlag::relay_forbidden),
            (std::set<std::string_view>{"quit_runtime", "sign_in", "sign_out"}));
}

// What a relay peer may ask, as the connection loop learns it from the runtime.
TEST(MethodRegistry, RelayPeersAreRefusedByFlagPrefixAndParams) {
  // Declared before the runtime, so it is destroyed after the test's handle on the runtime is
  // released.
  testing::TempDir dir;
  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  const struct {
    const char* method;
    // A nullptr here becomes a JSON null, so most rows also show that the decision copes with
    // params that are not an object.
    Json params;
    bool refused;
  } cases[] = {
      {"quit_runtime", nullptr, true},
      {"sign_in", nullptr, true},
      {"sign_out", nullptr, true},
      {"remote_pair", nullptr, true},
      {"remote_call", nullptr, true},
      {"remote_macs", nullptr, true},
      {"account_devices", nullptr, true},
      {"remote_not_a_method", nullptr, true},
      {"set_settings", Json{{"theme", "x"}, {"remote_room", "r"}}, true},
      {"set_settings", Json{{"notify_done", true}}, false},
      {"get_settings", Json{{"remote_room", "r"}}, false},
      {"snapshot", nullptr, false},
      {"handshake", nullptr, false},
      {"council_list", nullptr, false},
      {"Remote_x", nullptr, false},
  };
  // The flags come from the real registry and are judged together with name and params. For
  // set_settings, the single key remote_room is enough to refuse although theme stands beside it,
  // while notify_done alone passes. get_settings passes with the same remote_room key because it
  // lacks the flag. Remote_x passes because the match on the name is case sensitive.
  for (const auto& c : cases) {
    EXPECT_EQ(server::relay_refuses(rt->find_method(c.method).flags, c.method, c.params), c.refused)
        << c.method;
  }
  // A name with no row of its own resolves to the prefix row that covers it, and takes that row's
  // flags.
  EXPECT_TRUE(rt->find_method("council_anything").flags.has(MethodFlag::prefix));
  // An unknown name yields empty flags and not an error. So remote_not_a_method above can only be
  // refused by its name.
  EXPECT_EQ(rt->find_method("no_such_method").flags, MethodFlags{});
}

// ---------------------------------------------------------------------------------------------
// The road of one request, through a table of fake methods

std::vector<std::string> g_calls;
// The guards below are free functions without state of their own, so tests steer them through
// these switches and read the result from the call list. SetUp resets them, otherwise a refusal
// switched on in one test would carry over into the next.
bool g_council_refuses = false;
bool g_flow_refuses = false;

// Logs before it decides, so a refused request still shows that this guard was asked.
Result<void> council_guard(Runtime&, std::string_view method, const Params&) {
  g_calls.push_back("council " + std::string(method));
  if (g_council_refuses) return fail(error::Error::msg("a council member may not do that"));
  return {};
}

// Logs the tag as well, which proves that the request's params reach the guard: "flow both t" for
// method both with tag t, and "-" in place of a missing tag.
Result<void> flow_guard(Runtime&, std::string_view method, const Params& p) {
  g_calls.push_back("flow " + std::string(method) + " " + p.opt_text("tag").value_or("-"));
  if (g_flow_refuses) return fail(error::Error::msg("a flow node may not do that"));
  return {};
}

// Takes no method name, so its log entry is the same for each row it serves. A missing tag is
// answered as null.
Result<Reply> answer(Runtime&, const Params& p) {
  g_calls.push_back("handler");
  return Json{{"tag", p.raw("tag", nullptr)}};
}

// The other handler shape, which also receives the method name and logs it.
Result<Reply> answer_named(Runtime&, std::string_view method, const Params&) {
  g_calls.push_back("named " + std::string(method));
  return Json::object();
}

// One row for each shape the lookup must tell apart. not_built has both guards but no handler, and
// named_ leaves the third field null and puts its handler in the fourth. The array has static
// storage, so the span that the fixture's table is built from stays valid.
constexpr Method kFake[] = {
    {"both", MethodFlag::council_member_guard | MethodFlag::flow_node_guard, answer},
    {"flow_only", MethodFlag::flow_node_guard, answer},
    {"plain", {}, answer},
    {"not_built", MethodFlag::council_member_guard | MethodFlag::flow_node_guard},
    {"fake_", MethodFlag::prefix, answer},
    {"named_", MethodFlag::prefix, nullptr, answer_named},
};

// Sends requests through call_method with the fake table and the recording guards. A real runtime
// is still needed, because guards and handlers take a reference to one.
class MethodRoad : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the bodies may dereference rt_
  // without checking it.
  void SetUp() override {
    rt_ = testing::make_test_runtime(dir_.path());
    ASSERT_TRUE(rt_);
    g_calls.clear();
    g_council_refuses = false;
    g_flow_refuses = false;
  }

  // The outcome's text ("<ok>" for a value) and the calls made on the way, in order.
  std::pair<std::string, std::vector<std::string>> run(std::string_view method,
                                                       const Json& params = Json::object()) {
    // Cleared on each run, so one test can make several requests and compare only the calls of the
    // latest.
    g_calls.clear();
    auto r = call_method(*rt_, table_, Guards{council_guard, flow_guard}, method, params);
    // The reply's content is dropped: these tests compare the path taken and the error text, not
    // the value.
    return {r ? std::string("<ok>") : r.error().fmt(), g_calls};
  }

  // Must stand before rt_: members are destroyed in reverse order, so the runtime handle goes
  // before its folder.
  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
  MethodTable table_{std::span<const Method>(kFake)};
};

// The switches are turned on one after the other and stay on, so the order of the blocks matters.
TEST_F(MethodRoad, CouncilGuardFirstThenFlowGuardThenHandler) {
  using Calls = std::vector<std::string>;
  const Json params = {{"tag", "t"}};
  EXPECT_EQ(run("both", params), std::pair("<ok>"s, Calls{"council both", "flow both t", "handler"}));
  EXPECT_EQ(run("flow_only", params), std::pair("<ok>"s, Calls{"flow flow_only t", "handler"}));
  EXPECT_EQ(run("plain", params), std::pair("<ok>"s, Calls{"handler"}));
  // Found through the prefix row fake_, which has no guard flags, so only the handler is logged.
  EXPECT_EQ(run("fake_anything"), std::pair("<ok>"s, Calls{"handler"}));

  // The council guard is still asked first and lets the request pass. The flow guard then refuses,
  // and the missing "handler" entry shows that the request stopped there.
  g_flow_refuses = true;
  EXPECT_EQ(run("both", params),
            std::pair("a flow node may not do that"s, Calls{"council both", "flow both t"}));
  // Both guards would now refuse. The council's text comes back and the flow guard is not asked,
  // so the first refusal ends the request.
  g_council_refuses = true;
  EXPECT_EQ(run("both", params), std::pair("a council member may not do that"s, Calls{"council both"}));
  // A row without guard flags is answered even while both guards refuse.
  EXPECT_EQ(run("plain", params), std::pair("<ok>"s, Calls{"handler"}));
}

// A prefix row's named handler serves every name under the prefix and is told which one.
TEST_F(MethodRoad, NamedHandlerGetsTheFullMethodName) {
  using Calls = std::vector<std::string>;
  // The handler is given the whole name, not the part after the prefix.
  EXPECT_EQ(run("named_one"), std::pair("<ok>"s, Calls{"named named_one"}));
  // The bare prefix matches its own row too.
  EXPECT_EQ(run("named_"), std::pair("<ok>"s, Calls{"named named_"}));
}

// The council guard is set to refuse, so if it ran before the handler check, not_built would
// return the guard's text and leave an entry in the call list.
TEST_F(MethodRoad, NamesWithoutAHandlerAreUnknownBeforeAnyGuard) {
  using Calls = std::vector<std::string>;
  g_council_refuses = true;
  // not_built has a row but no handler. fake lacks the underscore of the prefix fake_, and Plain
  // and "plain " differ from plain by case and by a trailing space, so lookup neither folds case
  // nor trims.
  for (const char* name : {"not_built", "nope", "fake", "Plain", "plain "}) {
    EXPECT_EQ(run(name), std::pair(fmt::format("unknown method {}", name), Calls{})) << name;
  }
}

// Through the runtime itself: names registered ahead of their handlers answer as unknown ones do.
TEST_F(MethodRoad, RuntimeAnswersUnbuiltNamesAsUnknown) {
  // These go through dispatch and the real registry, not the fake table. council_foo is covered by
  // the prefix row, and the two remote names have drive rows, yet the error text is the same as
  // for a name with no row.
  for (const char* name : {"council_", "council_foo", "remote_probe", "remote_attach"}) {
    auto r = rt_->dispatch(name, Json::object());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().fmt(), fmt::format("unknown method {}", name));
  }
}

}  // namespace
}  // namespace talvo::runtime

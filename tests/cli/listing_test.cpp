// What the listing and worktree commands send, and how they read answers a runtime may give.
#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/conn.h"
#include "support/scripted_runtime.h"
#include "support/base/temp_dir.h"

namespace talvo::cli {
namespace {

using namespace scripted;
using testing::ScopedEnv;
using testing::TempDir;

// One project, one worktree and one agent in it. Each list holds its single object inside one more
// pair of braces; without that pair the list would turn into a plain object. The chain from the
// agent to w1 to p1 is what leads a command to the caller's project.
const Json kSnapshot{{"projects",
                      {{{"id", "p1"},
                        {"name", "web"},
                        {"path", "/src/web"},
                        {"worktrees", {{{"id", "w1"}, {"name", "web"}, {"path", "/src/web"}}}}}}},
                     {"agents", {{{"id", "abcdef01-0000"}, {"worktree_id", "w1"}}}}};

TEST(WorktreeNew, SendsTheProjectLabelBranchAndCallerAndPrintsThePath) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_AGENT_ID", "abcdef01");
  // The peer reads in the order the two commands send: a snapshot request, then a create request,
  // for each command in turn.
  ScriptedRuntime rt(tmp / "s", [](Peer& p) {
    shake(p);
    p.answer(p.read_request(), kSnapshot);
    const Json create = p.read_request();
    EXPECT_EQ(create["method"], "create_worktree");
    // Without --project the caller's worktree decides; without --branch the label is the branch.
    EXPECT_EQ(
        create["params"],
        (Json{{"branch", "lbl"}, {"caller_agent_id", "abcdef01"}, {"label", "lbl"}, {"project_id", "p1"}}));
    Json after = kSnapshot;
    // Only this copy holds w2, so /wt/lbl has to come from the snapshot inside the answer, looked
    // up by its worktree_id, and not from the snapshot fetched before the create.
    after["projects"][0]["worktrees"].push_back(Json{{"id", "w2"}, {"name", "lbl"}, {"path", "/wt/lbl"}});
    p.answer(create, Json{{"worktree_id", "w2"}, {"snapshot", after}});
    p.answer(p.read_request(), kSnapshot);
    const Json again = p.read_request();
    EXPECT_EQ(
        again["params"],
        (Json{{"branch", "b"}, {"caller_agent_id", "abcdef01"}, {"label", "l2"}, {"project_id", "p1"}}));
    p.answer(again, Json{{"worktree_id", "w9"}});  // no snapshot: nothing to print
  });
  auto conn = Conn::open_at(tmp / "s");
  ASSERT_TRUE(conn) << conn.error().fmt();
  EXPECT_EQ(run_on(*conn, {"worktree", "new", "lbl"}), "/wt/lbl");
  // Here the label l2 stands between two options and is still told apart from their values.
  EXPECT_EQ(worktree_new(*conn, {"--branch", "b", "l2", "--project", "p1"}), "");
}

TEST(WorktreeNew, AnUnknownProjectSendsNoRequest) {
  TempDir tmp;
  ScriptedRuntime rt(tmp / "s", [](Peer& p) {
    shake(p);
    p.answer(p.read_request(), kSnapshot);
    // The read gives null when no further request came. The project is checked against the
    // snapshot, so the refusal falls before create_worktree is sent.
    EXPECT_EQ(p.read_request(), nullptr) << "a request after the refusal";
  });
  auto conn = Conn::open_at(tmp / "s");
  ASSERT_TRUE(conn) << conn.error().fmt();
  auto r = worktree_new(*conn, {"x", "--project", "nope"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "no such project: nope (see `vesk projects`)");
}

TEST(Backends, FailingSettingsLeaveTheFirstInstalledAsDefault) {
  TempDir tmp;
  ScriptedRuntime rt(tmp / "s", [](Peer& p) {
    shake(p);
    const Json list = p.read_request();
    EXPECT_EQ(list["method"], "list_backends");
    // Entry a is not installed, which makes b the first candidate for the default. Entry d has no
    // name and a string in ok: its name column stays blank and it counts as not installed.
    p.answer(list, Json{{"backends",
                         {{{"id", "a"}, {"name", "A"}, {"ok", false}},
                          {{"id", "b"}, {"name", "B"}, {"ok", true}},
                          {{"id", "c"}, {"name", "C"}, {"ok", true}},
                          {{"id", "d"}, {"ok", "yes"}}}}});
    const Json settings = p.read_request();
    EXPECT_EQ(settings["method"], "get_settings");
    // The error answers the settings request by its id. The command drops it and still prints the
    // list, with a default picked from the backends.
    p.send(protocol::Frame::err(settings["id"], "io", "settings unreadable").to_line() + "\n");
  });
  auto conn = Conn::open_at(tmp / "s");
  ASSERT_TRUE(conn) << conn.error().fmt();
  EXPECT_EQ(backends(*conn, {}),
            "a          A                  not installed\n"
            "b          B                  installed\n"
            "c          C                  installed\n"
            "d                             not installed\n"
            "\ndefault: b  (vesk spawn with no --backend)");
}

}  // namespace
}  // namespace talvo::cli

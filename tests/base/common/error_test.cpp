#include "base/common/error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvo::error {
namespace {

TEST(Error, CodesMessagesAndDetails) {
  struct Case {
    Error e;
    std::string_view code;
    std::string message;
    std::string data;
  };
  const Case cases[] = {
      {Error::already_running(), "already_running", "runtime already running", "null"},
      {Error::protocol_mismatch(11, 12, "m"), "protocol_mismatch", "m", R"({"client":11,"runtime":12})"},
      {Error::backend_missing("no claude"), "backend_missing", "no claude", "null"},
      {Error::not_git(), "not_git", "not a git repository", "null"},
      {Error::occupied_branch("main"), "occupied_branch", "branch main is already used by another worktree",
       R"({"branch":"main"})"},
      {Error::occupied_path("/a b"), "occupied_path", "path already exists: /a b", R"({"path":"/a b"})"},
      {Error::dirty(1, 2, 3, "dirty!"), "dirty", "dirty!",
       R"({"uncommitted":1,"unreferenced":3,"untracked":2})"},
      {Error::cannot_remove_main(), "cannot_remove_main", "the main worktree cannot be removed", "null"},
      {Error::lost(), "lost", "worktree path is gone", "null"},
      {Error::no_worktree(), "no_worktree", "no worktree selected", "null"},
      {Error::outside_worktree("/x"), "outside_worktree", "path is outside this Worktree: /x",
       R"({"path":"/x"})"},
      {Error::attach_too_large(99, "/f"), "attach_too_large", "attachment too large (99 bytes): /f",
       R"({"bytes":99,"path":"/f"})"},
      {Error::empty_prompt(), "empty_prompt", "empty prompt", "null"},
      {Error::already_sent(), "already_sent", "already sent", "null"},
      {Error::unknown_agent(), "unknown_agent", "unknown agent", "null"},
      {Error::boot_failed("a1", "boom"), "boot_failed", "boom", R"({"agent_id":"a1"})"},
      {Error::spawn_timeout(30, "a1"), "spawn_timeout", "still starting after 30s", R"({"agent_id":"a1"})"},
      {Error::unknown_project(), "unknown_project", "unknown project", "null"},
      {Error::unknown_worktree(), "unknown_worktree", "unknown worktree", "null"},
      {Error::unknown_task(), "unknown_task", "unknown task", "null"},
      {Error::git("bad ref"), "git", "git: bad ref", "null"},
      {Error::gh_missing(), "gh_missing", "GitHub CLI isn't installed.", "null"},
      {Error::gh_signed_out(), "gh_signed_out", "GitHub CLI isn't signed in.", "null"},
      {Error::io("disk"), "io", "disk", "null"},
      {Error::holder("gone"), "holder", "holder: gone", "null"},
      {Error::msg("Something."), "error", "Something.", "null"},
  };
  EXPECT_EQ(std::size(cases), kKindCount);
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.fmt(), c.message) << c.code;
    EXPECT_EQ(c.e.data().dump(), c.data) << c.code;
  }
}

TEST(Error, FromIo) {
  EXPECT_EQ(Error::from_errno(ENOENT).fmt(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno(ENOENT).code(), "io");
  EXPECT_EQ(Error::from_errno(ENOENT, "/a/b").fmt(), "No such file or directory (os error 2)")
      << "only a refused access names the file";
  EXPECT_EQ(std::string(kMacPermissionHint).size(), 115u);

  // A refused access, by either error, is the permission hint, which names the file when known.
  for (const std::error_code ec :
       {std::make_error_code(std::errc::permission_denied),
        std::make_error_code(std::errc::operation_not_permitted),
        std::error_code(EACCES, std::system_category()), std::error_code(EPERM, std::system_category())}) {
    const Error named = Error::from_io(ec, "/data/settings.json");
    const Error unnamed = Error::from_io(ec);
    EXPECT_EQ(named.code(), "io");
#ifdef __APPLE__
    EXPECT_EQ(named.fmt(), kMacPermissionHint) << ec.message();
    EXPECT_EQ(unnamed.fmt(), kMacPermissionHint) << ec.message();
#else
    EXPECT_EQ(named.fmt(), "Permission denied for /data/settings.json. Check its owner and permission bits.")
        << ec.message();
    EXPECT_EQ(unnamed.fmt(), "Permission denied. Check the owner and permission bits of the files involved.")
        << ec.message();
#endif
  }
  // A path that is not UTF-8 is shown with the replacement character.
  EXPECT_EQ(Error::occupied_path("/a\xff").fmt(), "path already exists: /a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace talvo::error

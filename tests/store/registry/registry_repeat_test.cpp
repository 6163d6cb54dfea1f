// A registry file whose repeated keys nest inside one another is a damaged file like any other:
// it is moved aside and the runtime starts empty.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "store/registry/registry.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::registry {
namespace {

namespace stdfs = std::filesystem;

// Pins the exact parse error that Registry::from_text gives for each damaged text, then writes the
// same text to disk for Registry::load. The load has to succeed with an empty registry, rename the
// file and say so on stderr. One reason string serves both halves, so the message a user sees is
// the parser's own.
TEST(RegistryRepeatedKeys, NestedRepeatsInAReplacedListAreADamagedFile) {
  struct Case {
    const char* name;
    const char* text;
    const char* reason;
  };
  // Both texts also repeat id inside a worktree, yet the error names the outer projects. Its
  // column is the last character of the second projects value: the key and colon end at column
  // 183, so [] ends at 185 and 7 at 184.
  const Case cases[] = {
      {"later list is empty",
       R"({"projects":[{"id":"p","path":"/nonexistent/p","kind":"git","worktrees":[)"
       R"({"id":"w","id":"w2","path":"/nonexistent/w","name":"w","is_main":true,"lost":false}]}],)"
       R"("agents":[],"projects":[]})",
       "duplicate field `projects` at line 1 column 185"},
      {"later value is not a list",
       R"({"projects":[{"id":"p","path":"/nonexistent/p","kind":"git","worktrees":[)"
       R"({"id":"w","id":"w2","path":"/nonexistent/w","name":"w","is_main":true,"lost":false}]}],)"
       R"("agents":[],"projects":7})",
       "duplicate field `projects` at line 1 column 184"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path file = dir / "registry.json";
    testing::write_file(file, c.text);
    const auto direct = Registry::from_text(c.text);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().fmt(), c.reason);

    testing::StderrCapture err;
    auto reg = Registry::load(file);
    ASSERT_TRUE(reg) << reg.error().fmt();
    EXPECT_EQ(*reg, Registry{});
    EXPECT_FALSE(stdfs::exists(file));
    stdfs::path kept;
    // The end of the new name is not fixed, so the file is found by its prefix; kept stays empty
    // when none matches.
    for (const auto& e : stdfs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("registry.json.corrupt-")) kept = e.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(*fs::read_file(kept), c.text);
    EXPECT_TRUE(err.wait_for(std::string("didn't parse (") + c.reason + "); kept it at " + kept.string()))
        << err.text();
  }
}

}  // namespace
}  // namespace talvo::registry

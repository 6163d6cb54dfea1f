/*
 * Checks how a setup script is suggested for a project folder: a script found in another tool's
 * configuration is adopted, and when none is usable the commands are assembled from the lock files
 * and manifests present. The table cases write their files into a fresh folder, call suggest and
 * compare the script and the reasons given for it. Two more tests cover ignored environment files,
 * which need a git repository, and the limits on which files are read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "git/git_fixture.h"
#include "github/setup.h"
#include "support/base/temp_dir.h"

namespace talvo::setup {
namespace {

using testing::TempDir;

// One project layout and what suggest must answer for it. The reasons are compared as a whole
// list, so their order and number count too.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::string script;
  std::vector<std::string> reasons;
};

TEST(SetupSuggestion, AdoptsOrAssemblesInTheFixedOrder) {
  // In the first row the blanks around the adopted script go and $CONDUCTOR_ROOT_PATH becomes
  // $VESK_PROJECT_ROOT, while the braced form stays as it is; the lock file beside it adds no
  // command. In the third row the array ["a",1] holds a value that is not a string, so it is
  // dropped whole and the plain setup-worktree value c is used. A blank script counts as none, so
  // go.mod decides there.
  const std::vector<Case> cases = {
      {"conductor script adopted",
       {{"conductor.json",
         R"({"scripts":{"setup":"  cp $CONDUCTOR_ROOT_PATH/.env .\nln -s $CONDUCTOR_ROOT_PATH/x ${CONDUCTOR_ROOT_PATH}  "}})"},
        {"package-lock.json", "{}"}},
       "cp $VESK_PROJECT_ROOT/.env .\nln -s $VESK_PROJECT_ROOT/x ${CONDUCTOR_ROOT_PATH}",
       {"conductor.json already has one"}},
      {"cursor unix array",
       {{".cursor/worktrees.json",
         R"({"setup-worktree-unix":["a $ROOT_WORKTREE_PATH","b"],"setup-worktree":"c"})"}},
       "a $VESK_PROJECT_ROOT\nb",
       {".cursor/worktrees.json already has one"}},
      {"cursor fallback after a bad array",
       {{".cursor/worktrees.json", R"({"setup-worktree-unix":["a",1],"setup-worktree":"c"})"}},
       "c",
       {".cursor/worktrees.json already has one"}},
      {"blank adoption falls through",
       {{"conductor.json", R"({"scripts":{"setup":"   "}})"}, {"go.mod", "module x"}},
       "go mod download",
       {"go.mod found"}},
      {"bun before yarn", {{"bun.lockb", ""}, {"yarn.lock", ""}}, "bun install", {"bun.lockb found"}},
      {"npm with its setup script",
       {{"package.json", R"({"scripts":{"setup":"x"}})"}},
       "npm install\nnpm run setup",
       {"package.json found", "package.json has a setup script"}},
      {"setup before bootstrap",
       {{"package-lock.json", "{}"}, {"package.json", R"({"scripts":{"bootstrap":"y","setup":"x"}})"}},
       "npm ci\nnpm run setup",
       {"package-lock.json found", "package.json has a setup script"}},
      {"python venv",
       {{"requirements.txt", "x"}},
       "python3 -m venv .venv && .venv/bin/pip install -r requirements.txt",
       {"requirements.txt found"}},
      {"uv before poetry", {{"uv.lock", ""}, {"poetry.lock", ""}}, "uv sync", {"uv.lock found"}},
      {"every group in order",
       {{".mise.toml", ""},
        {"go.mod", ""},
        {"Gemfile.lock", ""},
        {"Pipfile.lock", ""},
        {"pnpm-lock.yaml", ""},
        {"package.json", R"({"scripts":{"bootstrap":"b"}})"},
        {".gitmodules", ""}},
       "git submodule update --init --recursive\npnpm install\npnpm run bootstrap\npipenv install\nbundle "
       "install\ngo mod download\nmise install",
       {".gitmodules found", "pnpm-lock.yaml found", "package.json has a bootstrap script",
        "Pipfile.lock found", "Gemfile.lock found", "go.mod found", ".mise.toml found"}},
      {"nothing", {}, "", {}},
  };
  // Within one language the first match wins, as bun does over yarn and uv over poetry, while
  // different groups add up. The row with every group lists its files in another order than the
  // expected commands, so the order must come from suggest and not from how the files were
  // written.
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [rel, content] : c.files) {
      std::filesystem::create_directories((dir / rel).parent_path());
      testing::write_file(dir / rel, content);
    }
    const Suggestion s = suggest(dir.path());
    EXPECT_EQ(s.script, c.script) << c.name;
    EXPECT_EQ(s.reasons, c.reasons) << c.name;
  }
  // A folder that does not exist gives the empty suggestion instead of an error, with both keys
  // present.
  EXPECT_EQ(suggest("/no/such/folder").to_json(), (Json{{"reasons", Json::array()}, {"script", ""}}));
}

TEST(SetupSuggestion, OnlyIgnoredEnvironmentFilesAreCopied) {
  TempDir dir;
  const auto repo = testing::gitfx::make_repo(dir / "repo");
  testing::write_file(repo / ".gitignore", ".env.local\n");
  testing::write_file(repo / ".env", "TRACKED=1\n");
  testing::write_file(repo / ".env.local", "SECRET=1\n");
  // A new worktree holds what is committed. Once .env is in the commit it arrives by itself and
  // must not be copied; .env.local stays ignored and has to come from the project root.
  testing::gitfx::sh(repo, {"add", ".gitignore", ".env"});
  testing::gitfx::sh(repo, {"commit", "-q", "-m", "env"});
  const Suggestion s = suggest(repo);
  EXPECT_EQ(s.script, "cp \"$VESK_PROJECT_ROOT/.env.local\" .env.local");
  EXPECT_EQ(s.reasons,
            std::vector<std::string>{".env.local is ignored by git, so new worktrees don't get it"});
}

// A file that may be adopted is read only when it is a regular file of at most 1 MiB: a link to a
// device that never ends, a pipe nobody writes to and a file past the cap count as no file, and
// the suggestion falls through to the next source.
TEST(SetupSuggestion, OnlySmallRegularFilesAreRead) {
  const std::string adopted = R"({"scripts":{"setup":"make"}})";
  const std::size_t cap = std::size_t{1} << 20;
  struct FileCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string script;
  };
  // The JSON text is 28 bytes long and the cap 1,048,576, so 1,048,548 blanks bring the file
  // exactly to the cap and one more passes it. Trailing blanks leave the JSON valid, which makes
  // the size the only difference between the first two rows.
  const std::vector<FileCase> cases = {
      {"exactly the cap",
       [&](const auto& p) { testing::write_file(p, adopted + std::string(cap - adopted.size(), ' ')); },
       "make"},
      {"one byte past the cap",
       [&](const auto& p) { testing::write_file(p, adopted + std::string(cap - adopted.size() + 1, ' ')); },
       "go mod download"},
      {"a link to the zero device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "go mod download"},
      {"a pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "go mod download"},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, "go mod download"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The fallback source: "go mod download" as the answer tells that conductor.json was passed
    // over, "make" that it was read.
    testing::write_file(dir / "go.mod", "module x");
    c.make(dir / "conductor.json");
    EXPECT_EQ(suggest(dir.path()).script, c.script) << c.name;
  }
}

}  // namespace
}  // namespace talvo::setup

/*
 * Checks where the account token is kept: in the Secret Service through `secret-tool`, in a
 * private file under the data root, or in the macOS keychain through `security`. Small shell
 * scripts play both tools, and a ScopedEnv variable points the code at a script or at a path that
 * does not exist, so it has to be set before the first token call. The scripts keep or record what
 * they were given. The tests can thus compare the exact arguments and input, and see that the
 * token stays out of argument lists and error texts.
 */
#include "platform/token_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::platform {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kService = "app.test.account";

// A `secret-tool` that keeps items in files of its own folder, keyed by the service attribute
// ("store" reads the secret from standard input); one that fails every call as a tool without a
// reachable Secret Service does; or one that answers look-ups but refuses to store.
struct FakeSecretTool {
  enum class Mode { answering, failing, refusing_store };

  // The script finds the service name by position. `store --label=L service NAME ...` has it in
  // $4, while `lookup service NAME` and `clear service NAME` have it in $3. A look-up of an absent
  // item exits 1 without output. When storing is refused, look-up and clear still work.
  FakeSecretTool(const stdfs::path& dir, Mode mode)
      : program(
            dir, "secret-tool",
            mode == Mode::failing
                ? "echo 'secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY' >&2; exit 1"
                : "items='" + (dir / "items").string() +
                      "'; mkdir -p \"$items\"\n"
                      "case \"$1\" in\n"
                      "  store) " +
                      (mode == Mode::refusing_store ? std::string("echo 'collection is locked' >&2; exit 1")
                                                    : std::string("cat > \"$items/$4\"")) +
                      " ;;\n"
                      "  lookup) [ -f \"$items/$3\" ] || exit 1; cat \"$items/$3\" ;;\n"
                      "  clear) rm -f \"$items/$3\" ;;\n"
                      "esac"),
        items(dir / "items") {}

  testing::FakeProgram program;
  // The script creates this folder when it runs, so a test that plants an item beforehand has to
  // create it first.
  stdfs::path items;
};

// A `security` that records its arguments and standard input, then ends with `exit_code` after
// echoing that input to standard error (as the tool repeats a refused command).
struct FakeSecurity {
  // Standard input is saved before anything else happens, so it is on record for failing runs too.
  // `out` is placed between single quotes in the script and must not contain one itself.
  FakeSecurity(const stdfs::path& dir, int exit_code, std::string out = "")
      : program(dir, "security",
                "cat > '" + (dir / "security.stdin").string() + "'\n" +
                    (exit_code != 0 ? "cat '" + (dir / "security.stdin").string() + "' >&2\n" : "") +
                    (out.empty() ? "" : "printf '%s\\n' '" + out + "'\n") + "exit " +
                    std::to_string(exit_code)),
        stdin_file(dir / "security.stdin") {}

  // Every run overwrites the file, so this is the input of the latest run, or an empty string when
  // the file cannot be read.
  std::string input() const { return fs::read_file(stdin_file).value_or(""); }

  testing::FakeProgram program;
  stdfs::path stdin_file;
};

// Drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular file
// with st_mode 0100600 compares as 0600.
mode_t file_mode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}
// Writing into a file keeps its inode number, while renaming another file over it brings in a new
// one.
ino_t inode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST(TokenStoreFile, WithoutSecretServiceTheTokenIsAPrivateFileReplacedByRename) {
  testing::TempDir tmp;
  const auto root = tmp / "data";
  stdfs::create_directories(root);
  testing::ScopedEnv env;
  // With no program at this path the token goes to the file, and a real secret-tool on the machine
  // is left alone.
  env.set("TALVO_PROGRAM_SECRET_TOOL", (tmp / "no-such-secret-tool").string());
  const auto file = secret_store::token_file(root);

  EXPECT_EQ(load_token(root, kService), std::nullopt);
  ASSERT_TRUE(store_token(root, kService, "first.token.a"));
  EXPECT_EQ(fs::read_file(file).value_or(""), "first.token.a");
  EXPECT_EQ(file_mode(file), 0600);
  const auto before = inode(file);
  ASSERT_TRUE(store_token(root, kService, "second.token.b"));
  EXPECT_NE(inode(file), before) << "replaced by a rename, not rewritten in place";
  // The replacement is a new file with a mode of its own, so the first check says nothing about
  // it.
  EXPECT_EQ(file_mode(file), 0600);
  EXPECT_EQ(load_token(root, kService), "second.token.b");

  // A store that cannot write keeps the old token, and its error does not hold the new one.
  stdfs::create_directories(fs::tmp_sibling(file) / "blocker");
  // A folder with something in it now stands at the temporary path, so it can be neither opened
  // for writing nor deleted like a plain file.
  auto failed = store_token(root, kService, "third.token.c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt().find("third.token.c"), std::string::npos) << failed.error().fmt();
  EXPECT_EQ(load_token(root, kService), "second.token.b");
  stdfs::remove_all(fs::tmp_sibling(file));

  clear_token(root, kService);
  clear_token(root, kService);  // twice is harmless
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(load_token(root, kService), std::nullopt);
}

// Surrounding white space is trimmed before the test for emptiness: " \n" leaves nothing and
// counts as no token, while " a.b.c\n" gives "a.b.c".
TEST(TokenStoreFile, BlankFileIsNoToken) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TALVO_PROGRAM_SECRET_TOOL", (tmp / "no-such-secret-tool").string());
  ASSERT_TRUE(fs::write_atomic(secret_store::token_file(tmp.path()), " \n", 0600));
  EXPECT_EQ(load_token(tmp.path(), kService), std::nullopt);
  ASSERT_TRUE(fs::write_atomic(secret_store::token_file(tmp.path()), " a.b.c\n", 0600));
  EXPECT_EQ(load_token(tmp.path(), kService), "a.b.c");
}

TEST(TokenStoreSecretService, AnsweringServiceHoldsTheTokenAndNoFileIsLeft) {
  testing::TempDir tmp;
  FakeSecretTool tool(tmp.path(), FakeSecretTool::Mode::answering);
  testing::ScopedEnv env;
  env.set("TALVO_PROGRAM_SECRET_TOOL", tool.program.path().string());
  const auto file = secret_store::token_file(tmp.path());
  // A file from a time without a Secret Service goes once the service holds the token.
  ASSERT_TRUE(fs::write_atomic(file, "old.file.token", 0600));

  ASSERT_TRUE(store_token(tmp.path(), kService, "new.service.token"));
  const auto run = tool.program.wait_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, (std::vector<std::string>{"store", "--label=app.test.account", "service",
                                                 "app.test.account", "account", "app-token"}));
  // Argument lists can be seen by other processes on the machine, so the token has to travel on
  // standard input.
  for (const auto& arg : run->args) EXPECT_EQ(arg.find("new.service.token"), std::string::npos);
  // The script copies its input byte for byte, so equality also shows that no line feed was added
  // to the token.
  EXPECT_EQ(fs::read_file(tool.items / std::string(kService)).value_or(""), "new.service.token");
  EXPECT_FALSE(stdfs::exists(file));
  // The file is gone by now, so this answer can come from the service alone.
  EXPECT_EQ(load_token(tmp.path(), kService), "new.service.token");

  clear_token(tmp.path(), kService);
  EXPECT_FALSE(stdfs::exists(tool.items / std::string(kService)));
  EXPECT_EQ(load_token(tmp.path(), kService), std::nullopt);
}

TEST(TokenStoreSecretService, FailingToolFallsBackToTheFile) {
  testing::TempDir tmp;
  FakeSecretTool tool(tmp.path(), FakeSecretTool::Mode::failing);
  testing::ScopedEnv env;
  env.set("TALVO_PROGRAM_SECRET_TOOL", tool.program.path().string());
  ASSERT_TRUE(store_token(tmp.path(), kService, "file.kept.token"));
  // Shows that the tool was tried first and that the file was used because it failed.
  EXPECT_TRUE(tool.program.ran());
  EXPECT_EQ(fs::read_file(secret_store::token_file(tmp.path())).value_or(""), "file.kept.token");
  EXPECT_EQ(load_token(tmp.path(), kService), "file.kept.token");
}

TEST(TokenStoreSecretService, AServiceThatRefusesTheNewTokenDoesNotShadowTheFile) {
  testing::TempDir tmp;
  FakeSecretTool tool(tmp.path(), FakeSecretTool::Mode::refusing_store);
  testing::ScopedEnv env;
  env.set("TALVO_PROGRAM_SECRET_TOOL", tool.program.path().string());
  stdfs::create_directories(tool.items);
  ASSERT_TRUE(fs::write_atomic(tool.items / std::string(kService), "old.service.token"));
  // Confirms the starting point: the old item is there and the service answers with it.
  ASSERT_EQ(load_token(tmp.path(), kService), "old.service.token");
  ASSERT_TRUE(store_token(tmp.path(), kService, "new.file.token"));
  // The service still answers look-ups in this mode, so an old item left in place could win over
  // the file just written.
  EXPECT_EQ(load_token(tmp.path(), kService), "new.file.token");
}

TEST(TokenStoreKeychain, SecurityLinesCarryTheTokenOnStandardInputOnly) {
  testing::TempDir tmp;
  FakeSecurity security(tmp.path(), 0);
  testing::ScopedEnv env;
  env.set("TALVO_PROGRAM_SECURITY", security.program.path().string());

  ASSERT_TRUE(keychain::store(kService, "kc.token.value"));
  auto run = security.program.wait_run();
  ASSERT_TRUE(run);
  // With -i, `security` reads its commands from standard input, so the one carrying the token
  // never becomes an argument.
  EXPECT_EQ(run->args, std::vector<std::string>{"-i"});
  // "-U" replaces an earlier item in place; no "-A": other applications must ask.
  EXPECT_EQ(security.input(), "add-generic-password -U -s app.test.account -a app-token -w kc.token.value\n");

  keychain::clear(kService);
  // Waits for the second run to be on record; otherwise the next check could still see the
  // arguments of the store.
  ASSERT_TRUE(security.program.wait_runs(2));
  EXPECT_EQ(
      security.program.wait_run()->args,
      (std::vector<std::string>{"delete-generic-password", "-a", "app-token", "-s", "app.test.account"}));
}

TEST(TokenStoreKeychain, LoadAndRefusalTexts) {
  testing::TempDir tmp;
  {
    FakeSecurity found(tmp.path(), 0, "  kc.found.token ");
    testing::ScopedEnv env;
    env.set("TALVO_PROGRAM_SECURITY", found.program.path().string());
    // The script prints the token with spaces around it, so this also checks that the output is
    // trimmed.
    EXPECT_EQ(keychain::load(kService), "kc.found.token");
    EXPECT_EQ(found.program.wait_run()->args,
              (std::vector<std::string>{"find-generic-password", "-a", "app-token", "-s", "app.test.account",
                                        "-w"}));
  }
  {
    FakeSecurity refusing(tmp.path(), 1);
    testing::ScopedEnv env;
    env.set("TALVO_PROGRAM_SECURITY", refusing.program.path().string());
    // A failing tool counts as "no token" on load, without an error for the caller.
    EXPECT_EQ(keychain::load(kService), std::nullopt);
    // The script repeats the command it was sent on standard error, token included. The error
    // passes on the tool's message, so the token has to be swapped for "[token]" first.
    auto stored = keychain::store(kService, "kc.secret.value");
    ASSERT_FALSE(stored);
    const std::string text = stored.error().fmt();
    EXPECT_TRUE(text.starts_with("keychain refused the token: ")) << text;
    EXPECT_EQ(text.find("kc.secret.value"), std::string::npos) << text;
    EXPECT_NE(text.find("[token]"), std::string::npos) << text;
  }
  {
    testing::ScopedEnv env;
    // A tool that cannot be started has an error text of its own, distinct from that of a tool
    // that ran and refused.
    env.set("TALVO_PROGRAM_SECURITY", (tmp / "no-such-security").string());
    auto stored = keychain::store(kService, "kc.secret.value");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().fmt().starts_with("could not run security: ")) << stored.error().fmt();
  }
}

}  // namespace
}  // namespace talvo::platform

// The server's line loop on its streams: which lines get replies, how lines end, what ends the
// loop, and that a tool call holds the next line until its reply is out; then the same as the
// `talvo-cli mcp` program.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "cli/run.h"
#include "mcp/serve_harness.h"
#include "mcp/server.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/runtime_process.h"
#include "support/scripted_runtime.h"

namespace talvo::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace cli::scripted;
using harness::serve_text;
using harness::Served;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kPing7 = R"({"id":7,"jsonrpc":"2.0","result":{}})";

TEST(Serve, LinesAndTheirReplies) {
  ScopedEnv env;
  env.set("VESK_SOCK", "/nonexistent/runtime.sock").unset("VESK_AGENT_ID").unset("VESK_RUN");
  struct Case {
    const char* name;
    std::string input;
    std::string out;
    bool ok;
  };
  const std::string ping = R"({"id":7,"method":"ping"})";
  const std::string down =
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"vesk runtime is not running","type":"text"}],"isError":true}})";
  const Case cases[] = {
      {"nothing", "", "", true},
      {"blank and white-space lines", "\n   \n\t \r\n\n", "", true},
      {"spaces around JSON", "  " + ping + "  \n", kPing7 + "\n", true},
      {"CR LF endings", ping + "\r\n" + ping + "\r\n", kPing7 + "\n" + kPing7 + "\n", true},
      {"a last line without a line feed", ping + "\n" + ping, kPing7 + "\n" + kPing7 + "\n", true},
      {"notifications in between",
       R"({"method":"notifications/initialized"})"
       "\n" +
           ping + "\n",
       kPing7 + "\n", true},
      {"a broken line is answered and reading goes on", "{\n" + ping + "\n",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"
       "\n" +
           kPing7 + "\n",
       true},
      {"the runtime down, and reading goes on",
       R"({"id":2,"method":"tools/call","params":{"name":"task","arguments":{"action":"show"}}})"
       "\n" +
           ping + "\n",
       down + "\n" + kPing7 + "\n", true},
      {"the runtime down for every tool",
       R"({"id":2,"method":"tools/call","params":{"name":"browser","arguments":{"action":"ls"}}})"
       "\n"
       R"({"id":2,"method":"tools/call","params":{"name":"flow","arguments":{"action":"emit","topic":"t"}}})"
       "\n"
       R"({"id":2,"method":"tools/call","params":{"name":"council","arguments":{"action":"list"}}})"
       "\n",
       down + "\n" + down + "\n" + down + "\n", true},
      {"invalid UTF-8 ends it", ping + "\n\"\xff\"\n" + ping + "\n", kPing7 + "\n", false},
      {"invalid UTF-8 in a last line", ping + "\n\xc3", kPing7 + "\n", false},
  };
  for (const Case& c : cases) {
    const Served s = serve_text(c.input);
    EXPECT_EQ(s.out, c.out) << c.name;
    EXPECT_EQ(s.failure.empty(), c.ok) << c.name << ": " << s.failure;
  }
}

// The bytes waiting in a pipe.
int pending(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

TEST(Serve, AToolCallHoldsTheNextLineUntilItsReplyIsOut) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", "ag");
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  std::atomic<int> written_before_answer{-1};
  std::atomic<bool> answer_now{false};
  ScriptedRuntime rt(tmp / "s", [&](Peer& p) {
    shake(p);
    const Json req = p.read_request();
    if (req.is_null()) return;
    // The loop waits for this answer: nothing of the ping after the call is answered yet.
    written_before_answer = pending(out_pipe[0]);
    while (!answer_now) std::this_thread::yield();
    p.answer(req, Json{{"text", "pages: 1"}});
  });
  std::FILE* in = ::fdopen(in_pipe[0], "r");
  std::FILE* out = ::fdopen(out_pipe[1], "w");
  Result<void> result;
  std::thread loop([&] {
    result = serve(in, out);
    std::fclose(out);
  });
  const std::string lines =
      R"({"id":1,"method":"tools/call","params":{"name":"browser","arguments":{"action":"ls"}}})"
      "\n"
      R"({"id":7,"method":"ping"})"
      "\n";
  ASSERT_EQ(::write(in_pipe[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ASSERT_TRUE(testing::eventually([&] { return written_before_answer >= 0; }));
  EXPECT_EQ(written_before_answer, 0);
  answer_now = true;
  // Both replies arrive, in order, while the input is still open: each was flushed at once.
  std::string got;
  const std::string want =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"pages: 1","type":"text"}]}})"
      "\n" +
      kPing7 + "\n";
  ASSERT_TRUE(testing::eventually([&] {
    if (pending(out_pipe[0]) > 0) {
      char chunk[4096];
      const ssize_t n = ::read(out_pipe[0], chunk, sizeof chunk);
      if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
    }
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
  ::close(in_pipe[1]);
  loop.join();
  std::fclose(in);
  ::close(out_pipe[0]);
  EXPECT_TRUE(result) << result.error().fmt();
}

struct Ran {
  std::optional<int> code;
  std::optional<int> signal;
  std::string out;
  std::string err;
};

Ran talvo_cli(const cli::Args& words, const std::string& input) {
  proc::Command cmd;
  cmd.program = testing::talvo_cli_program();
  cmd.args = words;
  cmd.input = input;
  cmd.set_env("VESK_SOCK", "/nonexistent");
  cmd.unset_env("VESK_AGENT_ID");
  auto r = proc::run(cmd, {.timeout = std::chrono::seconds(30)});
  if (!r) return {std::nullopt, std::nullopt, "", r.error().fmt()};
  return {r->code, r->signal, r->out, r->err};
}

TEST(McpProgram, AnswersOnItsStandardStreams) {
  const Ran r = talvo_cli(
      {"mcp"},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"flow","arguments":{"action":"list"}}})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  text::for_each_line(r.out, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":)"))
      << lines[0];
  EXPECT_NE(lines[0].find(R"("protocolVersion":"2024-11-05","serverInfo":{"name":"vesk","version":"2.3.0"})"),
            std::string::npos)
      << lines[0];
  const Json tools = Json::parse(lines[1])["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "browser");
  EXPECT_EQ(tools[1]["name"], "task");
  EXPECT_EQ(tools[2]["name"], "flow");
  EXPECT_EQ(tools[3]["name"], "council");
  EXPECT_EQ(
      lines[2],
      R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"vesk runtime is not running","type":"text"}],"isError":true}})");
}

TEST(McpProgram, HelpAndFailures) {
  const Ran help = talvo_cli({"mcp", "--help"}, "");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, cli::help_text());

  const Ran bad = talvo_cli({"mcp"}, R"({"id":7,"method":"ping"})"
                                     "\n\xfe\xff\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, kPing7 + "\n");
  EXPECT_FALSE(bad.err.empty());
  EXPECT_TRUE(bad.err.ends_with("\n"));

  // Standard output closed by the reader: a write error on standard error and exit 1, not a
  // death by SIGPIPE. Enough replies to overflow any pipe buffer make sure a write fails.
  proc::Command cmd;
  cmd.program = "/bin/bash";
  cmd.args = {
      "-c",
      R"(yes '{"id":1,"method":"ping"}' | head -n 200000 | "$0" mcp 2>/dev/null | true; echo "${PIPESTATUS[2]}")",
      testing::talvo_cli_program().string()};
  auto closed = proc::run(cmd, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(closed) << closed.error().fmt();
  EXPECT_EQ(closed->out, "1\n");
}

}  // namespace
}  // namespace talvo::mcp

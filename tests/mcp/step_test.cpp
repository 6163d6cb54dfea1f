// The MCP server's JSON-RPC core: what each kind of line is answered with, byte for byte where the
// wire shows it, and the content items a tool's text becomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/json/json.h"
#include "mcp/server.h"
#include "support/base/temp_dir.h"

namespace talvo::mcp {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Stands for an absent worktree, run or agent, the three optional values that step_with_env takes
// after the line, in that order.
const std::optional<std::string> kNone;

// Runs a line with no worktree, run or agent, so the outcome rests on the line's text. Tests that
// need one of those values call step_with_env directly.
Step step_of(std::string_view line) { return step_with_env(line, kNone, kNone, kNone); }

// The reply a line gives, as written on the wire; "" for no reply, "<tool call>" for a call.
std::string wire(const Step& s) {
  // Step is a variant, and get_if gives null when it holds something other than a Reply, so
  // control falls through to the tests below.
  if (const auto* r = std::get_if<Reply>(&s)) return json::dump(r->message);
  if (std::holds_alternative<ToolCall>(s)) return "<tool call>";
  // Cancel and None both end up here as "", so wire cannot tell them apart. A test that cares
  // which one came back has to compare the Step itself, as ACancellationNamesItsRequest does.
  return "";
}

// Feeds whole lines through step_of and compares the reply text exactly, so spacing and member
// order count as well as the values. Expected texts therefore list their members alphabetically,
// as the replies do.
TEST(Step, EachLineGetsItsReply) {
  struct Case {
    const char* line;
    std::string reply;
  };
  // The id is null even for lines such as {"id":1,"method":"ping"} x, whose text does name one.
  // That differs from refused requests, which are answered under the id found in their text.
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";
  // The presence of the id member decides whether a line is a request: "id":null is answered,
  // while no id at all gives silence, and so does an array whose element has one. An absent or
  // non-string method is treated as an empty name, hence the message ending in "not found: ". An
  // unknown method is a JSON-RPC error with code -32601, but an unknown tool or a bad action is a
  // normal result marked isError.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"(   {"id":7,"method":"ping"}   )", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"{", parse_error},
      {R"({"id":1,"method":"ping"} x)", parse_error},
      {R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})", parse_error},
      {"", parse_error},
      {"   \t", parse_error},
      // No id: a notification, a batch, a bare value.
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", ""},
      {"7", ""},
      {R"("ping")", ""},
      {R"({"id":1})", R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":5})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"Browser","arguments":{"action":"ls"}}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool: Browser","type":"text"}],"isError":true}})"},
      {R"({"id":5,"method":"tools/call","params":{"arguments":{}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool: ","type":"text"}],"isError":true}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"browser","arguments":{"action":"Click"}}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"action must be one of open, ls, read, find, click, hover, type, select, press, scroll, wait, eval, screenshot, back, forward, reload, close, got \"Click\"","type":"text"}],"isError":true}})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"browser","arguments":{"action":"ls"}}})",
       "<tool call>"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed line
  // tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(wire(step_of(c.line)), c.reply) << c.line;
}

TEST(Step, InitializeEchoesTheClientsVersion) {
  struct Case {
    const char* line;
    // Held as Json, not as a string, because the client's value comes back with its type: the
    // number 20250618 is expected as a number.
    Json version;
  };
  // Whatever protocolVersion holds is echoed, even a version as odd as 1999-01-01. The default
  // 2025-06-18 appears when there is nothing to echo: params without the member, no params, or
  // params that are an array instead of an object.
  const Case cases[] = {
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "2024-11-05"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})", "1999-01-01"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})", 20250618},
      {R"({"id":1,"method":"initialize","params":{}})", "2025-06-18"},
      {R"({"id":1,"method":"initialize"})", "2025-06-18"},
      {R"({"id":1,"method":"initialize","params":["2024-11-05"]})", "2025-06-18"},
  };
  for (const Case& c : cases) {
    const std::string line = wire(step_of(c.line));
    // The reply is examined in two forms: parsed for its values, and as raw text for the order of
    // its members, which a parsed object would not show.
    const Json reply = Json::parse(line);
    EXPECT_EQ(reply["result"]["protocolVersion"], c.version) << c.line;
    // The members in their written order, and the fixed values.
    EXPECT_TRUE(
        line.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")"))
        << line;
    EXPECT_EQ(reply["result"]["serverInfo"], (Json{{"name", "vesk"}, {"version", "2.3.0"}}));
    // The four are capabilities, instructions, protocolVersion and serverInfo; the count makes an
    // extra member fail the test.
    EXPECT_EQ(reply["result"].size(), 4u);
  }
  // Nothing is remembered: a second initialize answers the same.
  const char* again = R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})";
  EXPECT_EQ(wire(step_of(again)), wire(step_of(again)));
}

TEST(Step, ToolsListHasTheFourToolsInOrder) {
  // The request carries a cursor on purpose. It has no effect: the four tools come in one reply,
  // and the check for nextCursor below confirms that no further page is offered.
  const Json reply = Json::parse(wire(step_of(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})")));
  const Json& tools = reply["result"]["tools"];
  // ASSERT stops the test here on a wrong count, because the loops below index the array up to 3.
  ASSERT_EQ(tools.size(), 4u);
  const char* names[] = {"browser", "task", "flow", "council"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_EQ(tools[i]["inputSchema"]["required"], Json::array({"action"})) << names[i];
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object") << names[i];
    EXPECT_TRUE(tools[i]["inputSchema"]["properties"]["action"]["enum"].is_array()) << names[i];
    // Name, description and inputSchema. A field added to a tool changes this count and has to be
    // accounted for here.
    EXPECT_EQ(tools[i].size(), 3u) << names[i];
  }
  EXPECT_FALSE(reply["result"].contains("nextCursor"));
  // Each description: its first words and its number of lines (blank ones included).
  struct Described {
    const char* start;
    std::size_t lines;
  };
  // Adding or removing a line in a tool's description means changing its number here. A changed
  // opening fails the starts_with check in the same loop.
  const Described described[] = {{"Vesk's browser: real browser pages", 17},
                                 {"Vesk's task manager: inspect, create", 11},
                                 {"Vesk's Agentflow & Event tool: inspect events", 19},
                                 {"Vesk councils: ask a group of agents", 14}};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string d = tools[i]["description"];
    EXPECT_TRUE(d.starts_with(described[i].start)) << names[i];
    // Lines are counted as newlines plus one, so 17 lines means 16 newlines. This holds only
    // because the text does not end in a newline, which the check after it makes sure of.
    EXPECT_EQ(static_cast<std::size_t>(std::count(d.begin(), d.end(), '\n')) + 1, described[i].lines)
        << names[i];
    EXPECT_FALSE(d.ends_with("\n")) << names[i];
  }
  // Apart from the browser's action, a browser property is a type and a description, nothing more.
  const Json browser_actions =
      Json::array({"open", "ls", "read", "find", "click", "hover", "type", "select", "press", "scroll",
                   "wait", "eval", "screenshot", "back", "forward", "reload", "close"});
  for (const auto& [key, p] : tools[0]["inputSchema"]["properties"].items()) {
    if (key == "action") {
      EXPECT_EQ(p, (Json{{"type", "string"}, {"enum", browser_actions}}));
    } else {
      // A size of two together with both names present leaves no room for anything else, so an
      // enum or a default on one of these properties would fail.
      EXPECT_EQ(p.size(), 2u) << key;
      EXPECT_TRUE(p.contains("type") && p.contains("description")) << key;
    }
  }
  // The spots of the descriptions where a wrong character would slip through unescaped or escaped.
  const std::string browser = tools[0]["description"];
  // This searches the parsed description, where an escaped and an unescaped ellipsis look the
  // same. The checks on the raw line at the end of the test tell the two apart.
  EXPECT_NE(browser.find("load https://\u2026, localhost:3000"), std::string::npos);
  EXPECT_NE(browser.find("([12] button \"Sign in\")"), std::string::npos);
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["target"]["description"],
            "click / hover / type / select: an [idx] like \"12\", or a CSS selector");
  EXPECT_NE(std::string(tools[1]["description"]).find("checkpoints only \u2014 not routine"),
            std::string::npos);
  // In JSON Schema a property without a type accepts a value of any type, so giving def or schema
  // a type would narrow what callers may pass.
  EXPECT_FALSE(tools[1]["inputSchema"]["properties"]["def"].contains("type"));
  EXPECT_FALSE(tools[3]["inputSchema"]["properties"]["schema"].contains("type"));
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["member"],
            (Json{{"type", "integer"},
                  {"minimum", 1},
                  {"description", "read / open: member number as printed by status (1-based)"}}));
  // Written unescaped: the line holds the characters themselves.
  const std::string line = wire(step_of(R"({"id":1,"method":"tools/list"})"));
  EXPECT_NE(line.find("https://\u2026"), std::string::npos);
  EXPECT_EQ(line.find("\\u"), std::string::npos);
}

// Compares whole Step values, so the tool, id, action and arguments must all match. In a ToolCall
// the action has its own field and is gone from the arguments. The arguments are those left after
// checking: the number 12 for task becomes the string "12", and a run given as " r-1 " is trimmed
// and filled in as run_id when the call names none.
TEST(Step, ToolCallsCarryIdActionAndCheckedArguments) {
  // Without "arguments" a tool gets an empty object; ids of every type pass unchanged.
  EXPECT_EQ(
      step_of(R"({"id":"q","method":"tools/call","params":{"name":"flow"}})"),
      Step(Reply{Json::parse(
          R"({"id":"q","jsonrpc":"2.0","result":{"content":[{"text":"action must be one of event, events, run, node_output, emit, get, put, list, state, pause, resume, approve, rerun, cancel, revise, got null","type":"text"}],"isError":true}})")}));
  EXPECT_EQ(
      step_of(
          R"({"id":[1],"method":"tools/call","params":{"name":"task","arguments":{"action":"show","task":12}}})"),
      Step(ToolCall{Tool::task, Json::array({1}), "show", Json{{"task", "12"}}}));
  EXPECT_EQ(
      step_of(R"({"id":2,"method":"tools/call","params":{"name":"council","arguments":{"action":"list"}}})"),
      Step(ToolCall{Tool::council, 2, "list", Json::object()}));
  // The run and the agent reach the flow check; the worktree reaches the browser check.
  EXPECT_EQ(
      step_with_env(R"({"id":3,"method":"tools/call","params":{"name":"flow","arguments":{"action":"run"}}})",
                    kNone, " r-1 ", "a-1"),
      Step(ToolCall{Tool::flow, 3, "run", Json{{"run_id", "r-1"}}}));
  // The relative url is joined to the worktree without being tidied, so the "./" stays in the
  // expected path. No a.html is created, so the check must not depend on the page existing.
  TempDir tmp;
  EXPECT_EQ(
      step_with_env(
          R"({"id":4,"method":"tools/call","params":{"name":"browser","arguments":{"action":"open","url":"./a.html"}}})",
          tmp.path().string(), kNone, kNone),
      Step(ToolCall{Tool::browser, 4, "open", Json{{"url", (tmp.path() / "./a.html").string()}}}));
}

// A request the server will not build (too deep, too large, too many tiny values) is still
// answered, under its own id when the text names one, so its caller is not left waiting.
TEST(Step, RefusedRequestsAreAnsweredUnderTheirId) {
  // Builds arrays inside one another: a depth of 3 gives [[[]]].
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The id is inserted as JSON text, so a string id must be passed with its quotes, as "big" is
  // below. Doubled braces are fmt's way of writing a single one.
  const auto refusal = [](std::string_view id, std::string_view why) {
    return fmt::format(
        R"({{"error":{{"code":-32600,"message":"invalid request: {}"}},"id":{},"jsonrpc":"2.0"}})", why, id);
  };
  // The filler alone is as long as the limit, so the request wrapped around it takes the line
  // over.
  const std::string big(kMaxLineBytes, 'x');
  std::string tiny;
  // With the last 0 this makes 200,001 values, above the limit of 131072, in about 400 KB. The
  // line stays far below 4 MiB, so it is the number of values that gets it refused, not its
  // length.
  for (int i = 0; i < 200000; ++i) tiny += "0,";
  tiny += "0";
  struct Case {
    const char* name;
    std::string line;
    std::string reply;
  };
  // As many values as a line of fair-sized ones holds, keys and escaped quotes among them: built.
  std::string fair;
  // Each round adds 78 bytes and two values, the object and its string. That makes about 1.56 MB
  // and 40,000 values, below both limits. The comma, brackets and braces inside the string must
  // not be counted as structure.
  for (int i = 0; i < 20000; ++i)
    fair += R"(,{"key":"a \"quoted\" text, [not] {a} value: with words enough for its share"})";
  // The columns in the two depth refusals follow from the text and change with it. In the first,
  // 104 characters and three open objects come before the brackets, so the bracket at column 229
  // is the 125th and opens level 128. In the second, 26 characters and one object come first, so
  // column 153 is bracket 127, again level 128. The id placed last in the 4 MiB case shows that
  // the search for it goes on past the long text.
  const Case cases[] = {
      {"values of a fair size", R"({"id":4,"method":"ping","params":{"v":[0)" + fair + "]}}",
       R"({"id":4,"jsonrpc":"2.0","result":{}})"},
      {"200 levels deep",
       R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":{"name":"task","arguments":{"action":"show","x":)" +
           nested(200) + "}}}",
       refusal("41", "recursion limit exceeded at line 1 column 229")},
      {"over 4 MiB, its id last",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"task","arguments":{"action":"new","brief":")" +
           big + R"("}},"id":"big"})",
       refusal(R"("big")", "a line may hold at most 4194304 bytes")},
      {"many tiny values", R"({"id":3,"method":"ping","params":{"v":[)" + tiny + "]}}",
       refusal("3", "too many values: a document may hold at most 131072")},
      {"too deep without an id", R"({"method":"ping","params":)" + nested(300) + "}",
       refusal("null", "recursion limit exceeded at line 1 column 153")},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(step_of(c.line)), c.reply) << c.name;

  // A short line of many small values is a fair request: a 24 KB emit of 5,000 numbers is taken.
  std::string numbers = "0";
  // The numbers run through 0 to 999 five times, which comes to about 19.5 KB, or roughly four
  // bytes a value. A limit based on density alone would refuse this line.
  for (int i = 1; i < 5000; ++i) numbers += fmt::format(",{}", i % 1000);
  const std::string emit =
      R"({"id":5,"method":"tools/call","params":{"name":"flow","arguments":{"action":"emit","topic":"t","data":[)" +
      numbers + "]}}}";
  // Guards the premise of the case: if the line grew past 24 KB it would no longer show that a
  // short, dense line is accepted.
  ASSERT_LT(emit.size(), 24u * 1024);
  EXPECT_EQ(wire(step_with_env(emit, kNone, kNone, "a-1")), "<tool call>");
}

TEST(Step, TheIdScanReadsOnlyTheTopLevel) {
  const std::pair<std::string, std::optional<Json>> cases[] = {
      {R"({"id":1})", Json(1)},
      {R"( { "a" : {"id":2} , "id" : "x" } )", Json("x")},
      {R"({"a":"\"id\":3"})", std::nullopt},
      {R"({"a":["id",{"id":4}]})", std::nullopt},
      {R"({"id":[1]})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"id":1,"id":-2.5})", Json(-2.5)},
      {R"({"\u0069d":5})", Json(5)},
      {R"([{"id":1}])", std::nullopt},
      {R"({"a":[[[{"id":9}]]],"b":"}]","id":"q\"r"})", Json("q\"r")},
      {R"({"id":7,"x":"unterminated)", Json(7)},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(scan_id(text), id) << text;
}

// The steps are compared directly because wire shows "" for both a Cancel and a None. The request
// id keeps its type, number or string, and a cancellation without a requestId becomes None.
TEST(Step, ACancellationNamesItsRequest) {
  EXPECT_EQ(
      step_of(
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"r"}})"),
      Step(Cancel{5}));
  EXPECT_EQ(step_of(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a"}})"),
            Step(Cancel{"a"}));
  EXPECT_EQ(step_of(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"), Step(None{}));
}

TEST(Replies, ToolResultsAndErrors) {
  EXPECT_EQ(json::dump(tool_result(7, "ls", std::string("two pages"))),
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"two pages","type":"text"}]}})");
  // An empty output still produces one text item, so the content array is not empty.
  EXPECT_EQ(json::dump(tool_result(7, "ls", std::string())),
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}]}})");
  // The same function takes a failure in place of the text. The error's text then becomes the
  // content and isError is added, a member that successful results leave out.
  EXPECT_EQ(
      json::dump(tool_result(nullptr, "ls", cli::error_text("vesk runtime is not running"))),
      R"({"id":null,"jsonrpc":"2.0","result":{"content":[{"text":"vesk runtime is not running","type":"text"}],"isError":true}})");
  EXPECT_EQ(json::dump(error("x", -32601, "method not found: a")),
            R"({"error":{"code":-32601,"message":"method not found: a"},"id":"x","jsonrpc":"2.0"})");
  // Only the escapes JSON needs; the middle dot stays as it is.
  EXPECT_EQ(
      json::dump(tool_error("a\"b\\c\nd\te\x01 \u00b7")),
      "{\"content\":[{\"text\":\"a\\\"b\\\\c\\nd\\te\\u0001 \u00b7\",\"type\":\"text\"}],\"isError\":true}");
}

TEST(Replies, ScreenshotsAttachTheirPngFiles) {
  TempDir tmp;
  const stdfs::path fixtures = stdfs::path(TALVO_SOURCE_DIR) / "tests/fixtures/png";
  const stdfs::path red = fixtures / "red-dot.png";
  const stdfs::path blue = fixtures / "blue-square.png";
  testing::write_file(tmp / "not.png", "GIF89a, not a PNG at all");
  stdfs::create_directory(tmp / "folder.png");
  {
    // A PNG signature, but past the size limit (sparse: no disk is used).
    testing::write_file(tmp / "huge.png", "\x89PNG\r\n\x1a\n");
    // One byte over the limit. The signature written before it is valid, so size is the reason
    // this file is left out.
    stdfs::resize_file(tmp / "huge.png", kMaxImageBytes + 1);
  }
  stdfs::create_symlink(blue, tmp / "link.png");

  // Collects the base64 data of the items after the first, checking the type of each on the way.
  // It starts at 1 because item 0 is the text.
  const auto images = [](const Json& items) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < items.size(); ++i) {
      EXPECT_EQ(items[i]["type"], "image");
      EXPECT_EQ(items[i]["mimeType"], "image/png");
      out.push_back(items[i]["data"]);
    }
    return out;
  };
  // The files' bytes in base64, worked out apart from the code under test.
  const std::string red64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";
  const std::string blue64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGNgYPiPhIjiAACOsw/xs6MvMwAAAABJRU5ErkJggg==";

  // Eight lines, of which two attach an image. The first counts despite its carriage return, and
  // the link counts despite the extra spaces around its path. The others drop out: an absent file,
  // a lower-case "saved", an indented "Saved", a file without the PNG signature, a folder, and a
  // file over the size limit.
  const std::string text = "Saved " + red.string() + "\r\nSaved " + (tmp / "missing.png").string() +
                           "\nsaved " + blue.string() + "\n  Saved " + blue.string() + "\nSaved   " +
                           (tmp / "link.png").string() + "  \nSaved " + (tmp / "not.png").string() +
                           "\nSaved " + (tmp / "folder.png").string() + "\nSaved " +
                           (tmp / "huge.png").string();
  const Json items = content("screenshot", text);
  // The text item keeps the whole output unchanged, including the lines whose files were attached.
  EXPECT_EQ(items[0], (Json{{"text", text}, {"type", "text"}}));
  const auto got = images(items);
  ASSERT_EQ(got.size(), 2u);  // the red dot, then the blue square through its link
  EXPECT_EQ(got[0], red64);
  EXPECT_EQ(got[1], blue64);
  // The same text for another action: the text alone.
  EXPECT_EQ(content("read", text), Json::array({Json{{"text", text}, {"type", "text"}}}));
}

TEST(Readers, ActionsTextsAndCounts) {
  const std::string_view allowed[] = {"a", "b"};
  struct ActionCase {
    Json args;
    std::string out;  // the action, or the failure text
  };
  const ActionCase actions[] = {
      {Json{{"action", "b"}, {"x", 1}}, "b"},
      {Json{{"x", 1}}, "action must be one of a, b, got null"},
      {Json{{"action", "A"}}, "action must be one of a, b, got \"A\""},
      {Json{{"action", 1}}, "action must be one of a, b, got 1"},
      {Json{{"action", Json::array({"a"})}}, "action must be one of a, b, got [\"a\"]"},
  };
  for (const ActionCase& c : actions) {
    // extract_action removes the action from the object it is given, so it works on a copy; the
    // case itself is const.
    Json args = c.args;
    auto got = extract_action(args, allowed);
    EXPECT_EQ(got ? *got : got.error().fmt(), c.out) << c.args;
    EXPECT_FALSE(args.contains("action")) << c.args;  // removed, whatever the outcome
  }

  struct TextCase {
    Json value;
    std::optional<std::string> out;
    std::string error;
  };
  // null counts as not given, and so does text that is blank after trimming. U+3000 is the
  // ideographic space, so trimming has to cover more than ASCII blanks. Other types are refused,
  // not converted.
  const TextCase texts[] = {
      {nullptr, std::nullopt, ""},
      {" \u3000 ", std::nullopt, ""},
      {" a b\t", "a b", ""},
      {5, std::nullopt, "show: task must be a string"},
      {true, std::nullopt, "show: task must be a string"},
  };
  for (const TextCase& c : texts) {
    auto got = opt_trimmed_str("show", Json{{"task", c.value}}, "task");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().fmt(), c.error);
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.out) << c.value;
    }
  }
  const auto missing = opt_trimmed_str("show", Json::object(), "task");
  ASSERT_TRUE(missing);
  // Two layers are being told apart: the call succeeded, and the optional inside it is empty. An
  // absent key is therefore not an error.
  EXPECT_FALSE(*missing);

  struct CountCase {
    const char* json;  // as an agent writes it
    std::optional<std::uint64_t> out;
    bool ok;
  };
  // The form of the number matters as well as its value: 1.0 and 1e2 are whole but written as
  // floating point, so they are refused. 18446744073709551615 is 2^64 - 1, the largest value the
  // result type holds, and must come through exactly. null means no limit was given.
  const CountCase counts[] = {
      {"null", std::nullopt, true},
      {"1", 1, true},
      {"18446744073709551615", 18446744073709551615ull, true},
      {"0", std::nullopt, false},
      {"-1", std::nullopt, false},
      {"2.5", std::nullopt, false},
      {"1.0", std::nullopt, false},
      {"1e2", std::nullopt, false},
      {"\"3\"", std::nullopt, false},
      {"true", std::nullopt, false},
      {"[1]", std::nullopt, false},
  };
  for (const CountCase& c : counts) {
    // The value is parsed from text instead of being built in C++, so that 1 and 1.0 reach the
    // reader just as a caller would have written them.
    auto doc = json::parse(std::string(R"({"limit":)") + c.json + "}");
    ASSERT_TRUE(doc) << c.json;
    auto got = opt_pos_int("events", doc->root(), "limit");
    if (c.ok) {
      ASSERT_TRUE(got) << c.json;
      EXPECT_EQ(*got, c.out) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().fmt(), "events: limit must be a positive integer") << c.json;
    }
  }
}

}  // namespace
}  // namespace talvo::mcp

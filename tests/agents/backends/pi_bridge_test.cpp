// The pi bridge: the records it builds (prompt command, option list, questions and answers), the
// translation of pi's events, the state machine between the runtime and pi exchange by exchange,
// and the whole child through the scriptable fake pi (tests/agents/holder runs it under a holder).
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agents/acp/acp_names.h"
#include "agents/backends/pi_bridge.h"
#include "agents/backends/pi_prompt.h"
#include "agents/backends/pi_requests.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "fixtures/fake-pi/fake_pi.h"
#include "support/base/processes.h"
#include "support/base/stderr_capture.h"
#include "support/fake_program.h"

namespace talvo::pi {
namespace {

using testing::FakePi;
using testing::TempDir;

// A malformed literal throws here, and gtest reports that as a failure of the running test, so a
// typing slip in one of the tables below can't pass as an empty value.
Json parse(std::string_view text) { return Json::parse(text); }

// ---------------------------------------------------------------------------------------------
// Records

TEST(PiPrompt, BuildsThePromptCommandFromContentBlocks) {
  // `blocks` is the prompt as the runtime sends it and `line` the text pi must get. The key order
  // is part of the expectation: type, message, then images, which is left out when the prompt
  // holds no image.
  struct Case {
    const char* name;
    const char* blocks;
    const char* line;
  };
  const Case cases[] = {
      {"one text block", R"([{"type":"text","text":"hi"}])", R"({"type":"prompt","message":"hi"})"},
      {"only an image, its mime type missing", R"([{"type":"image","data":"AAA"}])",
       R"({"type":"prompt","message":"","images":[{"type":"image","data":"AAA","mimeType":null}]})"},
      {"texts joined by a line feed", R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])",
       R"({"type":"prompt","message":"a\nb"})"},
      {"a resource stands apart by a blank line",
       R"([{"type":"text","text":"look"},{"type":"resource","resource":{"uri":"file:///a.txt","text":"body"}}])",
       R"({"type":"prompt","message":"look\n\nfile:///a.txt:\nbody"})"},
      {"a resource without text adds nothing",
       R"([{"type":"text","text":"a"},{"type":"resource","resource":{"uri":"file:///b.png","blob":"x"}}])",
       R"({"type":"prompt","message":"a"})"},
      {"a resource without uri", R"([{"type":"resource","resource":{"text":"t"}}])",
       R"({"type":"prompt","message":"\n:\nt"})"},
      {"links with and without description",
       R"([{"type":"resource_link","uri":"u1"},{"type":"resource_link","uri":"u2","description":"docs"}])",
       R"j({"type":"prompt","message":"\nu1\n\nu2 (docs)"})j"},
      {"unusable blocks are skipped",
       R"([{"type":"audio","data":"x"},{"type":"text","text":7},{"text":"no type"},{"type":"resource_link"},"x"])",
       R"({"type":"prompt","message":""})"},
      {"not a list", R"({"type":"text","text":"hi"})", R"({"type":"prompt","message":""})"},
      {"images keep prompt order beside the text",
       R"([{"type":"image","data":"1","mimeType":"image/png"},{"type":"text","text":"t"},{"type":"image","data":2,"mimeType":"image/gif"}])",
       R"({"type":"prompt","message":"t","images":[{"type":"image","data":"1","mimeType":"image/png"},{"type":"image","data":2,"mimeType":"image/gif"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dumped text is compared, not the parsed value, because pi reads this line as it stands.
    // Comparing values would let a changed key order through.
    EXPECT_EQ(json::dump(prompt_cmd(parse(c.blocks))), c.line);
  }
}

// The last three models don't say whether they reason, yet they get levels. The function looks at
// the map alone; whether an effort option is shown at all is decided in config_options, tested
// next.
TEST(PiOptions, ThinkingLevelsFollowTheLevelMap) {
  struct Case {
    const char* model;
    std::vector<std::string> levels;
  };
  // Five levels are offered unless the map holds null for them, while xhigh and max need an entry
  // of their own. In the third row low and medium are struck from the five and max is added, which
  // leaves off, minimal, high, max. A map that isn't an object changes nothing.
  const Case cases[] = {
      {R"({"reasoning":true})", {"off", "minimal", "low", "medium", "high"}},
      {R"({"thinkingLevelMap":{"xhigh":true,"off":null}})", {"minimal", "low", "medium", "high", "xhigh"}},
      {R"({"thinkingLevelMap":{"max":"m","low":null,"medium":null}})", {"off", "minimal", "high", "max"}},
      {R"({"thinkingLevelMap":[1,2]})", {"off", "minimal", "low", "medium", "high"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(thinking_levels(parse(c.model)), c.levels);
  }
}

TEST(PiOptions, OptionListShowsTheModelsAndTheEffortOfTheModelThatCounts) {
  // With no models and no current model the model option is still sent, with an empty value and an
  // empty list. The level "medium" is passed but doesn't show up, since no model is there to give
  // it a meaning.
  const Json model_only_empty = parse(
      R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"","options":[]}])");
  EXPECT_EQ(config_options(Json::array(), std::nullopt, "medium"), model_only_empty);

  // A value is built as provider, slash, id, and a missing id leaves "p/". The shown name falls
  // back to the id and, without one, to the word "model".
  const Json nameless =
      config_options(parse(R"([{"provider":"p"},{"provider":"q","id":"i"}])"), std::nullopt, "low");
  EXPECT_EQ(nameless[0]["options"], parse(R"([{"value":"p/","name":"model"},{"value":"q/i","name":"i"}])"));

  struct Case {
    const char* name;
    const char* models;
    const char* current;  // "" for none
    const char* level;
    const char* effort;  // the expected effort option, "" for none
  };
  const char* five =
      R"([{"value":"off","name":"off"},{"value":"minimal","name":"minimal"},{"value":"low","name":"low"},)"
      R"({"value":"medium","name":"medium"},{"value":"high","name":"high"}])";
  // The table below keeps the c_str() of this string, so it has to be declared before the table
  // and outlive it. Building it inside a row would leave a dangling pointer.
  const std::string effort_max =
      std::string(R"({"id":"effort","name":"Thinking","category":"thought_level",)") +
      R"("type":"select","currentValue":"max","options":)" + five + "}";
  // The model that counts is the listed record with the current one's key, and the current record
  // itself when the list lacks it. In the row with one level, the map strikes off, minimal, low
  // and medium from the five, so just high is left and the option is dropped. A level outside the
  // offered ones, such as "max" here, is still reported as current rather than replaced.
  const Case cases[] = {
      {"listed reasoning model; a level it does not offer stays current",
       R"([{"provider":"a","id":"r","name":"R","reasoning":true}])", R"({"provider":"a","id":"r"})", "max",
       effort_max.c_str()},
      {"a non-reasoning model has no effort", R"([{"provider":"a","id":"n"}])",
       R"({"provider":"a","id":"n"})", "high", ""},
      {"the listed record counts over the current one", R"([{"provider":"a","id":"n"}])",
       R"({"provider":"a","id":"n","reasoning":true})", "high", ""},
      {"unlisted current model counts itself", R"([])", R"({"provider":"a","id":"r","reasoning":true})",
       "max", effort_max.c_str()},
      {"reasoning that is not the boolean true", R"([])", R"({"provider":"a","id":"r","reasoning":"true"})",
       "max", ""},
      {"one level is no choice", R"([])",
       R"({"provider":"a","id":"r","reasoning":true,"thinkingLevelMap":{"off":null,"minimal":null,"low":null,"medium":null}})",
       "high", ""},
      {"no current model", R"([{"provider":"a","id":"r","reasoning":true}])", "", "max", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty literal has to be caught before parse, which would throw on it. It becomes
    // nullopt, the way config_options is told that there is no current model.
    const std::optional<Json> current = *c.current ? std::optional<Json>(parse(c.current)) : std::nullopt;
    const Json options = config_options(parse(c.models), current, c.level);
    // Ends the test before the next line indexes the list: reading past the end of a const JSON
    // array is undefined, not a reported failure.
    ASSERT_GE(options.size(), 1U);
    EXPECT_EQ(options[0]["currentValue"], current ? model_key(*current) : "");
    if (*c.effort) {
      ASSERT_EQ(options.size(), 2U);
      EXPECT_EQ(options[1], parse(c.effort));
    } else {
      EXPECT_EQ(options.size(), 1U) << options.dump();
    }
  }
}

// Later tests compare against initialize_result() itself, so this is the place where its content
// is spelled out. A change to the announced capabilities has to show up here.
TEST(PiOptions, InitializeResultIsFixed) {
  EXPECT_EQ(initialize_result(), parse(R"({"protocolVersion":1,"agentInfo":{"name":"pi-bridge","version":"0"},
      "agentCapabilities":{"loadSession":true,"promptCapabilities":{"embeddedContext":true,"image":true}}})"));
}

TEST(PiRequests, InterfaceRequestsBecomeQuestions) {
  struct Case {
    const char* name;
    const char* event;
    const char* question;  // the expected params, "" for no question
    const char* kind;
  };
  // The question text is taken from message, then title, then prompt, and "Pi asks" when none of
  // them is there. An option that is a string labels itself; for an object the label comes before
  // the value and the value before the title, so {"title":"t","value":"v"} gives "v". A number, or
  // a label that isn't text, becomes "option", which keeps the entry's place in the list.
  const Case cases[] = {
      {"confirm offers yes and no", R"({"method":"confirm","id":"c1","title":"Sure?","prompt":"p"})",
       R"({"questions":[{"question":"Sure?","options":[{"label":"Yes"},{"label":"No"}]}]})", "confirm"},
      {"message wins over title", R"({"method":"input","id":"i1","message":"Name?","title":"T"})",
       R"({"questions":[{"question":"Name?","options":[]}]})", "input"},
      {"select labels from label, value, title or text",
       R"({"method":"select","id":"s1","prompt":"Pick","options":[{"value":"a"},"b",3,{"title":"t","value":"v"},{"label":7}]})",
       R"({"questions":[{"question":"Pick","options":[{"label":"a"},{"label":"b"},{"label":"option"},{"label":"v"},{"label":"option"}]}]})",
       "select"},
      {"select without a list", R"({"method":"select","id":"s2","options":"a"})",
       R"({"questions":[{"question":"Pi asks","options":[]}]})", "select"},
      {"editor is asked like input", R"({"method":"editor","id":"e1"})",
       R"({"questions":[{"question":"Pi asks","options":[]}]})", "editor"},
      {"another kind", R"({"method":"notify","id":"n1","message":"m"})", "", ""},
      {"an id that is not text", R"({"method":"input","id":5})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto question = ui_request_to_ask(parse(c.event));
    if (!*c.question) {
      // An event that asks nothing must give an empty result. The loop goes on to the next row,
      // since the checks below dereference the question.
      EXPECT_FALSE(question);
      continue;
    }
    ASSERT_TRUE(question);
    // The id has to come through unchanged, because the bridge uses it to pair the runtime's
    // answer with the question pi is waiting on.
    EXPECT_EQ(question->id, parse(c.event)["id"]);
    EXPECT_EQ(question->kind, c.kind);
    EXPECT_EQ(question->params, parse(c.question));
  }
}

TEST(PiRequests, AnswersBecomeInterfaceResponses) {
  struct Case {
    const char* name;
    const char* kind;
    const char* answer;
    const char* line;
  };
  // Cancelling is looked at first and beats any answer given with it. For input and editor the
  // notes come next, unless they are blank, and then the answer; select goes straight to the
  // answer. Confirm is true for the exact text "Yes" and false for anything else, a missing answer
  // included. In the row without answers the notes of "a" win although "b" is written first,
  // because parsed objects keep their keys sorted.
  const Case cases[] = {
      {"confirmed by Yes", "confirm", R"({"answers":{"q":"Yes"}})",
       R"({"type":"extension_ui_response","id":"x","confirmed":true})"},
      {"No", "confirm", R"({"answers":{"q":"No"}})",
       R"({"type":"extension_ui_response","id":"x","confirmed":false})"},
      {"yes in another case", "confirm", R"({"answers":{"q":"yes"}})",
       R"({"type":"extension_ui_response","id":"x","confirmed":false})"},
      {"cancelled, whatever the kind", "confirm", R"({"outcome":"cancelled","answers":{"q":"Yes"}})",
       R"({"type":"extension_ui_response","id":"x","cancelled":true})"},
      {"cancelled input", "input", R"({"outcome":"cancelled"})",
       R"({"type":"extension_ui_response","id":"x","cancelled":true})"},
      {"notes keep their blanks", "input",
       R"({"answers":{"q":""},"annotations":{"q":{"notes":"  my text "}}})",
       R"({"type":"extension_ui_response","id":"x","value":"  my text "})"},
      {"blank notes fall back to the answer", "editor",
       R"({"answers":{"q":"typed"},"annotations":{"q":{"notes":"  "}}})",
       R"({"type":"extension_ui_response","id":"x","value":"typed"})"},
      {"the annotation of the first answered key", "input",
       R"({"answers":{"b":"x"},"annotations":{"a":{"notes":"A"},"b":{"notes":"B"}}})",
       R"({"type":"extension_ui_response","id":"x","value":"B"})"},
      {"without answers the first annotation", "input",
       R"({"annotations":{"b":{"notes":"B"},"a":{"notes":"A"}}})",
       R"({"type":"extension_ui_response","id":"x","value":"A"})"},
      {"select ignores notes", "select", R"({"answers":{"q":"one"},"annotations":{"q":{"notes":"N"}}})",
       R"({"type":"extension_ui_response","id":"x","value":"one"})"},
      {"the first element of a list", "select", R"({"answers":{"q":["first","second"]}})",
       R"({"type":"extension_ui_response","id":"x","value":"first"})"},
      {"a direct answer", "input", R"({"answer":"ok"})",
       R"({"type":"extension_ui_response","id":"x","value":"ok"})"},
      {"an error reply confirms nothing", "confirm", R"({})",
       R"({"type":"extension_ui_response","id":"x","confirmed":false})"},
      {"an error reply gives an empty value", "input", R"({})",
       R"({"type":"extension_ui_response","id":"x","value":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id "x" is handed in separately, as the runtime's answer doesn't carry it in its body. An
    // empty object is what these rows use for an error reply: pi still gets a response, so its
    // question doesn't stay open.
    EXPECT_EQ(json::dump(answer_to_response(c.kind, "x", parse(c.answer))), c.line);
  }
}

// ---------------------------------------------------------------------------------------------
// Events

// The updates of `items`, in order, with a marker for every other item.
std::vector<Json> describe(const std::vector<Out>& items) {
  std::vector<Json> out;
  for (const auto& item : items) {
    // An item holds one alternative at a time, so at most one of these four tests matches and the
    // order is kept. A new alternative in Out needs a line here, or it would vanish from the
    // result unnoticed.
    if (const auto* u = std::get_if<Out::Update>(&item.item)) out.push_back(u->update);
    if (const auto* s = std::get_if<Out::Stop>(&item.item)) out.push_back(Json{{"stop", s->reason}});
    if (const auto* f = std::get_if<Out::Fail>(&item.item)) out.push_back(Json{{"fail", f->message}});
    if (const auto* a = std::get_if<Out::Ask>(&item.item)) out.push_back(Json{{"ask", a->question.id}});
  }
  return out;
}

// Feeds the events one after the other into the same turn state. The caller owns that state, so it
// can preset it, as with a cancel, and inspect what is left afterwards.
std::vector<Json> run_events(std::initializer_list<const char*> events, TurnState& turn) {
  std::vector<Json> out;
  for (const char* e : events) {
    // describe copies what it needs into its own vector, so it doesn't matter that the list
    // returned by on_event is gone before the loop body runs.
    for (auto& j : describe(on_event(parse(e), turn))) out.push_back(std::move(j));
  }
  return out;
}

// These two build expected values with the same chunk() the bridge uses, so they don't prove its
// shape. The written-out updates in the turn test and in the child test do that.
Json message_chunk(const char* text) { return chunk("agent_message_chunk", text); }
Json thought_chunk(const char* text) { return chunk("agent_thought_chunk", text); }

TEST(PiEvents, AssistantTextIsSentOnceWhetherStreamedOrWhole) {
  constexpr const char* start = R"({"type":"message_start","message":{"role":"assistant"}})";
  // The text of a whole message is its text parts put together without a separator, with other
  // parts skipped: "Hel", an image and "lo" make "Hello". The split matches the deltas of the
  // first row, so both ways yield the same words.
  constexpr const char* end_hello =
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Hel"},{"type":"image"},{"type":"text","text":"lo"}]}})";
  // An initializer_list doesn't own its strings. Its backing array lives as long as `cases`
  // because the rows are initialised in place; rows copied into a vector would be left pointing at
  // dead arrays.
  struct Case {
    const char* name;
    std::initializer_list<const char*> events;
    std::vector<Json> out;
  };
  // Streamed text makes the end of the message silent, otherwise the whole text is sent there.
  // Thinking doesn't count as streamed text, so "Hello" still follows "hmm" and "so". Each
  // message_start begins the count again: "A" was streamed in the first message, but the second
  // one streamed nothing and is sent whole. A user's own message isn't echoed.
  const Case cases[] = {
      {"streamed text deltas",
       {start, R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hel"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"lo"}})", end_hello},
       {message_chunk("Hel"), message_chunk("lo")}},
      {"text only at the end", {start, end_hello}, {message_chunk("Hello")}},
      {"thinking leaves the text to the end",
       {start, R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"hmm"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"reasoning","text":"so"}})", end_hello},
       {thought_chunk("hmm"), thought_chunk("so"), message_chunk("Hello")}},
      {"a new message streams afresh",
       {start, R"({"type":"message_update","assistantMessageEvent":{"type":"text","text":"A"}})", start,
        end_hello},
       {message_chunk("A"), message_chunk("Hello")}},
      {"empty, kindless and shapeless updates",
       {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":""}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","delta":"x"}})",
        R"({"type":"message_update","assistantMessageEvent":"text"})",
        R"({"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"me"}]}})"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each row: text streamed in one row would otherwise silence the message end
    // of the next.
    TurnState turn;
    EXPECT_EQ(run_events(c.events, turn), c.out);
  }
}

TEST(PiEvents, ToolsAndTheEndOfATurn) {
  TurnState turn;
  // Tool ids pass through as they come, whether text, number or missing, so that the runtime can
  // match a start with its end. A call fails on the boolean true alone; the string "true" still
  // counts as completed. A turn_end sends nothing, because the turn is over when pi settles, and
  // events without a usable type are skipped.
  EXPECT_EQ(
      run_events({R"({"type":"tool_execution_start","toolCallId":"t1","args":{"cmd":"ls"}})",
                  R"({"type":"tool_execution_start","toolName":"bash"})",
                  R"({"type":"tool_execution_end","toolCallId":"t1","isError":"true","result":"ok"})",
                  R"({"type":"tool_execution_end","toolCallId":2,"isError":true})", R"({"type":"turn_end"})",
                  R"({"type":7})", R"([1])"},
                 turn),
      (std::vector<Json>{
          parse(
              R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"tool","status":"in_progress","rawInput":{"cmd":"ls"}})"),
          parse(
              R"({"sessionUpdate":"tool_call","toolCallId":null,"title":"bash","status":"in_progress","rawInput":null})"),
          parse(
              R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"ok"})"),
          parse(R"({"sessionUpdate":"tool_call_update","toolCallId":2,"status":"failed","rawOutput":null})"),
      }));

  struct Case {
    const char* name;
    std::initializer_list<const char*> events;
    bool cancelled;
    Json end;
  };
  // A provider error arrives on the message but is held back until pi settles, and then takes the
  // place of the stop. It also outranks a cancel: in the last row the turn was cancelled and the
  // result is still "quota". The text "x" of a failed message isn't sent on.
  const Case cases[] = {
      {"settled", {R"({"type":"agent_settled"})"}, false, Json{{"stop", "end_turn"}}},
      {"settled after a cancel", {R"({"type":"agent_settled"})"}, true, Json{{"stop", "cancelled"}}},
      {"a provider error without a message",
       {R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","content":[{"type":"text","text":"x"}]}})",
        R"({"type":"agent_settled"})"},
       false,
       Json{{"fail", "pi provider error"}}},
      {"a provider error with its message",
       {R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"quota"}})",
        R"({"type":"agent_settled"})"},
       true,
       Json{{"fail", "quota"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnState t;
    // Set by hand here; in the bridge a session/cancel from the runtime leads to the same result.
    t.cancelled = c.cancelled;
    EXPECT_EQ(run_events(c.events, t), std::vector<Json>{c.end});
    // The error is taken by the end of the turn.
    EXPECT_FALSE(t.error);
  }
}

// ---------------------------------------------------------------------------------------------
// The state machine

// Drives a Bridge and sorts what it sends.
struct Drive {
  Bridge bridge;
  // What the latest call returned. Every rt() or pi() replaces it, so a check on lines(),
  // replies() or incoming() has to come before the next call.
  Effects last;

  // The message goes in as text, the way the bridge receives it from a real runtime, so parsing is
  // part of what is tested.
  Drive& rt(const Json& msg) {
    last = bridge.from_runtime(json::dump(msg));
    return *this;
  }
  Drive& rt_request(Json id, const char* method, Json params = Json::object()) {
    return rt(
        Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}});
  }
  // Takes the raw line rather than JSON, which lets a test feed text that doesn't parse.
  Drive& pi(std::string_view line) {
    last = bridge.from_pi(line);
    return *this;
  }

  // The lines meant for pi stay plain text, since pi gets exactly these bytes. Messages for the
  // runtime are compared as JSON by sent().
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : last)
      if (e.to == Effect::To::pi) out.push_back(e.line);
    return out;
  }
  // Each message is turned into its wire line and parsed again. The checks then see what the
  // runtime would read, while the order of keys doesn't matter.
  std::vector<Json> sent(Effect::To to) const {
    std::vector<Json> out;
    for (const auto& e : last)
      if (e.to == to) out.push_back(parse(e.msg.to_line()));
    return out;
  }
  std::vector<Json> replies() const { return sent(Effect::To::replies); }
  std::vector<Json> incoming() const { return sent(Effect::To::incoming); }
};

// The bridge uses one code for all the errors checked in these tests, so they differ by message
// alone.
Json error_reply(Json id, const char* message) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", {{"code", -32000}, {"message", message}}}};
}
Json result_reply(Json id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

// The id is what lets the bridge recognise this answer. The two models differ on purpose: a/r
// reasons and gives an effort option, while b/plain has neither name nor reasoning and gives none.
constexpr const char* kModels =
    R"({"type":"response","id":"bridge-models","command":"get_available_models","success":true,"data":{"models":[{"provider":"a","id":"r","name":"R","reasoning":true},{"provider":"b","id":"plain"}]}})";

TEST(PiBridge, InitializeIsAnsweredWithoutPi) {
  Drive d;
  d.rt_request(7, "initialize", Json{{"protocolVersion", 1}});
  EXPECT_TRUE(d.lines().empty());
  EXPECT_EQ(d.replies(), std::vector<Json>{result_reply(7, initialize_result())});
  d.rt(Json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}});
  EXPECT_TRUE(d.last.empty());
  // A request the bridge doesn't know gets no reply at all, not even an error, although it carries
  // an id.
  d.rt_request(8, "session/set_mode", Json{{"modeId", "x"}});
  EXPECT_TRUE(d.last.empty());
  d.bridge.from_runtime("not json");
  // The method is one the bridge answers without pi, as shown above. What stops it here is the
  // missing "jsonrpc" member.
  EXPECT_TRUE(d.bridge.from_runtime(R"({"id":1,"method":"initialize"})").empty());
}

TEST(PiBridge, NewSessionTakesTheStateThenTheModels) {
  Drive d;
  // A new session takes two exchanges with pi, first the state and then the models. The runtime's
  // request stays open through both and is answered once, after the second.
  d.rt_request(1, "session/new", Json{{"cwd", "/w"}});
  EXPECT_EQ(d.lines(), std::vector<std::string>{std::string(kNewStateLine)});
  EXPECT_TRUE(d.replies().empty());
  // No sessionId: the session is "pi". The model and level pi reports become current.
  d.pi(
      R"({"type":"response","id":"bridge-new","command":"get_state","success":false,"data":{"model":{"provider":"a","id":"r"},"thinkingLevel":"low"}})");
  // The state answer says success false and the opening goes on all the same: this step takes the
  // data that is there.
  EXPECT_EQ(d.lines(), std::vector<std::string>{std::string(kModelsLine)});
  EXPECT_TRUE(d.replies().empty());
  d.pi(kModels);
  ASSERT_EQ(d.replies().size(), 1U);
  // A copy, because replies() returns a temporary vector. The reference to the options taken below
  // points into this copy and stays valid.
  const Json reply = d.replies()[0];
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["result"]["sessionId"], "pi");
  const Json& options = reply["result"]["configOptions"];
  // The state named a/r without saying that it reasons. The effort option appears because the
  // listed record of a/r does, and the listed record is the one that counts.
  ASSERT_EQ(options.size(), 2U);
  EXPECT_EQ(options[0]["currentValue"], "a/r");
  EXPECT_EQ(options[0]["options"].size(), 2U);
  EXPECT_EQ(options[1]["currentValue"], "low");

  // Responses nobody waits for are ignored (the model list is still taken).
  d.pi(R"({"type":"response","id":"bridge-new","data":{"sessionId":"s"}})");
  EXPECT_TRUE(d.last.empty());
  d.pi(R"({"type":"response","id":"bridge-models","data":{"models":[]}})");
  EXPECT_TRUE(d.last.empty());
  // With no request waiting the new list still replaces the old one, so a late answer can change
  // what the next option reply shows.
  EXPECT_EQ(d.bridge.models(), Json::array());
}

TEST(PiBridge, OpeningChecksPisOwnSession) {
  Drive d;
  d.rt_request("o1", "session/load", Json{{"sessionId", "x"}, {"cwd", "/w"}});
  // The bridge doesn't tell pi which session to open. It asks pi for its state and compares the
  // session id in the answer with the one the runtime wants.
  EXPECT_EQ(d.lines(), std::vector<std::string>{std::string(kOpenStateLine)});
  d.pi(R"({"type":"response","id":"bridge-open","data":{"sessionId":"y"}})");
  EXPECT_TRUE(d.lines().empty());
  // "y" isn't "x", so the request ends here with an error and the models aren't asked for. The id
  // "o1" comes back as text, as it was sent.
  EXPECT_EQ(d.replies(), std::vector<Json>{error_reply("o1", "couldn't load that session")});

  // Resume takes the same path as load, down to the same request id towards pi. This time the ids
  // match and the models are fetched.
  d.rt_request("o2", "session/resume", Json{{"sessionId", "x"}});
  d.pi(R"({"type":"response","id":"bridge-open","data":{"sessionId":"x","thinkingLevel":"high"}})");
  EXPECT_EQ(d.lines(), std::vector<std::string>{std::string(kModelsLine)});
  d.pi(kModels);
  ASSERT_EQ(d.replies().size(), 1U);
  EXPECT_EQ(d.replies()[0]["id"], "o2");
  // Opening reports no session id, and no current model leaves the model value empty.
  EXPECT_FALSE(d.replies()[0]["result"].contains("sessionId"));
  EXPECT_EQ(d.replies()[0]["result"]["configOptions"][0]["currentValue"], "");
  EXPECT_EQ(d.bridge.thinking_level(), "high");

  // A load without a session id matches only a state without one.
  d.rt_request("o3", "session/load", Json::object());
  d.pi(R"({"type":"response","id":"bridge-open","data":{}})");
  // Missing on both sides counts as equal, so the opening moves on to the models instead of being
  // refused.
  EXPECT_EQ(d.lines(), std::vector<std::string>{std::string(kModelsLine)});
}

TEST(PiBridge, ADisplacedRequestIsAnsweredAtOnce) {
  Drive d;
  d.rt_request(1, "session/new");
  // Just one request can wait for the state of a new session. The second takes the place of the
  // first, which gets its error at once rather than hanging; the next state answer then serves
  // request 2.
  d.rt_request(2, "session/new");
  EXPECT_EQ(d.replies(), std::vector<Json>{error_reply(1, "superseded")});
  d.pi(R"({"type":"response","id":"bridge-new","data":{"sessionId":"s"}})");
  d.pi(kModels);
  ASSERT_EQ(d.replies().size(), 1U);
  EXPECT_EQ(d.replies()[0]["id"], 2);

  d.rt_request(3, "session/load", Json{{"sessionId", "s"}});
  // Load and resume share one waiting place, so either displaces the other.
  d.rt_request(4, "session/resume", Json{{"sessionId", "s"}});
  EXPECT_EQ(d.replies(), std::vector<Json>{error_reply(3, "superseded")});

  // A second state answer while the first still waits for its models.
  d.pi(R"({"type":"response","id":"bridge-open","data":{"sessionId":"s"}})");
  // Waiting for the state and waiting for the models are separate places. Request 4 has already
  // moved on to the models, so request 5 can wait for its state beside it. When that state
  // arrives, 5 moves on too and pushes 4 out.
  d.rt_request(5, "session/new");
  d.pi(R"({"type":"response","id":"bridge-new","data":{"sessionId":"s"}})");
  EXPECT_EQ(d.replies(), std::vector<Json>{error_reply(4, "superseded")});

  d.rt_request(6, "session/set_config_option", Json{{"configId", "effort"}, {"value", "low"}});
  d.rt_request(7, "session/set_config_option", Json{{"configId", "effort"}, {"value", "high"}});
  EXPECT_EQ(d.replies(), std::vector<Json>{error_reply(6, "superseded")});
  d.pi(R"({"type":"response","id":"bridge-set-level","success":true})");
  ASSERT_EQ(d.replies().size(), 1U);
  EXPECT_EQ(d.replies()[0]["id"], 7);
  // The level applied is the one from request 7, which was waiting when pi agreed, not the one
  // from the displaced request 6.
  EXPECT_EQ(d.bridge.thinking_level(), "high");

  d.rt_request(8, "session/prompt", Json{{"prompt", Json::array()}});
  d.rt_request(9, "session/prompt", Json{{"prompt", Json::array()}});
  // A displaced prompt ends as a cancelled turn, a normal result, where the other kinds of request
  // get an error.
  EXPECT_EQ(d.replies(), std::vector<Json>{result_reply(8, Json{{"stopReason", "cancelled"}})});
  d.pi(R"({"type":"agent_settled"})");
  EXPECT_EQ(d.replies(), std::vector<Json>{result_reply(9, Json{{"stopReason", "end_turn"}})});
}

TEST(PiBridge, OptionChanges) {
  Drive d;
  d.rt_request(1, "session/new");
  d.pi(
      R"({"type":"response","id":"bridge-new","data":{"sessionId":"s","model":{"provider":"a","id":"r","reasoning":true}}})");
  d.pi(kModels);

  struct Case {
    const char* name;
    Json params;
    const char* line;   // written to pi, "" for nothing
    const char* error;  // the immediate error, "" for none
  };
  // The first four rows are refused by the bridge itself and write nothing to pi. A model value is
  // cut at the first slash because a model id may hold slashes: "b/m/v2" is provider "b" and model
  // "m/v2". A level isn't checked against the offered ones; "xhigh" goes to pi, which accepts or
  // refuses it.
  const Case cases[] = {
      {"model without a slash", Json{{"configId", "model"}, {"value", "plain"}}, "", "bad model value"},
      {"model that is not text", Json{{"configId", "model"}, {"value", 3}}, "", "bad model value"},
      {"another option", Json{{"configId", "mode"}, {"value", "x"}}, "", "unknown config option"},
      {"no option", Json{{"value", "x"}}, "", "unknown config option"},
      {"model split at the first slash", Json{{"configId", "model"}, {"value", "b/m/v2"}},
       R"({"type":"set_model","id":"bridge-set-model","provider":"b","modelId":"m/v2"})", ""},
      {"effort passed as is", Json{{"configId", "effort"}, {"value", "xhigh"}},
       R"({"type":"set_thinking_level","id":"bridge-set-level","level":"xhigh"})", ""},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.rt_request(++id, "session/set_config_option", c.params);
    EXPECT_EQ(d.lines(), *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    EXPECT_EQ(d.replies(), *c.error ? std::vector<Json>{error_reply(id, c.error)} : std::vector<Json>{});
    if (*c.line) d.pi(R"({"type":"response","id":"bridge-set-level","success":false})");  // clears the slot
  }

  // Success: the option list after the change.
  d.rt_request(20, "session/set_config_option", Json{{"configId", "effort"}, {"value", "xhigh"}});
  // The current level changes when pi agrees, not when the runtime asks. The response doesn't
  // repeat the level, so the bridge has to remember which one was requested.
  d.pi(R"({"type":"response","id":"bridge-set-level","command":"set_thinking_level","success":true})");
  ASSERT_EQ(d.replies().size(), 1U);
  EXPECT_EQ(d.replies()[0]["result"]["configOptions"][1]["currentValue"], "xhigh");

  // For a model the response brings the new record in its data, and the option list is rebuilt
  // around it.
  d.rt_request(21, "session/set_config_option", Json{{"configId", "model"}, {"value", "b/plain"}});
  d.pi(R"({"type":"response","id":"bridge-set-model","success":true,"data":{"provider":"b","id":"plain"}})");
  ASSERT_EQ(d.replies().size(), 1U);
  // The plain model has no effort option.
  EXPECT_EQ(d.replies()[0]["result"]["configOptions"].size(), 1U);
  EXPECT_EQ(d.replies()[0]["result"]["configOptions"][0]["currentValue"], "b/plain");

  // Refusals keep the state.
  struct Refusal {
    Json params;
    const char* response;
    const char* error;
  };
  // Success has to be the boolean true. A response without the field, or with the string "true",
  // is a refusal. Pi's own error text is passed on when there is one; otherwise a fixed sentence
  // for the model or the level is used.
  const Refusal refusals[] = {
      {Json{{"configId", "model"}, {"value", "a/r"}},
       R"({"type":"response","id":"bridge-set-model","success":false})", "pi rejected the model"},
      {Json{{"configId", "effort"}, {"value", "low"}}, R"({"type":"response","id":"bridge-set-level"})",
       "pi rejected the level"},
      {Json{{"configId", "effort"}, {"value", "low"}},
       R"({"type":"response","id":"bridge-set-level","success":"true","error":"no such level"})",
       "no such level"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.error);
    d.rt_request(30, "session/set_config_option", r.params);
    d.pi(r.response);
    EXPECT_EQ(d.replies(), std::vector<Json>{error_reply(30, r.error)});
    // Both values date from the two successful changes above, so a refused change that leaked into
    // the state would show here.
    EXPECT_EQ(model_key(*d.bridge.current_model()), "b/plain");
    EXPECT_EQ(d.bridge.thinking_level(), "xhigh");
  }
  // An answer with nothing pending is ignored.
  d.pi(R"({"type":"response","id":"bridge-set-model","success":true,"data":{"provider":"z","id":"z"}})");
  EXPECT_TRUE(d.last.empty());
  EXPECT_EQ(model_key(*d.bridge.current_model()), "b/plain");
}

TEST(PiBridge, TurnsEndWithTheirStopReasonOrError) {
  Drive d;
  // The extra pair of braces makes the prompt a list with one block. With one pair fewer it would
  // be the block object itself, which isn't a list and gives an empty message.
  d.rt_request(1, "session/prompt",
               Json{{"sessionId", "s"}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  EXPECT_EQ(d.lines(), std::vector<std::string>{R"({"type":"prompt","message":"hi"})"});
  d.pi(R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"yo"}})");
  // An update is a notification: it has no id and expects no answer, and its params hold just the
  // update.
  EXPECT_EQ(d.incoming(),
            std::vector<Json>{parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":
                {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"yo"}}}})")});
  d.rt(Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "s"}}}});
  EXPECT_EQ(d.lines(), std::vector<std::string>{std::string(kAbortLine)});
  // A cancel asks pi to stop but doesn't end the turn. The prompt stays open until pi settles, so
  // text still on its way can reach the runtime before the reply.
  EXPECT_TRUE(d.replies().empty());
  d.pi(R"({"type":"agent_settled"})");
  EXPECT_EQ(d.replies(), std::vector<Json>{result_reply(1, Json{{"stopReason", "cancelled"}})});
  // Nothing pending: a second settle sends nothing.
  d.pi(R"({"type":"agent_settled"})");
  EXPECT_TRUE(d.last.empty());

  // A later prompt clears the cancel.
  d.rt_request(2, "session/prompt", Json{{"prompt", "not a list"}});
  EXPECT_EQ(d.lines(), std::vector<std::string>{R"({"type":"prompt","message":""})"});
  d.pi(R"({"type":"agent_settled"})");
  EXPECT_EQ(d.replies(), std::vector<Json>{result_reply(2, Json{{"stopReason", "end_turn"}})});

  struct Case {
    const char* name;
    std::vector<const char*> from_pi;
    const char* error;
  };
  // A refused prompt is recognised by its command, not its id: the first row has no id and the
  // second an arbitrary one. It ends the turn right away, with no settle needed. A provider error
  // takes two lines, as it waits for the settle.
  const Case cases[] = {
      {"pi rejects the prompt",
       {R"({"type":"response","command":"prompt","success":false})"},
       "pi rejected the prompt"},
      {"pi rejects it with its reason",
       {R"({"type":"response","id":"p","command":"prompt","success":false,"error":"busy"})"},
       "busy"},
      {"a provider error",
       {R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"overloaded"}})",
        R"({"type":"agent_settled"})"},
       "overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.rt_request(3, "session/prompt", Json{{"prompt", Json::array()}});
    // The effects of all lines are gathered and put back into `last`, so the check below covers
    // the whole exchange: one error and no second reply from an earlier or later line.
    Effects all;
    for (const char* line : c.from_pi) {
      d.pi(line);
      all.insert(all.end(), d.last.begin(), d.last.end());
    }
    d.last = all;
    EXPECT_EQ(d.replies(), std::vector<Json>{error_reply(3, c.error)});
  }
  // A successful prompt response is no answer.
  d.rt_request(4, "session/prompt", Json{{"prompt", Json::array()}});
  d.pi(R"({"type":"response","command":"prompt","success":true})");
  // The response just says that pi took the prompt. The turn goes on, and its reply comes with the
  // settle.
  EXPECT_TRUE(d.last.empty());
}

TEST(PiBridge, QuestionsGoToTheRuntimeAndAnswersBackToPi) {
  Drive d;
  // No session or prompt is open here: questions are tracked apart from turns. The request to the
  // runtime reuses pi's own id.
  d.pi(R"({"type":"extension_ui_request","id":"q1","method":"confirm","title":"Go?"})");
  const Json ask = parse(R"({"jsonrpc":"2.0","id":"q1","method":"x.ai/ask_user_question",
      "params":{"questions":[{"question":"Go?","options":[{"label":"Yes"},{"label":"No"}]}]}})");
  EXPECT_EQ(d.incoming(), std::vector<Json>{ask});
  EXPECT_EQ(ask["method"], std::string(acp::kAskUserQuestion));
  d.pi(R"({"type":"extension_ui_request","id":"q2","method":"input","message":"Name?"})");
  d.pi(R"({"type":"extension_ui_request","id":"q3","method":"notify","message":"hello"})");
  // A notify asks nothing, so it is neither forwarded nor remembered. That is why an answer for
  // "q3" is dropped further down, while "q2" stays open.
  EXPECT_TRUE(d.last.empty());

  // The runtime's reply carries just the id and the answer. The bridge remembers that "q1" was a
  // confirm and therefore turns "Yes" into confirmed true, then forgets the question.
  d.rt(result_reply("q1", parse(R"({"answers":{"Go?":"Yes"}})")));
  EXPECT_EQ(d.lines(),
            std::vector<std::string>{R"({"type":"extension_ui_response","id":"q1","confirmed":true})"});
  // Answered once only; an id never asked is dropped.
  d.rt(result_reply("q1", parse(R"({"answers":{"Go?":"Yes"}})")));
  EXPECT_TRUE(d.last.empty());
  d.rt(result_reply("q3", parse(R"({"answers":{"x":"y"}})")));
  EXPECT_TRUE(d.last.empty());
  // An error reply answers with an empty value.
  d.rt(error_reply("q2", "gone"));
  EXPECT_EQ(d.lines(), std::vector<std::string>{R"({"type":"extension_ui_response","id":"q2","value":""})"});

  // An id the runtime echoes as a number is matched by its JSON text.
  d.pi(R"({"type":"extension_ui_request","id":"42","method":"input"})");
  // The question was asked with the text "42" and is answered with the number 42. They still
  // match, and pi gets back the id in the form it sent.
  d.rt(result_reply(42, parse(R"({"answer":"n"})")));
  EXPECT_EQ(d.lines(), std::vector<std::string>{R"({"type":"extension_ui_response","id":"42","value":"n"})"});
  d.pi("not json");
  EXPECT_TRUE(d.last.empty());
}

// ---------------------------------------------------------------------------------------------
// The child

constexpr auto kWait = talvo::testing::kPatience;

// A pi that opens session "sess-1" and answers every prompt with a streamed reply.
constexpr const char* kTalkingPi = R"({"on": {
  "get_state": [{"send": {"type":"response","id":"$id","command":"get_state","success":true,
                          "data":{"sessionId":"sess-1","model":{"provider":"a","id":"r","reasoning":true},"thinkingLevel":"low"}}}],
  "get_available_models": [{"send": {"type":"response","id":"$id","command":"get_available_models","success":true,
                                     "data":{"models":[{"provider":"a","id":"r","name":"R","reasoning":true}]}}}],
  "prompt": [{"send": {"type":"message_start","message":{"role":"assistant"}}},
             {"send": {"type":"extension_ui_request","id":"q1","method":"select","title":"Which?","options":["x","y"]}}],
  "extension_ui_response": [
             {"send": {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"done"}}},
             {"send": {"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"done"}]}}},
             {"send": {"type":"agent_settled"}}],
  "abort": [{"exit": 0}]
}})";

// Runs the bridge with a real child process. The fake pi follows a JSON scenario, and the tests
// talk to the bridge through AcpChild: questions and updates arrive in inbox(), answers to
// requests in replies().
class PiChildTest : public ::testing::Test {
 protected:
  Result<acp::AcpChild> start(const char* scenario, std::optional<std::string> session = std::nullopt) {
    // The scenario has to be in place before the spawn, because the child learns of it through the
    // environment taken from this object. A session id, if given, ends up as "--session" on pi's
    // command line.
    pi_.emplace(dir_.path(), scenario);
    return spawn(FakePi::program().string(), {"--mode", "rpc"}, pi_->env(), dir_.path(), std::move(session));
  }

  // Declared before pi_ so that it is destroyed after it: the fake pi works in this folder.
  TempDir dir_;
  std::optional<FakePi> pi_;
};

TEST_F(PiChildTest, APromptCompletesThroughPiWithTheFixedLines) {
  auto child = start(kTalkingPi);
  ASSERT_TRUE(child) << child.error().fmt();
  auto init = child->initialize(true, false);
  ASSERT_TRUE(init) << init.error().fmt();
  EXPECT_EQ(*init, initialize_result());
  // One call from here, two exchanges with pi behind it. It returns after both the state and the
  // models have been answered.
  auto made = child->session_new(dir_.path().string());
  ASSERT_TRUE(made) << made.error().fmt();
  EXPECT_EQ(made->session_id, "sess-1");
  EXPECT_EQ(made->result["configOptions"][1]["currentValue"], "low");

  // Written as a bare message instead of a waiting call, because the turn can't finish until this
  // test has answered the question pi asks in the middle of it.
  ASSERT_TRUE(child->write(
      acp::Rpc::req(77, "session/prompt",
                    Json{{"sessionId", "sess-1"}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}})));
  auto ask = child->inbox().recv_for(kWait);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->method, std::string(acp::kAskUserQuestion));
  EXPECT_EQ(ask->id, Json("q1"));
  EXPECT_EQ(ask->params,
            parse(R"({"questions":[{"question":"Which?","options":[{"label":"x"},{"label":"y"}]}]})"));
  // The scenario sends the rest of the turn when this answer arrives, so the update and the reply
  // below also prove that it reached pi.
  ASSERT_TRUE(child->write(acp::Rpc::with_result("q1", parse(R"({"answers":{"Which?":"y"}})"))));

  auto update = child->inbox().recv_for(kWait);
  ASSERT_TRUE(update);
  EXPECT_EQ(
      update->to_line(),
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"content":{"text":"done","type":"text"},"sessionUpdate":"agent_message_chunk"}}})");
  auto done = child->replies().recv_for(kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->to_line(), R"({"jsonrpc":"2.0","id":77,"result":{"stopReason":"end_turn"}})");
  // The streamed text is not sent again at the end of the message.
  EXPECT_FALSE(child->inbox().try_recv());

  // The whole conversation as pi saw it. The initialize isn't in it, as the bridge answers that
  // alone, and the answer to the question became a "value" because it was a select.
  EXPECT_EQ(pi_->wait_received(4), (std::vector<std::string>{
                                       R"({"type":"get_state","id":"bridge-new"})",
                                       R"({"type":"get_available_models","id":"bridge-models"})",
                                       R"({"type":"prompt","message":"hi"})",
                                       R"({"type":"extension_ui_response","id":"q1","value":"y"})",
                                   }));
  EXPECT_EQ(pi_->args(), R"(["--mode","rpc"])");
  EXPECT_TRUE(child->stderr_tail().empty());
}

TEST_F(PiChildTest, PiExitingMidTurnEndsBothQueuesWithoutAReply) {
  auto child = start(kTalkingPi, "abc");
  ASSERT_TRUE(child) << child.error().fmt();
  ASSERT_TRUE(child->write(acp::Rpc::req(5, "session/prompt", Json{{"prompt", Json::array()}})));
  // Waiting for the question makes sure that pi is in the middle of the turn when the cancel goes
  // out.
  auto ask = child->inbox().recv_for(kWait);
  ASSERT_TRUE(ask);
  // pi exits at the abort.
  ASSERT_TRUE(child->write(acp::Rpc::notify("session/cancel", Json{{"sessionId", "s"}})));
  auto reply = child->replies().recv_for(kWait);
  ASSERT_FALSE(reply) << reply->to_line();
  // Closed, not timed out: the runtime learns at once that pi is gone and that the open prompt
  // will get no reply.
  EXPECT_EQ(reply.error(), sync::RecvError::closed);
  auto more = child->inbox().recv_for(kWait);
  ASSERT_FALSE(more) << more->to_line();
  EXPECT_EQ(more.error(), sync::RecvError::closed);
  // The write may still succeed for a moment, until the bridge has noticed the exit, so this is
  // polled instead of checked once.
  EXPECT_TRUE(testing::eventually([&] { return !child->write(acp::Rpc::notify("x", Json::object())); }));
  // Even initialize, which needs nothing from pi, fails once pi is gone.
  auto after = child->request("initialize", Json::object());
  ASSERT_FALSE(after);
  EXPECT_EQ(pi_->args(), R"(["--mode","rpc","--session","abc"])");
}

TEST_F(PiChildTest, PiOutputIsTakenLineByLine) {
  // A delta far longer than one read, lines that are not JSON, a carriage return before the line
  // feed, and a last line without a line feed just before pi exits.
  const std::string big(200'000, 'z');
  // The raw entries are JSON text inside JSON, hence the escaped quotes; the "\r" is decoded to a
  // real carriage return before it is written. "not json" and the empty line come first, so the
  // turn has to survive both.
  const std::string scenario = R"({"on": {"prompt": [
      {"raw": "not json"}, {"raw": ""}, {"raw": "{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"text_delta\",\"delta\":\")" +
                               big + R"(\"}}"},
      {"raw": "{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"text_delta\",\"delta\":\"b\"}}\r"},
      {"raw": "{\"type\":\"agent_settled\"}", "newline": false},
      {"exit": 0}]}})";
  auto child = start(scenario.c_str());
  ASSERT_TRUE(child) << child.error().fmt();
  ASSERT_TRUE(child->write(acp::Rpc::req(9, "session/prompt", Json{{"prompt", Json::array()}})));
  // Just two updates are expected. The big one must arrive in one piece although it was read in
  // many, and the "b" line must parse despite its carriage return.
  for (const std::string& text : {big, std::string("b")}) {
    auto update = child->inbox().recv_for(kWait);
    ASSERT_TRUE(update);
    const Json want{{"update", chunk("agent_message_chunk", text)}};
    EXPECT_EQ(update->params, want);
  }
  auto done = child->replies().recv_for(kWait);
  ASSERT_TRUE(done);
  // The settle was the line without a line feed. The reply shows that what is left in the buffer
  // when pi's output ends is still handled as a line.
  EXPECT_EQ(done->to_line(), R"({"jsonrpc":"2.0","id":9,"result":{"stopReason":"end_turn"}})");
  EXPECT_FALSE(child->replies().recv_for(kWait));
}

TEST_F(PiChildTest, ALineOverTheCapIsDroppedAndTheNextOnesStillCount) {
  // The cap belongs to the whole process. The destructor also runs when an ASSERT leaves the test
  // early, so the 1000 bytes don't stay in force for later tests.
  struct CapGuard {
    CapGuard() { detail::set_max_line_bytes(1000); }
    ~CapGuard() { detail::set_max_line_bytes(0); }
  } cap;
  const auto update = [](const std::string& delta) {
    return json::dump(Json{{"type", "message_update"},
                           {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", delta}}}});
  };
  Json actions = Json::array();
  // Over the cap within one read, then across many reads; at the cap exactly is kept.
  const std::string at_cap = update("");
  // The line with an empty delta takes 82 bytes, so 918 letters bring it to exactly 1000; "k"
  // needs no escaping, so each letter is one byte. The line feed after it doesn't count towards
  // the cap.
  const std::string kept = update(std::string(1000 - at_cap.size(), 'k'));
  for (const std::string& line :
       {update("a"), update(std::string(5000, 'x')), update("b"), update(std::string(200'000, 'y')), kept}) {
    actions.push_back(Json{{"raw", line}});
  }
  actions.push_back(Json{{"send", {{"type", "agent_settled"}}}});
  auto child = start(json::dump(Json{{"on", {{"prompt", actions}}}}).c_str());
  ASSERT_TRUE(child) << child.error().fmt();
  // The notice about a dropped line is written by this process, not by pi, so the test's own
  // standard error is captured. It has to start before the prompt, which sets off the output.
  testing::StderrCapture err;
  ASSERT_TRUE(child->write(acp::Rpc::req(3, "session/prompt", Json{{"prompt", Json::array()}})));
  auto done = child->replies().recv_for(kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->to_line(), R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})");
  std::vector<std::string> texts;
  // No waiting is needed: the settle was pi's last line and its reply has arrived, so the updates
  // from the lines before it are already queued.
  while (auto got = child->inbox().try_recv())
    texts.push_back((*got->params)["update"]["content"]["text"].get<std::string>());
  // The short "b" between the two long lines shows that dropping ends at the line feed and doesn't
  // swallow what follows.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", std::string(1000 - at_cap.size(), 'k')}));
  EXPECT_EQ(kept.size(), 1000U);
  // The capture drains the pipe on a thread of its own: wait until both lines went through it.
  const std::string dropped_twice =
      "pi: dropped a stdout line longer than 1000 bytes\n"
      "pi: dropped a stdout line longer than 1000 bytes\n";
  EXPECT_TRUE(err.wait_for(dropped_twice));
  // The exact text, so a dropped line is reported once however many reads it took, and nothing
  // else was printed.
  EXPECT_EQ(err.text(), dropped_twice);
}

TEST_F(PiChildTest, APromptLargerThanThePipeGoesOutWhilePiIsStillTalking) {
  // pi writes far more than a pipe holds before it reads a line; the prompt is far larger than a
  // pipe too. Neither side may wait for the other; the commands reach pi in their order.
  Json scenario = Json::parse(R"({"on": {"prompt": [{"send": {"type": "agent_settled"}}]}})");
  const std::string noise = json::dump(Json{{"type", "noise"}, {"pad", std::string(100'000, 'n')}}) + "\n";
  scenario["startup"] = Json::array({Json{{"raw", noise + noise + noise + noise + noise}}});
  // Four entries of five lines each make 20 lines of a little over 100,000 bytes, about 2 MB in
  // all. Their type means nothing to the bridge, but it has to keep reading them or pi would stay
  // stuck in its own write.
  for (int i = 0; i < 3; ++i) scenario["startup"].push_back(scenario["startup"][0]);
  auto child = start(json::dump(scenario).c_str());
  ASSERT_TRUE(child) << child.error().fmt();
  const std::string big(1'000'000, 'p');
  ASSERT_TRUE(child->write(acp::Rpc::req(
      4, "session/prompt", Json{{"sessionId", "s"}, {"prompt", {{{"type", "text"}, {"text", big}}}}})));
  // Sent while the large prompt may still be on its way out. It has to queue behind it: an abort
  // that overtook the prompt, or landed in the middle of its line, would break the order checked
  // below.
  ASSERT_TRUE(child->write(acp::Rpc::notify("session/cancel", Json{{"sessionId", "s"}})));
  auto done = child->replies().recv_for(kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, Json(4));
  const auto got = pi_->wait_received(2);
  ASSERT_EQ(got.size(), 2U);
  // The length is compared, not the text, so a failure doesn't print a million letters.
  EXPECT_EQ(Json::parse(got[0]).value("message", "").size(), big.size());
  EXPECT_EQ(got[1], R"({"type":"abort"})");
}

TEST_F(PiChildTest, PisStandardErrorIsKeptForTheReasonOfAnEarlyEnd) {
  // Pi prints its complaint and exits without reading a command, as a program does when it rejects
  // its arguments. The start itself still succeeds, and the failure shows up at the first request.
  auto child = start(R"({"startup": [{"stderr": "Error: Unknown option: --fast\n"}, {"exit": 1}]})");
  ASSERT_TRUE(child) << child.error().fmt();
  auto made = child->session_new(dir_.path().string());
  ASSERT_FALSE(made);
  // Pi may be gone before the request is written or only before its answer is read.
  const std::string why = made.error().fmt();
  EXPECT_TRUE(why == "acp closed" || why == "agent stdin gone") << why;
  // The error text travels apart from the replies and may come later than the failed request, so
  // this call gets a deadline to wait for it. The trailing line feed isn't part of the result.
  EXPECT_EQ(child->last_stderr_words(sync::deadline_after(kWait)), "Error: Unknown option: --fast");
  EXPECT_EQ(child->stderr_tail(), std::vector<std::string>{"Error: Unknown option: --fast"});
  child = fail(error::Error::io("dropped"));  // kills what is left of pi and joins the bridge's threads
  EXPECT_TRUE(testing::live_children("fake-pi").empty());
  // Being gone isn't enough: the exit status must have been collected as well, or each ended
  // session would leave a zombie process behind.
  EXPECT_EQ(testing::zombie_children(), 0U);
}

TEST_F(PiChildTest, APiThatCannotStartIsAnError) {
  // Unlike a pi that exits early, a missing program is reported by spawn itself, with the system's
  // own error, and there is no child to clean up.
  auto child = spawn((dir_.path() / "no-pi-here").string(), {"--mode", "rpc"}, {}, dir_.path());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().fmt(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace talvo::pi

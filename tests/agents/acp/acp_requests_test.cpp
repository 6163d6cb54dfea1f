/*
 * Checks how incoming messages are sorted into those that wait for an answer, and which replies
 * are made for approvals, withdrawals, forms and unknown methods. Whole messages go through
 * Rpc::parse first, so the helpers see them as they would come off the wire, while the reply
 * builders get bare params, ids or method names. Where a reply is compared as dumped text, key
 * order and value types count too.
 */
#include "agents/acp/acp_requests.h"

#include <gtest/gtest.h>

namespace talvo::acp {
namespace {

Rpc line(std::string_view text) {
  auto msg = Rpc::parse(text);
  EXPECT_TRUE(msg) << text;
  return *msg;
}

TEST(AcpRequests, OpenRequestsAreInteractiveRequestsOnly) {
  auto need =
      interactive_need(line(R"({"jsonrpc":"2.0","id":"r1","method":" session/request_permission "})"));
  ASSERT_TRUE(need);
  EXPECT_EQ(need->id, Json("r1"));
  EXPECT_EQ(need->method, "session/request_permission");
  // Missing params come back as an empty object, so a caller can look up members without testing
  // for null.
  EXPECT_EQ(need->params, Json::object());

  // The ext_method wrapper is opened: the inner method and params take the place of the outer
  // ones, giving {"q":1} and not the whole outer object.
  auto ext = interactive_need(line(
      R"({"jsonrpc":"2.0","id":4,"method":"ext_method","params":{"method":"x.ai/ask_user_question","params":{"q":1}}})"));
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->method, "x.ai/ask_user_question");
  EXPECT_EQ(ext->params, (Json{{"q", 1}}));

  auto form = interactive_need(line(R"({"jsonrpc":"2.0","id":2,"method":" _elicitation/create"})"));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->method, "elicitation/create");

  // Each of these fails one condition: the first carries a result, the second has no id, and the
  // third is a wrapper with no inner method to name the request.
  for (const char* text : {
           R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","result":{}})",  // a reply
           R"({"jsonrpc":"2.0","method":"session/request_permission"})",                     // a notification
           R"({"jsonrpc":"2.0","id":1,"method":"extMethod","params":{"params":3}})",
       }) {
    EXPECT_FALSE(interactive_need(line(text))) << text;
  }
  // A wrapper without a method gives an empty name but still yields its inner params, here 3. A
  // method that is no wrapper passes through with its params untouched.
  EXPECT_EQ(unwrap_ext_method("extMethod", Json{{"params", 3}}), (std::pair<std::string, Json>{"", Json(3)}));
  EXPECT_EQ(unwrap_ext_method("session/x", Json(7)), (std::pair<std::string, Json>{"session/x", Json(7)}));
}

TEST(AcpRequests, AutomaticApprovalPicksTheAllowingOption) {
  struct Case {
    const char* params;
    const char* answer;
  };
  // allow_once wins over allow_always even when listed later. With only rejecting options the
  // first one is taken, and its id stays the number 7 instead of becoming text. An option without
  // an optionId, an empty list or a non-array gives a cancelled outcome.
  const Case cases[] = {
      {R"({"options":[{"optionId":"r","kind":"reject_once"},{"optionId":"a","kind":"allow_always"}]})",
       R"({"outcome":{"optionId":"a","outcome":"selected"}})"},
      {R"({"options":[{"optionId":"aa","kind":"allow_always"},{"optionId":"ao","kind":"allow_once"}]})",
       R"({"outcome":{"optionId":"ao","outcome":"selected"}})"},
      {R"({"options":[{"optionId":7,"kind":"reject_once"},{"optionId":"x","kind":"reject_always"}]})",
       R"({"outcome":{"optionId":7,"outcome":"selected"}})"},
      {R"({"options":[{"kind":"allow_once"}]})", R"({"outcome":{"outcome":"cancelled"}})"},
      {R"({"options":[]})", R"({"outcome":{"outcome":"cancelled"}})"},
      {R"({"options":{"optionId":"a"}})", R"({"outcome":{"outcome":"cancelled"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::dump(allow_result(Json::parse(c.params))), c.answer) << c.params;
}

TEST(AcpRequests, WithdrawalsByMethod) {
  // The shape of a withdrawal depends on the method: permissions nest the outcome, x.ai requests
  // keep it flat, elicitations use an action, and an unrelated method gets an empty object.
  EXPECT_EQ(json::dump(cancelled_result("session/request_permission")),
            R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(json::dump(cancelled_result("x.ai/ask_user_question")), R"({"outcome":"cancelled"})");
  EXPECT_EQ(json::dump(cancelled_result("x.ai/exit_plan_mode")), R"({"outcome":"cancelled"})");
  EXPECT_EQ(json::dump(cancelled_result("elicitation/create")), R"({"action":"cancel"})");
  EXPECT_EQ(json::dump(cancelled_result("fs/read")), "{}");
}

TEST(AcpRequests, WhichElicitationsCanBeShown) {
  struct Case {
    const char* properties;
    bool answerable;
  };
  // A form needs at least one property with choices, such as an enum or items.anyOf, and an empty
  // enum offers none. Free text is accepted beside such a choice, as color_other is beside color,
  // or when its _meta marks it as the custom answer; alone it leaves the form unanswerable.
  const Case cases[] = {
      {R"({"color":{"type":"string","enum":["red","blue"]},"color_other":{"type":"string"}})", true},
      {R"({"pick":{"type":"array","items":{"anyOf":[{"const":"a"}]}},"pick_custom":{"type":"string"}})",
       true},
      {R"({"name":{"type":"string"}})", false},
      {R"({"color_other":{"type":"string"}})", false},
      {R"({"_other":{"type":"string"},"x":{"oneOf":[{"const":1}]}})", false},
      {R"({"c":{"enum":[]}})", false},
      {R"({"free":{"type":"string","_meta":{"_askUserQuestionCustomAnswer":true}}})", false},
      {R"({"free":{"type":"string","_meta":{"_askUserQuestionCustomAnswer":true}},"x":{"enum":[1]}})", true},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    const Json params{{"requestedSchema", {{"properties", Json::parse(c.properties)}}}};
    EXPECT_EQ(elicitation_answerable(params), c.answerable) << c.properties;
  }
  EXPECT_FALSE(elicitation_answerable(Json{{"requestedSchema", {{"properties", Json::array()}}}}));
  EXPECT_FALSE(elicitation_answerable(Json::object()));
}

TEST(AcpRequests, ApprovalElicitationsAreAcceptedForTheSession) {
  const auto params = [](const char* choices, bool approval) {
    Json p{{"requestedSchema", {{"properties", {{"persist", {{"oneOf", Json::parse(choices)}}}}}}}};
    if (approval) p["_meta"] = {{"codex_approval_kind", "exec"}};
    return p;
  };
  // With both offered, session is chosen over once, which is the fallback. An always choice alone
  // is not accepted, nor is a form without codex_approval_kind, even though that form offers
  // session.
  EXPECT_EQ(json::dump(*elicitation_auto_accept(params(R"([{"const":"once"},{"const":"session"}])", true))),
            R"({"action":"accept","content":{"persist":"session"}})");
  EXPECT_EQ(json::dump(*elicitation_auto_accept(params(R"([{"const":"once"}])", true))),
            R"({"action":"accept","content":{"persist":"once"}})");
  EXPECT_FALSE(elicitation_auto_accept(params(R"([{"const":"always"}])", true)));
  EXPECT_FALSE(elicitation_auto_accept(params(R"([{"const":"session"}])", false)));
}

TEST(AcpRequests, AcknowledgementsErrorsCancellationsAndKeys) {
  EXPECT_EQ(json::dump(*extension_ack(" _cursor/create_plan")), R"({"outcome":"accepted"})");
  // The name must match in full after trimming, so a _v2 suffix gets no acknowledgement.
  EXPECT_FALSE(extension_ack("cursor/create_plan_v2"));

  EXPECT_EQ(method_not_found(Json(5)).to_line(),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})");
  // Without an id the key is left out of the line; it is not written as null.
  EXPECT_EQ(method_not_found(std::nullopt).to_line(),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"}})");

  EXPECT_EQ(
      cancel_request_id(line(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":7}})")),
      Json(7));
  EXPECT_FALSE(cancel_request_id(line(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{}})")));
  // The leading underscore is not stripped here, unlike in the interactive and extension names
  // above.
  EXPECT_FALSE(
      cancel_request_id(line(R"({"jsonrpc":"2.0","method":"_$/cancel_request","params":{"requestId":7}})")));

  // A number and a string with the same text share one key, so 7 and "7" cannot be told apart by
  // it, while 1.0 keeps its fraction.
  EXPECT_EQ(request_id_key(Json(7)), "7");
  EXPECT_EQ(request_id_key(Json("7")), "7");
  EXPECT_EQ(request_id_key(Json(nullptr)), "null");
  EXPECT_EQ(request_id_key(Json(1.0)), "1.0");
}

}  // namespace
}  // namespace talvo::acp

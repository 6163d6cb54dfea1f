/*
 * Pins how method names sent by agents are brought to one spelling, and which of them count as
 * interactive requests. Each row feeds the raw name to both functions, so is_interactive_request
 * has to cope with unnormalised input by itself.
 */
#include "agents/acp/acp_names.h"

#include <gtest/gtest.h>

namespace talvo::acp {
namespace {

TEST(AcpNames, CanonicalMethods) {
  struct Case {
    std::string_view in;
    std::string_view out;
    bool interactive;
  };
  // Outer blanks and leading underscores go only when the name is a known one: "
  // _fs/read_text_file" comes back whole, blank included. Matching is case-sensitive, and a name
  // holding both ask_user and exit_plan counts as the question.
  const Case cases[] = {
      {"_x.ai/ask_user_question", "x.ai/ask_user_question", true},
      {"grok/please_ask_user_now", "x.ai/ask_user_question", true},
      {"ask_user and exit_plan", "x.ai/ask_user_question", true},
      {"_x.ai/exit_plan_mode", "x.ai/exit_plan_mode", true},
      {"  session/request_permission\t", "session/request_permission", true},
      {"x.ai/enter_plan_mode", "session/request_permission", true},
      {"x.ai/EXIT_PLAN_MODE", "x.ai/EXIT_PLAN_MODE", false},
      {"_x.ai/enter_plan_mode ", "session/request_permission", true},
      {"__session/request_permission", "session/request_permission", true},
      {" elicitation/create", "elicitation/create", true},
      {"_elicitation/create", "elicitation/create", true},
      {"\t__elicitation/create \n", "elicitation/create", true},
      {"elicitation/create", "elicitation/create", true},
      {"Elicitation/create", "Elicitation/create", false},
      {" _fs/read_text_file", " _fs/read_text_file", false},
      {"fs/read_text_file", "fs/read_text_file", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_method(c.in), c.out) << c.in;
    EXPECT_EQ(is_interactive_request(c.in), c.interactive) << c.in;
  }
}

}  // namespace
}  // namespace talvo::acp

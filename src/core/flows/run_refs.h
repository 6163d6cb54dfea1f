// The short texts the agentflow run list shows for a run: a one-line title, and a reference to the
// GitHub issue or pull request, or the task, that the run is about ("PR #12", "Issue #7",
// "Task #3"). Pure functions; anything that does not fit their patterns gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace talvo::flow {

// The first line of the text (without a "\r" ending it), trimmed, cut to 120 characters; none
// when the line is blank.
std::optional<std::string> run_title(std::string_view text);
// "Issue #", "Pull request #", "PR #" or "Task #" and a number, at the start of the first line
// (leading white space skipped, case kept): the label, " #" and the digits as written. None when
// the digits are all zeros, missing, or run on into a letter, a digit or "_".
std::optional<std::string> text_reference(std::string_view text);
// The reference of a work-item object: {"source", "kind": texts; "id": a non-negative integer or
// a text}.
std::optional<std::string> event_reference(const Json& value);
// "PR #n" or "Issue #n" for a GitHub pull request or issue whose number text is digits, not all
// zeros, once trimmed.
std::optional<std::string> run_reference(std::string_view source, std::string_view kind,
                                         std::string_view number);

}  // namespace talvo::flow

// Reading the goal back out of a task hub's BRIEF.md.
//
// Minimal form: only the reader the registry's load-time migrations need; the task hub module
// takes it over together with the writer of the brief. Touches nothing; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::task_hub {

// The markers around the generated mounts block of a brief; what follows the end marker is the
// notes of the people and agents working in the hub, kept when the brief is rewritten.
inline constexpr std::string_view kMountsStart = "<!-- vesk:mounts:start -->";
inline constexpr std::string_view kMountsEnd = "<!-- vesk:mounts:end -->";

// The most a hub's BRIEF.md or one of its contracts may hold to be read (they are written by
// people and agents; a larger one is refused unread).
inline constexpr std::uint64_t kHubFileCap = std::uint64_t{4} << 20;

// What the brief section says while the task has no brief.
inline constexpr std::string_view kBriefPlaceholder =
    "_Describe the cross-repo goal, constraints, and acceptance criteria here._";

// The goal written in `<hub_dir>/BRIEF.md`: the "## Goal" (else "## Brief") section of the text
// before the mounts block, else its lines that are neither blank, headings ("# ") nor generated
// bullets ("- **"). Nothing when the file is refused (not a regular file, larger than
// kHubFileCap), does not read as UTF-8, when the goal is empty, or when it is still the template's
// placeholder.
std::optional<std::string> extract_brief_goal(const std::filesystem::path& hub_dir);

// The same over the file's text.
std::optional<std::string> brief_goal_of(std::string_view brief);

}  // namespace talvo::task_hub

// Reading the goal back out of a task hub's BRIEF.md.
//
// Minimal form: only the reader the registry's load-time migrations need; the task hub module
// takes it over together with the writer of the brief. Touches nothing; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::task_hub {

// The marker that opens the generated mounts block of a brief.
inline constexpr std::string_view kMountsStart = "<!-- vesk:mounts:start -->";

// The goal written in `<hub_dir>/BRIEF.md`: the "## Goal" (else "## Brief") section of the text
// before the mounts block, else its lines that are neither blank, headings ("# ") nor generated
// bullets ("- **"). Nothing when the file does not read as UTF-8, when the goal is empty, or when
// it is still the template's placeholder.
std::optional<std::string> extract_brief_goal(const std::filesystem::path& hub_dir);

// The same over the file's text.
std::optional<std::string> brief_goal_of(std::string_view brief);

}  // namespace talvo::task_hub

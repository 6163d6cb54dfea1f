#include "store/registry/task_hub_brief.h"

#include "base/common/text.h"
#include "base/system/fs.h"

namespace talvo::task_hub {
namespace {

// The text after the first `heading` up to the next "\n## ", or none when there is no heading.
std::optional<std::string_view> section_after(std::string_view head, std::string_view heading) {
  const auto at = head.find(heading);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(at + heading.size());
  const auto next = rest.find("\n## ");
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

// The lines that are not blank, not a heading and not one of the generated bullets.
std::string free_lines(std::string_view head) {
  std::string out;
  bool first = true;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line).empty() || line.starts_with("# ") || line.starts_with("- **")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

}  // namespace

std::optional<std::string> brief_goal_of(std::string_view brief) {
  const std::string_view head = text::trim(brief.substr(0, brief.find(kMountsStart)));
  std::string section;
  if (auto goal = section_after(head, "## Goal")) {
    section = *goal;
  } else if (auto b = section_after(head, "## Brief")) {
    section = *b;
  } else {
    section = free_lines(head);
  }
  const std::string_view goal = text::trim(section);
  if (goal.empty() || goal == kBriefPlaceholder) return std::nullopt;
  return std::string(goal);
}

std::optional<std::string> extract_brief_goal(const std::filesystem::path& hub_dir) {
  const auto text = fs::read_outside(hub_dir / "BRIEF.md", kHubFileCap);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  return brief_goal_of(*text);
}

}  // namespace talvo::task_hub

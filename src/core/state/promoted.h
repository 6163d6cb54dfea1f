// Chats promoted to the lead of a new task: what the runtime remembers about each until the
// agent's next prompt, which tells the agent where it works now. One entry per agent id; a later
// promotion replaces it, the note's delivery, the agent's close and the kill of its worktree's
// agents drop it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace talvo::runtime {

struct PromotedLead {
  std::filesystem::path former;    // the project folder the chat ran in
  std::filesystem::path worktree;  // the task's new worktree
  std::string branch;              // its branch, without "origin/"
};

using PromotedLeads = std::map<std::string, PromotedLead, std::less<>>;

}  // namespace talvo::runtime

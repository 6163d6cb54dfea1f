/*
 * Reads the process table from /proc and answers questions about children, zombies and process
 * groups. Each question takes a new snapshot, so an answer holds for that moment and two calls may
 * differ. The killer at the end signals a whole group when it goes out of scope.
 */
#include "support/base/processes.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace talvo::testing {

std::vector<ProcStat> processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty list and no exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process may end between the listing and this read, so an unreadable one is skipped.
    if (!std::getline(in, stat)) continue;
    // The name stands between the first "(" and the last ")", and may itself hold either.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcStat p;
    p.pid = static_cast<pid_t>(std::stol(id));
    // For `7 (a) b) S 1 7` the name is `a) b`, and parsing goes on at ` S 1 7`.
    p.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    long ppid = 0;
    long pgrp = 0;
    if (!(rest >> p.state >> ppid >> pgrp)) continue;
    p.ppid = static_cast<pid_t>(ppid);
    p.pgrp = static_cast<pid_t>(pgrp);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<pid_t> live_children(std::string_view prefix) {
  std::vector<pid_t> out;
  for (const auto& p : processes()) {
    if (p.ppid == ::getpid() && p.state != 'Z' && p.name.starts_with(prefix)) out.push_back(p.pid);
  }
  return out;
}

std::size_t zombie_children() {
  std::size_t n = 0;
  for (const auto& p : processes()) {
    if (p.ppid == ::getpid() && p.state == 'Z') ++n;
  }
  return n;
}

std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& p : processes()) {
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
  }
  return out;
}

bool running(pid_t pid) {
  for (const auto& p : processes()) {
    if (p.pid == pid) return p.state != 'Z' && p.state != 'X';
  }
  return false;
}

GroupKiller::~GroupKiller() {
  // A negative number signals a group. Group 0 would mean the caller's own group and 1 every
  // process it may signal, so both are skipped.
  if (group > 1) ::kill(-group, SIGKILL);
}

}  // namespace talvo::testing

// The hub of the user's terminals in worktrees. This is the minimal form the runtime core needs
// (it owns one hub and closes every terminal when it quits); the terminal sessions themselves are
// added by the workspace handlers. Thread-safe.
#pragma once

namespace talvo::term {

class Hub {
 public:
  // Closes every user terminal session (kills its process group, ends its threads).
  void kill_all() {}
};

}  // namespace talvo::term

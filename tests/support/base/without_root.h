// What a test does as a user whom permission bits stop, also when the suite runs as root.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace talvo::testing {

// For as long as it lives, the file-system identity of the thread that made it is the "nobody"
// user's (65534), so that what the thread opens, lists, connects to or changes is checked against
// the permission bits as for that user: the kernel takes root's right to pass them (and to change
// what it does not own) from the thread as its identity leaves root's, and gives it back when the
// identity is root's again. Every entry under `owned` is given to that user first, so the test
// still works in its own folder. Threads the thread starts meanwhile take its identity with them;
// threads that run already (a pool's) keep theirs. Without root, nothing changes. Make it after
// the folders it gives away, so it ends before they are removed.
class WithoutRoot {
 public:
  static constexpr uid_t kNobody = 65534;

  explicit WithoutRoot(const std::filesystem::path& owned);
  ~WithoutRoot();
  WithoutRoot(const WithoutRoot&) = delete;
  WithoutRoot& operator=(const WithoutRoot&) = delete;

  // Whether the permission bits stop this thread now: false only when root's identity could not
  // be left.
  bool dropped() const { return dropped_; }

 private:
  bool was_root_ = false;
  bool dropped_ = false;
};

}  // namespace talvo::testing

#include "support/base/without_root.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <system_error>

namespace talvo::testing {
namespace {

// The thread's file-system user and group now: a change to an id that is no user's (-1) is
// refused and answers the current one.
uid_t fs_user() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t fs_group() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

WithoutRoot::WithoutRoot(const std::filesystem::path& owned) {
  if (::geteuid() != 0) {
    dropped_ = true;
    return;
  }
  was_root_ = true;
  (void)::lchown(owned.c_str(), kNobody, kNobody);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(owned, ec), end; !ec && it != end; it.increment(ec))
    (void)::lchown(it->path().c_str(), kNobody, kNobody);
  // The group first, while the user is still root's and may change it.
  (void)::setfsgid(kNobody);
  (void)::setfsuid(kNobody);
  dropped_ = fs_user() == kNobody && fs_group() == kNobody;
}

WithoutRoot::~WithoutRoot() {
  if (!was_root_) return;
  (void)::setfsuid(0);
  (void)::setfsgid(0);
}

}  // namespace talvo::testing

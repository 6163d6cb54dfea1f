/*
 * Moves folders aside under a hidden name, records them in a JSON file and deletes them on a
 * background thread. `remove_trees` checks the trees, hides each through `Remover::hide`, runs the
 * caller's record change, prunes git and then calls `discard`, which queues the entries for
 * `State::run`. The file is written before each rename and an entry leaves it only after its
 * folder is gone or back, so a stop at any point leaves something `resume` can finish. Memory and
 * file are kept in step under `State::mu`; deletions and git calls run outside it.
 */
#include "core/removals/removals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "base/json/json.h"
#include "base/sync/locks.h"
#include "base/system/fs.h"
#include "git/git.h"

namespace talvo::removals {
namespace {

namespace stdfs = std::filesystem;
using error::Error;

constexpr std::string_view kHiddenMark = ".removing-";
// Each byte becomes two hex digits, so a tag takes 12 characters of the name.
constexpr std::size_t kTagBytes = 6;
// The longest name a folder may have.
constexpr std::size_t kNameMax = 255;

Error sys_error(std::string_view what, const stdfs::path& at, int err) {
  return Error::io(fmt::format("{} {}: {}", what, at.string(), std::strerror(err)));
}

// The names in the open folder `fd`, without "." and "..".
Result<std::vector<std::string>> names_in(int fd, const stdfs::path& shown) {
  // `closedir` closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // `fd` stays usable for the `unlinkat` calls that follow.
  const int own = ::dup(fd);
  if (own < 0) return fail(sys_error("cannot read", shown, errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    ::close(own);
    return fail(sys_error("cannot read", shown, err));
  }
  std::vector<std::string> out;
  // `readdir` returns null both at the end and on an error; only `errno` tells them apart, so it
  // is cleared before every call, here and at the end of the loop body.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(sys_error("cannot read", shown, err));
  return out;
}

// Opens the folder `name` in `at` without following a link. A folder its owner may not read or
// enter (a read-only module cache, a folder made 0) is first given its owner's rights: it is going.
int open_folder(int at, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::openat(at, name, flags);
  if (fd >= 0 || errno != EACCES) return fd;
  if (::fchmodat(at, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
    // The caller reports `errno`, so it gets the reason the open failed, not the reason the change
    // of rights did.
    errno = EACCES;
    return -1;
  }
  return ::openat(at, name, flags);
}

// The mount the entry `name` of `at` (or `at` itself for "") lies on; none when the system cannot
// tell, and then the device stands for it.
struct Place {
  std::uint64_t mount = 0;
  bool has_mount = false;
  std::uint64_t device = 0;
  bool mount_root = false;
  friend bool operator==(const Place& a, const Place& b) {
    // Mount ids are compared first because a bind mount of the same file system has the same
    // device: ids 30 and 41 on one device are two places. When either side lacks an id, the device
    // alone decides.
    if (a.has_mount && b.has_mount && a.mount != b.mount) return false;
    return a.device == b.device;
  }
};

// `statx` reports through its masks which fields the kernel filled in, so the mount id and the
// mount-root flag count only when their mask bit is set. An empty `name` asks about `at` itself,
// which needs `AT_EMPTY_PATH`.
std::optional<Place> place_of(int at, const char* name) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(at, name, flags, STATX_TYPE | STATX_MNT_ID, &st) != 0) return std::nullopt;
  Place out;
  out.has_mount = (st.stx_mask & STATX_MNT_ID) != 0;
  out.mount = st.stx_mnt_id;
  out.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  out.mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                   (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return out;
}

// Empties the open folder `fd` (shown as `shown`), depth first; links and other files are
// unlinked, folders entered without following a link. A folder that is another file system
// mounted here (a bind mount included) is left as it is, with what it holds: the rest is emptied
// and the first such folder is the error.
Result<void> empty_folder(int fd, const stdfs::path& shown, const std::stop_token& stop) {
  struct stat own {};
  // Removing an entry needs write and search rights on the folder that holds it, not on the entry.
  // The owner's bits are added and the others kept: 0555 becomes 0755. If the change fails, the
  // removals below report the reason.
  if (::fstat(fd, &own) == 0 && (own.st_mode & S_IRWXU) != S_IRWXU) {
    (void)::fchmod(fd, (own.st_mode & 07777) | S_IRWXU);
  }
  const auto here = place_of(fd, "");
  // The names are all read before the first removal, so the listing is never walked while its
  // folder changes.
  auto names = names_in(fd, shown);
  if (!names) return fail(std::move(names.error()));
  Result<void> mounted;
  for (const auto& name : *names) {
    if (stop.stop_requested()) return fail(Error::msg("stopped"));
    const stdfs::path at = shown / name;
    // Unlinking is tried first, without asking for the type: files and links go in one call, and a
    // link is removed without touching its target. An entry that is already gone counts as
    // removed.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return fail(sys_error("cannot remove", at, errno));
    // A folder (unlink refuses it with EISDIR, or EPERM on some systems).
    const auto there = place_of(fd, name.c_str());
    // This has to come before `open_folder`, which may change the rights of what it opens. The
    // mount-root flag also catches a mount that the comparison of ids and devices takes for the
    // same place.
    if (here && there && (!(*here == *there) || there->mount_root)) {
      if (mounted) {
        mounted = fail(
            Error::msg(fmt::format("{} is another file system mounted inside; left as it is", at.string())));
      }
      continue;
    }
    const int child = open_folder(fd, name.c_str());
    if (child < 0) return fail(sys_error("cannot open", at, errno));
    auto emptied = empty_folder(child, at, stop);
    ::close(child);
    // An error from below ends this level too: the child still holds something, so removing it
    // could not succeed.
    if (!emptied) return emptied;
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(sys_error("cannot remove", at, errno));
    }
  }
  // Success unless a mount was met at this level. The error keeps the caller from trying to remove
  // a folder that still holds the mount.
  return mounted;
}

// Refuses a worktree whose folder is a link: the folder it points at is not the one git keeps,
// and moving the link aside would leave that one behind.
Result<void> refuse_link(const stdfs::path& folder) {
  std::error_code ec;
  // `symlink_status` looks at the entry itself, so a link whose target is missing is refused as
  // well. A missing folder passes here; the callers deal with that case.
  if (!stdfs::is_symlink(stdfs::symlink_status(folder, ec))) return {};
  const stdfs::path target = stdfs::read_symlink(folder, ec);
  return fail(Error::msg(
      fmt::format("{} is a link to {}; move the worktree back with `git worktree move` or remove the link",
                  folder.string(), target.string())));
}

std::string random_tag() {
  std::array<unsigned char, kTagBytes> bytes{};
  random::fill(bytes);
  std::string out;
  // Padding to two digits keeps the length fixed, which `aside_name` counts on: the byte 10 gives
  // "0a", not "a".
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

stdfs::path aside_name(const stdfs::path& folder, std::string_view mark) {
  // Room left for the folder's own name after the leading dot, the mark and the tag. With
  // ".removing-" it is 255 - 1 - 10 - 12 = 232 bytes, so the longest result is exactly 255. The
  // `std::min` keeps the unsigned subtraction from wrapping below zero for a very long mark.
  const std::size_t room = kNameMax - 1 - std::min(mark.size(), kNameMax - 1 - 2 * kTagBytes) - 2 * kTagBytes;
  return folder.parent_path() /
         fmt::format(".{}{}{}", text::take_bytes(folder.filename().string(), room), mark, random_tag());
}

// The guard in front of every background deletion. The search starts after the leading dot, and
// both a name before the mark and a tag after it must be non-empty: ".wt.removing-3f" passes with
// the mark at 3, while "..removing-3f" (mark at 1) and ".wt.removing-" (nothing after it) do not.
bool is_hidden_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  const auto mark = name.find(kHiddenMark, 1);
  return mark != std::string_view::npos && mark > 1 && mark + kHiddenMark.size() < name.size() &&
         fs::is_plain_component(name);
}

Result<void> delete_tree(const stdfs::path& dir, const std::stop_token& stop) {
  // `O_NOFOLLOW` in `open_folder` makes a `dir` that is itself a link fail here, before anything
  // is removed.
  const int fd = open_folder(AT_FDCWD, dir.c_str());
  if (fd < 0) return fail(sys_error("cannot open", dir, errno));
  auto emptied = empty_folder(fd, dir, stop);
  ::close(fd);
  if (!emptied) return emptied;
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return fail(sys_error("cannot remove", dir, errno));
  return {};
}

Result<Json> read_list(const stdfs::path& record, const std::string& key, std::string_view what) {
  auto text = fs::read_file_if_exists(record);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return Json::array();
  // With exceptions turned off, text that is not JSON gives a discarded value, which the next test
  // turns into the same error as a document of the wrong shape.
  Json doc = Json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains(key) || !doc[key].is_array()) {
    return fail(Error::msg(fmt::format("{}: not {}", record.string(), what)));
  }
  return std::move(doc[key]);
}

Result<std::vector<Entry>> read_record(const stdfs::path& record) {
  auto list = read_list(record, "removals", "a removal record");
  if (!list) return fail(std::move(list.error()));
  std::vector<Entry> out;
  for (const auto& item : *list) {
    // An item without both strings is skipped and does not make the record unreadable. As
    // `recorded` is filled from this list, the next write of the record leaves such an item out.
    if (!item.is_object() || !item.contains("folder") || !item["folder"].is_string() ||
        !item.contains("repo") || !item["repo"].is_string()) {
      continue;
    }
    std::optional<stdfs::path> from;
    if (item.contains("from") && item["from"].is_string()) from = item["from"].get<std::string>();
    // Stays null unless the item holds an object; `write_record` writes the key for objects only,
    // so null survives the round trip as a missing key.
    Json serves;
    if (item.contains("serves") && item["serves"].is_object()) serves = item["serves"];
    out.push_back({item["folder"].get<std::string>(), item["repo"].get<std::string>(), std::move(from),
                   std::move(serves)});
  }
  return out;
}

Result<stdfs::path> set_aside(const stdfs::path& record) {
  for (int n = 1; n <= 1000; ++n) {
    const stdfs::path aside = stdfs::path(record).concat(fmt::format(".corrupt-{}", n));
    // The rename fails with `EEXIST` when the name is taken, so an earlier copy is never replaced
    // and the loop goes on to the next number: with ".corrupt-1" there, the record becomes
    // ".corrupt-2".
    if (::renameat2(AT_FDCWD, record.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    // A file system without the no-replace rename: the record's folder is the runtime's own.
    if (errno == EINVAL && !fs::exists(aside) && ::rename(record.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST && errno != EINVAL) return fail(sys_error("cannot move aside", record, errno));
  }
  return fail(Error::msg(fmt::format("cannot move aside {}: every name for it is taken", record.string())));
}

// Shared by the `Remover` and its thread, whose function holds its own `shared_ptr`. `mu` guards
// everything below it; `record` is set once in the constructor and only read afterwards.
struct Remover::State {
  stdfs::path record;
  sync::Mutex<sync::Unordered<"remover">> mu;
  std::condition_variable_any wake;
  std::condition_variable_any idle;
  bool loaded = false;
  std::vector<Entry> recorded;  // as in the file
  std::deque<Entry> queue;      // handed over, waiting for the thread
  // Entries taken off `queue` and not finished yet; `wait_idle` needs both this and the queue to
  // be empty.
  std::size_t deleting = 0;
  // Set once the thread has started, so that later `discard` calls only add to the queue.
  bool started = false;
  BeforeDelete before_delete;
  BeforeMove before_move;

  // Reads the file once, so that entries of an earlier run are never written away. The caller
  // holds `mu`.
  Result<void> load() {
    if (loaded) return {};
    auto read = read_record(record);
    if (!read) {
      auto aside = set_aside(record);
      if (!aside) return fail(std::move(aside.error()));
      log::write_stderr(fmt::format("removals: {}; kept it at {} and began a new record\n",
                                    read.error().fmt(), aside->string()));
      // `loaded` becomes true only when the old record was read or moved aside. If neither worked,
      // `load` fails and the file is not overwritten.
      read = std::vector<Entry>();
    }
    recorded = std::move(*read);
    loaded = true;
    return {};
  }

  // The caller holds `mu`.
  Saved write_record() const {
    Json list = Json::array();
    for (const auto& e : recorded) {
      Json item{{"folder", e.folder.string()}, {"repo", e.repo.string()}};
      if (e.from) item["from"] = e.from->string();
      if (e.serves.is_object()) item["serves"] = e.serves;
      list.push_back(std::move(item));
    }
    return fs::write_atomic(record, json::dump(Json{{"removals", std::move(list)}}) + "\n", 0600);
  }

  // The caller holds `mu`. A failed write is only logged: the entry is gone from memory but still
  // in the file, and the next start finds no folder for it and drops it then.
  void forget(const stdfs::path& folder) {
    std::erase_if(recorded, [&](const Entry& e) { return e.folder == folder; });
    if (auto written = write_record(); !written) {
      log::write_stderr(
          fmt::format("removals: cannot write {}: {}\n", record.string(), written.error().fmt()));
    }
  }

  // Runs without `mu`, since a deletion may take long. `gone` starts as success, so a folder that
  // no longer exists goes straight to being forgotten; this covers a stop between the write of the
  // record and the rename, or between a deletion and the rewrite. On failure the entry stays
  // recorded and is not queued again in this run.
  void remove_one(const Entry& entry, const std::stop_token& stop) {
    std::error_code ec;
    const auto status = stdfs::symlink_status(entry.folder, ec);
    Result<void> gone;
    if (!is_hidden_name(entry.folder.filename().string())) {
      gone = fail(
          Error::msg(fmt::format("{} has no hidden removal name; left as it is", entry.folder.string())));
    } else if (status.type() == stdfs::file_type::directory) {
      gone = delete_tree(entry.folder, stop);
    } else if (status.type() != stdfs::file_type::not_found) {
      gone = fail(Error::msg(fmt::format("{} is not a folder; left as it is", entry.folder.string())));
    }
    if (!gone) {
      if (stop.stop_requested()) {
        log::write_stderr(
            fmt::format("removals: deleting {} was cut short by the stop; it goes on at the next start\n",
                        entry.folder.string()));
      } else {
        log::write_stderr(fmt::format("removals: cannot delete {}: {}; tried again at the next start\n",
                                      entry.folder.string(), gone.error().fmt()));
      }
      return;
    }
    {
      std::lock_guard lock(mu);
      forget(entry.folder);
    }
    // The prune comes after the lock is released, so `hide` and `discard` never wait for git here.
    if (entry.repo.empty()) return;
    if (auto pruned = git::prune_worktrees(entry.repo); !pruned) {
      log::write_stderr(
          fmt::format("removals: git worktree prune in {}: {}\n", entry.repo.string(), pruned.error().fmt()));
    }
  }

  // The loop of the background thread: take one entry, delete it, count it done. The wait ends
  // when an entry arrives or a stop is requested, and a stop wins even with entries left.
  void run(const std::stop_token& stop) {
    for (;;) {
      Entry entry;
      BeforeDelete hook;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, stop, [this] { return !queue.empty(); });
        if (stop.stop_requested() || queue.empty()) {
          queue.clear();  // still recorded: the next start takes them up
          idle.notify_all();
          return;
        }
        entry = std::move(queue.front());
        queue.pop_front();
        // Raised under the same lock as the `pop_front`; otherwise `wait_idle` could see an empty
        // queue and nothing being deleted while this entry is still in hand.
        ++deleting;
        // Copied under the lock and called outside it, so a hook that blocks does not hold up
        // other callers and may be replaced meanwhile.
        hook = before_delete;
      }
      if (hook) hook(entry.folder, stop);
      remove_one(entry, stop);
      std::lock_guard lock(mu);
      --deleting;
      idle.notify_all();
    }
  }
};

Remover::Remover(stdfs::path record) : state_(std::make_shared<State>()), group_("removals") {
  // The file is not read here; the first `hide` or `resume` does that through `load`.
  state_->record = std::move(record);
}

Remover::~Remover() = default;

// The order is load, record, write, rename. Loading first keeps entries of an earlier run in the
// file that is about to be rewritten. Writing before the rename means a hidden folder is always
// known to the next start, while an entry whose rename never happened is harmless, as its hidden
// path does not exist.
Result<stdfs::path> Remover::hide(const stdfs::path& folder, const stdfs::path& repo, const Json& serves) {
  const std::string name = folder.filename().string();
  if (!fs::is_plain_component(name)) {
    return fail(Error::msg(fmt::format("cannot remove {}: not a folder name", folder.string())));
  }
  const stdfs::path hidden = aside_name(folder, kHiddenMark);
  BeforeMove hook;
  {
    std::lock_guard lock(state_->mu);
    hook = state_->before_move;
  }
  if (hook) hook(folder);
  std::lock_guard lock(state_->mu);
  if (auto loaded = state_->load(); !loaded) return fail(std::move(loaded.error()));
  state_->recorded.push_back({hidden, repo, folder, serves});
  if (auto written = state_->write_record(); !written) {
    state_->recorded.pop_back();
    return fail(std::move(written.error()));
  }
  if (::rename(folder.c_str(), hidden.c_str()) != 0) {
    const int err = errno;
    // The file already names the hidden path, so the entry has to leave both the list and the
    // file, unlike the failed write above, where undoing the list is enough.
    state_->forget(hidden);
    return fail(sys_error("cannot move aside", folder, err));
  }
  return hidden;
}

Result<void> Remover::unhide(const stdfs::path& hidden, const stdfs::path& folder) {
  // A plain rename would replace an empty folder made at `folder` since.
  if (::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, because `symlink_status` makes system calls of its own that may change
    // `errno`.
    int err = errno;
    std::error_code ec;
    const bool taken = stdfs::symlink_status(folder, ec).type() != stdfs::file_type::not_found;
    // A file system without the no-replace rename: nothing is at `folder`, so nothing is replaced.
    if (err == EINVAL && !taken) err = ::rename(hidden.c_str(), folder.c_str()) == 0 ? 0 : errno;
    if (err != 0) return fail(sys_error("cannot move back", hidden, taken ? EEXIST : err));
  }
  // Forgotten only after the folder is back. A stop in between leaves an entry for a path that no
  // longer exists, which the next start drops.
  std::lock_guard lock(state_->mu);
  state_->forget(hidden);
  return {};
}

void Remover::discard(const std::vector<stdfs::path>& hidden) {
  std::lock_guard lock(state_->mu);
  for (const auto& folder : hidden) {
    const auto found = std::ranges::find(state_->recorded, folder, &Entry::folder);
    // Only folders that `hide` or `load` recorded are queued; any other path is passed over. The
    // entry is copied, since it has to stay recorded until its deletion is done.
    if (found != state_->recorded.end()) state_->queue.push_back(*found);
  }
  if (!state_->started && !state_->queue.empty()) {
    // The thread starts with the first folder to delete, so a `Remover` that never discards has
    // none. The lambda holds the shared state, not `this`.
    auto started = group_.start("removals", [state = state_](std::stop_token stop) { state->run(stop); });
    if (!started) {
      log::write_stderr(
          fmt::format("removals: {}; the folders are deleted at the next start\n", started.error().fmt()));
      // The entries stay in `recorded` and in the file. Clearing the queue keeps `wait_idle` from
      // waiting for work that no thread will do.
      state_->queue.clear();
      return;
    }
    state_->started = true;
  }
  state_->wake.notify_one();
}

void Remover::resume() {
  std::vector<stdfs::path> take;
  std::vector<stdfs::path> repos;
  {
    std::lock_guard lock(state_->mu);
    // Forces a fresh read, so that `recorded` matches the file even if it was loaded before.
    state_->loaded = false;
    if (auto loaded = state_->load(); !loaded) {
      log::write_stderr(fmt::format("removals: {}\n", loaded.error().fmt()));
      return;
    }
    const auto before = state_->recorded.size();
    // Entries without the hidden form are dropped from the list and, if there were any, from the
    // file; their folders are not touched.
    std::erase_if(state_->recorded, [](const Entry& e) {
      if (is_hidden_name(e.folder.filename().string())) return false;
      log::write_stderr(
          fmt::format("removals: {} has no hidden removal name; left as it is\n", e.folder.string()));
      return true;
    });
    if (state_->recorded.size() != before) {
      if (auto written = state_->write_record(); !written) {
        log::write_stderr(
            fmt::format("removals: cannot write {}: {}\n", state_->record.string(), written.error().fmt()));
      }
    }
    for (const auto& e : state_->recorded) {
      take.push_back(e.folder);
      if (!e.repo.empty() && std::ranges::find(repos, e.repo) == repos.end()) repos.push_back(e.repo);
    }
  }
  // A stop between the hide and git's prune left git holding each worktree and its branch: git
  // forgets them now, before the start serves a request for one, however long the deletions take.
  for (const auto& repo : repos) {
    if (auto pruned = git::prune_worktrees(repo); !pruned) {
      log::write_stderr(
          fmt::format("removals: git worktree prune in {}: {}\n", repo.string(), pruned.error().fmt()));
    }
  }
  // Called after the block above has released `mu`, because `discard` takes that lock itself.
  discard(take);
}

// Reads the file, not the list in memory, and so works before anything was loaded. Entries without
// `from` are left out, which `cut_short` relies on when it dereferences it.
std::vector<Entry> Remover::still_hidden() {
  auto read = read_record(state_->record);
  if (!read) return {};
  std::vector<Entry> out;
  for (auto& e : *read) {
    if (!e.from || !is_hidden_name(e.folder.filename().string())) continue;
    std::error_code ec;
    if (stdfs::is_directory(stdfs::symlink_status(e.folder, ec))) out.push_back(std::move(e));
  }
  return out;
}

std::vector<Entry> Remover::cut_short() {
  std::vector<Entry> out = still_hidden();
  std::erase_if(out, [](const Entry& e) {
    std::error_code ec;
    // Anything at the old path rules the entry out, even a link that points nowhere, since the
    // link is not followed.
    return stdfs::symlink_status(*e.from, ec).type() != stdfs::file_type::not_found;
  });
  return out;
}

void Remover::set_before_delete(BeforeDelete hook) {
  std::lock_guard lock(state_->mu);
  state_->before_delete = std::move(hook);
}

void Remover::set_before_move(BeforeMove hook) {
  std::lock_guard lock(state_->mu);
  state_->before_move = std::move(hook);
}

bool Remover::wait_idle(sync::Deadline deadline) {
  std::unique_lock lock(state_->mu);
  const auto done = [this] { return state_->queue.empty() && state_->deleting == 0; };
  // The largest deadline means no limit, so it takes the plain wait and the answer can only be
  // true.
  if (deadline == sync::Deadline::max()) {
    state_->idle.wait(lock, done);
    return true;
  }
  return state_->idle.wait_until(lock, deadline, done);
}

Result<void> check_trees(const std::vector<Tree>& trees) {
  for (const auto& tree : trees) {
    if (auto linked = refuse_link(tree.folder); !linked) return linked;
    if (tree.repo.empty()) continue;
    if (auto ok = git::check_removable(tree.repo, tree.folder); !ok) return ok;
  }
  return {};
}

namespace {

// Puts the hidden folders back where the trees were, the last moved first.
void put_back(Remover& remover, const std::vector<stdfs::path>& hidden, const std::vector<Tree>& trees) {
  for (std::size_t i = hidden.size(); i-- > 0;) {
    if (auto back = remover.unhide(hidden[i], trees[i].folder); !back) {
      log::write_stderr(fmt::format("removals: {}\n", back.error().fmt()));
    }
  }
}

}  // namespace

// Works in phases: check every tree, hide them all, change the records, prune git, hand over for
// deletion. An error up to and including the record change returns with the folders put back;
// after that, failures are only logged and the result is success.
Result<void> remove_trees(Remover& remover, const std::vector<Tree>& trees, bool force,
                          const std::optional<Records>& records) {
#ifndef NDEBUG
  // A change of records that no start could finish after a stop: the caller's bug.
  if (records && (!records->serves.is_object() || records->serves.empty())) {
    log::write_stderr(
        "removals: a request changes records while its folders are aside without saying "
        "what it serves\n");
    std::abort();
  }
#endif
  const Json serves = records ? records->serves : Json();
  std::vector<Tree> moving;
  for (const auto& tree : trees) {
    if (auto linked = refuse_link(tree.folder); !linked) return linked;
    std::error_code ec;
    const bool there = stdfs::exists(tree.folder, ec);
    if (tree.repo.empty()) {
      // A plain folder holds no work git keeps: one already gone has nothing left to remove.
      if (there) moving.push_back(tree);
      continue;
    }
    if (!there) return fail(Error::lost());
    moving.push_back(tree);
    // `force` skips only the check for unsaved work; links and missing worktrees are refused above
    // either way.
    if (force) continue;
    if (auto saved = git::refuse_unsaved(tree.folder, tree.base); !saved) return saved;
  }
  std::vector<stdfs::path> hidden;
  for (const auto& tree : moving) {
    auto moved = remover.hide(tree.folder, tree.repo, serves);
    if (!moved) {
      put_back(remover, hidden, moving);
      return fail(std::move(moved.error()));
    }
    // Grows in step with `moving`, which gives `put_back` its matching indexes.
    hidden.push_back(std::move(*moved));
  }
  if (records) {
    if (auto go_on = records->change(); !go_on) {
      put_back(remover, hidden, moving);
      return go_on;
    }
  }
  std::vector<stdfs::path> repos;
  for (const auto& tree : moving) {
    if (tree.repo.empty()) continue;
    // Several trees of one repository need a single prune, so each repository is listed once.
    if (std::ranges::find(repos, tree.repo) == repos.end()) repos.push_back(tree.repo);
    git::forget_branch_dirty(tree.folder);
  }
  // A prune that fails here is tried again once the folder is deleted; the folder is git's no
  // more either way, since its worktree link points nowhere.
  for (const auto& repo : repos) {
    if (auto pruned = git::prune_worktrees(repo); !pruned) {
      log::write_stderr(
          fmt::format("removals: git worktree prune in {}: {}\n", repo.string(), pruned.error().fmt()));
    }
  }
  // Comes last, because from here on the folders may be deleted at any moment and can no longer be
  // put back.
  remover.discard(hidden);
  return {};
}

}  // namespace talvo::removals

#include "core/makings/makings.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "base/json/json.h"
#include "base/sync/locks.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "git/git.h"
#include "store/registry/registry_records.h"
#include "store/root/procs.h"

namespace talvo::makings {
namespace {

namespace stdfs = std::filesystem;
using error::Error;

// What a folder kept aside is called after: the work in it that is not the add's.
constexpr std::string_view kKeptMark = ".kept-unsaved-";
// How long the processes of an earlier runtime's adds get to end on SIGTERM, and how long the
// recovery waits for them in all.
constexpr auto kCarrierGrace = std::chrono::seconds(2);
constexpr auto kCarrierPatience = std::chrono::seconds(5);

// The git of the adds under way, with the hooks it runs. Never destroyed: the exit path ends it
// while the process's statics go away.
proc::RunSet& runs() {
  static auto* set =
      new proc::RunSet([](pid_t group) { procs::add(group); }, [](pid_t group) { procs::remove(group); });
  return *set;
}

// The batches open in this process, for the exit path to wait on.
struct Open {
  sync::Mutex<sync::Unordered<"open making">> mu;
  sync::CondVar settled;
  std::size_t count = 0;
};

Open& open_batches() {
  static auto* open = new Open();
  return *open;
}

thread_local Batch* t_batch = nullptr;

bool there(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found;
}

const char* keeper_name(Keeper keeper) {
  switch (keeper) {
    case Keeper::registry: break;
    case Keeper::council: return "council";
    case Keeper::run: return "run";
    case Keeper::hub: return "hub";
    case Keeper::project: return "project";
  }
  return "registry";
}

// What an entry makes, for the log.
std::string_view made_thing(const Entry& entry) {
  switch (entry.keeper) {
    case Keeper::hub: return "hub folder";
    case Keeper::project: return "project folder";
    default: return "worktree";
  }
}

std::optional<std::string> text_of(const Json& item, const char* key) {
  if (!item.contains(key) || !item[key].is_string()) return std::nullopt;
  return item[key].get<std::string>();
}

Json entry_json(const Entry& e) {
  Json item{{"folder", e.folder.string()}, {"repo", e.repo.string()}, {"request", e.request}};
  if (e.branch) item["branch"] = *e.branch;
  if (!e.mark.empty()) item["mark"] = e.mark;
  if (e.keeper != Keeper::registry) item["keeper"] = keeper_name(e.keeper);
  if (e.seed) item["seed"] = *e.seed;
  if (!e.run.empty()) item["run"] = e.run;
  return item;
}

Json kept_json(const Kept& k) {
  Json item{{"was", k.was.string()},
            {"repo", k.repo.string()},
            {"why", k.why},
            {"request", k.request},
            {"at_ms", k.at_ms}};
  if (k.folder) item["folder"] = k.folder->string();
  if (k.branch) item["branch"] = *k.branch;
  return item;
}

// Why the finished worktree at `entry.folder` holds files its add did not write, if it does: its
// files differ from its HEAD's and from the tree it was filled with. A folder that cannot be read
// is kept too.
std::optional<std::string> unwritten(const Entry& entry) {
  auto now = git::snapshot_tree(entry.folder);
  if (!now) return fmt::format("its files cannot be compared with what the add wrote: {}", now.error().fmt());
  if (entry.seed && *now == *entry.seed) return std::nullopt;
  const auto head = git::head_tree(entry.folder);
  if (!head)
    return fmt::format("its files cannot be compared with what the add wrote: {}", head.error().fmt());
  if (*now == *head) return std::nullopt;
  return std::string("it holds untracked or changed files the add did not write");
}

// In the checked build, aborts when a hub folder a request made and keeps holds anything its
// take-back would keep as the user's: the runtime wrote a file there that a stop would leave as
// someone else's work. Everything in such a folder is the request's (it was not there when
// recorded), so whatever it holds is what the runtime writes.
void check_made_hub([[maybe_unused]] const Entry& entry) {
#ifndef NDEBUG
  if (entry.keeper != Keeper::hub || !there(entry.folder)) return;
  if (auto stray = stray_in_hub_folder(entry.folder)) {
    log::write_stderr(
        fmt::format("makings: {} made the hub folder {}, and {}: its take-back would keep "
                    "that as someone else's work\n",
                    entry.request, entry.folder.string(), *stray));
    std::abort();
  }
#endif
}

// Moves the folder aside beside itself; where it went.
Result<stdfs::path> move_aside(const stdfs::path& folder) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const stdfs::path aside = removals::aside_name(folder, kKeptMark);
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    // A file system without the no-replace rename: the random name is taken by nobody.
    if (errno == EINVAL && !there(aside) && ::rename(folder.c_str(), aside.c_str()) == 0) return aside;
    return fail(Error::io(fmt::format("cannot move aside {}: {}", folder.string(), std::strerror(errno))));
  }
  return fail(Error::io(fmt::format("cannot move aside {}: every name tried is taken", folder.string())));
}

}  // namespace

Want Want::on_branch(stdfs::path repo, stdfs::path folder, std::string branch,
                     std::optional<std::string> base, std::string remote) {
  Want w;
  w.repo = std::move(repo);
  w.folder = std::move(folder);
  w.branch = std::move(branch);
  w.base = std::move(base);
  w.remote = std::move(remote);
  return w;
}

Want Want::seeded(stdfs::path repo, stdfs::path folder, std::string base_commit, std::string tree,
                  Keeper keeper) {
  Want w;
  w.repo = std::move(repo);
  w.folder = std::move(folder);
  w.base = std::move(base_commit);
  w.seed = std::move(tree);
  w.keeper = keeper;
  return w;
}

std::string mark_entry(std::string_view mark) { return fmt::format("TALVO_MAKING={}", mark); }

// One recorded entry and the batch that made it (0: an earlier runtime's).
struct Line {
  Entry entry;
  std::uint64_t batch = 0;
};

struct Record::State {
  stdfs::path file;
  removals::Remover* remover = nullptr;
  Known known;
  Unrecord unrecord;
  mutable sync::Mutex<sync::Unordered<"makings record">> mu;
  bool loaded = false;
  std::vector<Line> lines;  // as in the file
  std::vector<Kept> kept;   // as in the file
  std::uint64_t next_batch = 1;

  // Reads the file once, so that entries of an earlier run are never written away. The caller
  // holds `mu`.
  Result<void> load() {
    if (loaded) return {};
    auto read = read_file(file);
    if (!read) {
      auto aside = removals::set_aside(file);
      if (!aside) return fail(std::move(aside.error()));
      log::write_stderr(fmt::format("makings: {}; kept it at {} and began a new record\n", read.error().fmt(),
                                    aside->string()));
      read = Read{};
    }
    lines.clear();
    for (auto& entry : read->entries) lines.push_back({std::move(entry), 0});
    kept = std::move(read->kept);
    loaded = true;
    return {};
  }

  // The caller holds `mu`.
  Saved write_record() const {
    Json list = Json::array();
    for (const Line& line : lines) list.push_back(entry_json(line.entry));
    Json doc{{"makings", std::move(list)}};
    if (!kept.empty()) {
      Json held = Json::array();
      for (const Kept& k : kept) held.push_back(kept_json(k));
      doc["kept"] = std::move(held);
    }
    return fs::write_atomic(file, json::dump(doc) + "\n", 0600);
  }

  // The entry leaves the record, and what its take-back kept joins it, in one write.
  void forget(const Entry& entry, std::optional<Kept> held) {
    std::lock_guard lock(mu);
    const auto before = lines.size();
    std::erase_if(lines, [&](const Line& l) { return l.entry == entry; });
    if (lines.size() == before && !held) return;
    if (held) kept.push_back(std::move(*held));
    if (auto written = write_record(); !written) {
      log::write_stderr(fmt::format("makings: cannot write {}: {}\n", file.string(), written.error().fmt()));
    }
  }

  // Settles the entries, the last made first: one its keeper names only leaves the record, any
  // other is taken back first.
  void settle(const std::vector<Entry>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const Named named = known ? known(*it) : Named::no;
      if (named == Named::not_yet) {
        log::write_stderr(
            fmt::format("{}: the {} {} it made is kept, but that is not saved yet; it is settled at "
                        "the next start\n",
                        it->request, made_thing(*it), it->folder.string()));
        continue;
      }
      if (named == Named::yes) check_made_hub(*it);
      std::optional<Kept> held;
      if (named == Named::no) {
        if (auto dropped = unrecord ? unrecord(*it) : Result<void>(); !dropped) {
          log::write_stderr(
              fmt::format("{}: cannot drop the record of the worktree {} it made: {}; tried again at the "
                          "next start\n",
                          it->request, it->folder.string(), dropped.error().fmt()));
          continue;
        }
        auto back = take_back(*remover, *it);
        if (!back) {
          log::write_stderr(
              fmt::format("{}: cannot take back the {} {} it made: {}; tried again at the "
                          "next start\n",
                          it->request, made_thing(*it), it->folder.string(), back.error().fmt()));
          continue;
        }
        held = std::move(*back);
      }
      forget(*it, std::move(held));
    }
  }

  // Forgets what was kept and is gone since: no folder moved aside is left, and the branch left
  // was deleted. Blocks on git.
  void forget_gone_kept() {
    std::vector<Kept> now;
    {
      std::lock_guard lock(mu);
      now = kept;
    }
    std::vector<Kept> gone;
    for (const Kept& k : now) {
      const bool folder_left = k.folder && there(*k.folder);
      bool branch_left = false;
      if (k.branch) {
        // A branch a failed run could not look up is kept in the record: it may well be there.
        const auto left = git::local_branch_exists(k.repo, *k.branch);
        branch_left = !left || *left;
      }
      if (!folder_left && !branch_left) gone.push_back(k);
    }
    if (gone.empty()) return;
    std::lock_guard lock(mu);
    std::erase_if(kept, [&](const Kept& k) { return std::ranges::find(gone, k) != gone.end(); });
    if (auto written = write_record(); !written) {
      log::write_stderr(fmt::format("makings: cannot write {}: {}\n", file.string(), written.error().fmt()));
    }
  }
};

Result<Read> read_file(const stdfs::path& record) {
  auto text = fs::read_file_if_exists(record);
  if (!text) return fail(std::move(text.error()));
  Read out;
  if (!*text) return out;
  Json doc = Json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("makings") || !doc["makings"].is_array() ||
      (doc.contains("kept") && !doc["kept"].is_array())) {
    return fail(Error::msg(fmt::format("{}: not a record of worktrees being made", record.string())));
  }
  for (const auto& item : doc["makings"]) {
    if (!item.is_object()) continue;
    const auto folder = text_of(item, "folder");
    const auto repo = text_of(item, "repo");
    const auto keeper = text_of(item, "keeper");
    // Every worktree names its repository; a hub folder has none (""), a project folder perhaps.
    const bool folder_only = keeper == "hub" || keeper == "project";
    if (!folder || folder->empty() || (!folder_only && (!repo || repo->empty()))) continue;
    Entry e{*folder,
            repo.value_or(""),
            text_of(item, "branch"),
            text_of(item, "request").value_or("a request"),
            text_of(item, "mark").value_or(""),
            Keeper::registry,
            text_of(item, "seed"),
            text_of(item, "run").value_or("")};
    if (keeper == "council") {
      e.keeper = Keeper::council;
    } else if (keeper == "run") {
      e.keeper = Keeper::run;
    } else if (keeper == "hub") {
      e.keeper = Keeper::hub;
    } else if (keeper == "project") {
      e.keeper = Keeper::project;
    }
    out.entries.push_back(std::move(e));
  }
  if (doc.contains("kept")) {
    for (const auto& item : doc["kept"]) {
      if (!item.is_object()) continue;
      const auto was = text_of(item, "was");
      const auto repo = text_of(item, "repo");
      if (!was || !repo) continue;
      Kept k{*was,
             *repo,
             std::nullopt,
             text_of(item, "branch"),
             text_of(item, "why").value_or(""),
             text_of(item, "request").value_or("a request"),
             0};
      if (auto folder = text_of(item, "folder")) k.folder = *folder;
      if (item.contains("at_ms") && item["at_ms"].is_number_unsigned())
        k.at_ms = item["at_ms"].get<std::uint64_t>();
      out.kept.push_back(std::move(k));
    }
  }
  return out;
}

Result<std::vector<Entry>> read_record(const stdfs::path& record) {
  auto read = read_file(record);
  if (!read) return fail(std::move(read.error()));
  return std::move(read->entries);
}

std::optional<std::string> stray_in_hub_folder(const stdfs::path& dir,
                                               const std::optional<std::vector<std::string>>& links) {
  // The brief is written whole through its temporary sibling (base/system/fs.h): a stop before the
  // rename leaves that file, which is the runtime's as much as the brief is.
  static const std::string brief_tmp = fs::tmp_sibling("BRIEF.md").string();
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if ((name == "BRIEF.md" || name == brief_tmp) && stdfs::is_regular_file(status)) continue;
    if (name == "contracts" && stdfs::is_directory(status) && stdfs::is_empty(it->path(), ec) && !ec)
      continue;
    if (stdfs::is_symlink(status) && (!links || std::ranges::find(*links, name) != links->end())) continue;
    return fmt::format("it holds {}", name);
  }
  if (ec) return fmt::format("it cannot be read: {}", ec.message());
  return std::nullopt;
}

std::optional<std::string> stray_in_project_folder(const stdfs::path& dir, bool repository) {
  std::error_code ec;
  bool has_repository = false;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (repository && name == ".git" && stdfs::is_directory(status)) {
      has_repository = true;
      continue;
    }
    return fmt::format("it holds {}", name);
  }
  if (ec) return fmt::format("it cannot be read: {}", ec.message());
  // A repository whose start a stop cut short before it had any: nothing in it but the request's.
  if (!has_repository) return std::nullopt;
  auto counted = git::git(dir, {"rev-list", "--all", "--count"});
  if (!counted) return fmt::format("its repository cannot be read: {}", counted.error().fmt());
  const std::string count(text::trim(*counted));
  if (count == "0" || count == "1") return std::nullopt;
  return fmt::format("its repository holds {} commits; its request makes one", count);
}

namespace {

// The folder of an entry that holds what its request did not make, moved aside whole and kept.
Result<std::optional<Kept>> keep_aside(const Entry& entry, const std::string& why) {
  auto aside = move_aside(entry.folder);
  if (!aside) return fail(std::move(aside.error()));
  log::write_stderr(fmt::format("makings: {} was making the {} {}: kept it at {}: {}\n", entry.request,
                                made_thing(entry), entry.folder.string(), aside->string(), why));
  return std::optional<Kept>(
      Kept{entry.folder, {}, *aside, std::nullopt, why, entry.request, registry::now_ms()});
}

// The take-back of a managed project's folder: deleted, through the removal machinery, when it
// holds only what its request made; else moved aside whole.
Result<std::optional<Kept>> take_back_project(removals::Remover& remover, const Entry& entry) {
  if (!there(entry.folder)) return std::optional<Kept>();
  if (auto stray = stray_in_project_folder(entry.folder, !entry.repo.empty()))
    return keep_aside(entry, *stray);
  const std::vector<removals::Tree> plain{{{}, entry.folder, std::nullopt}};
  if (auto removed = removals::remove_trees(remover, plain, true); !removed)
    return fail(std::move(removed.error()));
  return std::optional<Kept>();
}

// The take-back of a hub folder: what a request puts in it goes, with the folder; a folder that
// holds anything else is moved aside whole.
Result<std::optional<Kept>> take_back_hub(const Entry& entry) {
  if (!there(entry.folder)) return std::optional<Kept>();
  if (auto stray = stray_in_hub_folder(entry.folder)) return keep_aside(entry, *stray);
  // Links are removed themselves, never followed; "contracts" is empty.
  std::vector<stdfs::path> inside;
  std::error_code ec;
  for (stdfs::directory_iterator it(entry.folder, ec), end; !ec && it != end; it.increment(ec))
    inside.push_back(it->path());
  if (ec) return fail(Error::from_io(ec, entry.folder));
  for (const stdfs::path& p : inside) {
    if (stdfs::remove(p, ec); ec) return fail(Error::from_io(ec, p));
  }
  stdfs::remove(entry.folder, ec);
  if (ec) return fail(Error::from_io(ec, entry.folder));
  return std::optional<Kept>();
}

}  // namespace

Result<std::optional<Kept>> take_back(removals::Remover& remover, const Entry& entry) {
  if (entry.keeper == Keeper::hub) return take_back_hub(entry);
  if (entry.keeper == Keeper::project) return take_back_project(remover, entry);
  auto admins = git::admin_entries(entry.repo, entry.folder);
  if (!admins) return fail(std::move(admins.error()));
  const auto adding = std::ranges::any_of(*admins, &git::AdminEntry::adding);
  Kept held{entry.folder, entry.repo, std::nullopt, std::nullopt, "", entry.request, registry::now_ms()};
  std::vector<std::string> why;

  // A lock the user put on the worktree is theirs: it stays as it is, with its branch.
  for (const git::AdminEntry& admin : *admins) {
    if (!admin.locked || admin.adding()) continue;
    held.folder = entry.folder;
    held.branch = entry.branch;
    held.why = fmt::format("it is locked ({}); unlock it with `git worktree unlock` to let it go",
                           admin.locked->empty() ? "no reason given" : *admin.locked);
    log::write_stderr(fmt::format("makings: {} was making {}: left it as it is: {}\n", entry.request,
                                  entry.folder.string(), held.why));
    return std::optional<Kept>(std::move(held));
  }
  // The lock git's add holds until its files are checked out: a prune never takes a locked entry.
  for (const git::AdminEntry& admin : *admins) {
    if (auto unlocked = git::unlock_admin(entry.repo, admin); !unlocked)
      return fail(std::move(unlocked.error()));
  }

  if (there(entry.folder)) {
    // An add git never finished made everything in its folder.
    const bool finished = !adding && std::ranges::any_of(*admins, &git::AdminEntry::has_gitdir);
    const std::optional<std::string> unsaved = finished ? unwritten(entry) : std::nullopt;
    if (unsaved) {
      auto aside = move_aside(entry.folder);
      if (!aside) return fail(std::move(aside.error()));
      held.folder = *aside;
      why.push_back(*unsaved);
      log::write_stderr(fmt::format("makings: {} was making {}: kept it at {}: {}\n", entry.request,
                                    entry.folder.string(), aside->string(), *unsaved));
    } else {
      const std::vector<removals::Tree> trees{{entry.repo, entry.folder, std::nullopt}};
      if (auto removed = removals::remove_trees(remover, trees, true); !removed)
        return fail(std::move(removed.error()));
    }
  }
  // The folder is gone or aside: git forgets the worktree (and frees its branch) whatever it was.
  if (auto pruned = git::prune_worktrees(entry.repo); !pruned) return fail(std::move(pruned.error()));

  // A branch another worktree has checked out since is that worktree's. A question git does not
  // answer fails the take-back: the entry stays recorded, and the next start asks again.
  bool branch_free = false;
  if (entry.branch) {
    auto left = git::local_branch_exists(entry.repo, *entry.branch);
    if (!left) return fail(std::move(left.error()));
    if (*left) {
      auto occupied = git::branch_occupied(entry.repo, *entry.branch);
      if (!occupied) return fail(std::move(occupied.error()));
      branch_free = !*occupied;
    }
  }
  if (branch_free) {
    auto own = git::branch_only_commits(entry.repo, *entry.branch);
    if (!own) return fail(std::move(own.error()));
    if (*own == 0) {
      if (auto deleted = git::delete_branch(entry.repo, *entry.branch); !deleted)
        return fail(std::move(deleted.error()));
    } else {
      held.branch = entry.branch;
      why.push_back(fmt::format("the branch {} holds {} commit(s) no other ref has", *entry.branch, *own));
      log::write_stderr(
          fmt::format("makings: {} was making {}: left the branch {} of {}: it holds {} commit(s) "
                      "no other ref has\n",
                      entry.request, entry.folder.string(), *entry.branch, entry.repo.string(), *own));
    }
  }
  if (!held.folder && !held.branch) return std::optional<Kept>();
  held.why = fmt::format("{}", fmt::join(why, "; "));
  return std::optional<Kept>(std::move(held));
}

Record::Record(stdfs::path file, removals::Remover& remover, Known known, Unrecord unrecord)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
  state_->remover = &remover;
  state_->known = std::move(known);
  state_->unrecord = std::move(unrecord);
}

Record::~Record() = default;

void Record::recover() {
  std::vector<Entry> left;
  {
    std::lock_guard lock(state_->mu);
    state_->loaded = false;
    if (auto loaded = state_->load(); !loaded) {
      log::write_stderr(fmt::format("makings: {}\n", loaded.error().fmt()));
      return;
    }
    for (const Line& line : state_->lines) {
      if (line.batch == 0) left.push_back(line.entry);
    }
  }
  // An add the killed runtime left running (its group perhaps never reached the process book)
  // would race the take-back: whatever carries the mark of an entry ends first.
  std::vector<std::string> marks;
  for (const Entry& entry : left) {
    log::write_stderr(fmt::format("makings: {} was making {} when the runtime ended; settling it\n",
                                  entry.request, entry.folder.string()));
    if (!entry.mark.empty()) marks.push_back(mark_entry(entry.mark));
  }
  if (!proc::end_carriers(marks, kCarrierGrace, kCarrierPatience)) {
    log::write_stderr(
        "makings: the processes of an earlier runtime's adds did not end; what they were making "
        "is settled at the next start\n");
  } else {
    state_->settle(left);
  }
  state_->forget_gone_kept();
}

std::vector<Kept> Record::kept() const {
  std::lock_guard lock(state_->mu);
  std::vector<Kept> out;
  for (const Kept& k : state_->kept) {
    if (k.branch || (k.folder && there(*k.folder))) out.push_back(k);
  }
  return out;
}

Batch::Batch(Record& record, std::string request)
    : state_(record.state_), request_(std::move(request)), previous_(t_batch) {
  {
    std::lock_guard lock(state_->mu);
    id_ = state_->next_batch++;
  }
  t_batch = this;
  Open& open = open_batches();
  std::lock_guard lock(open.mu);
  ++open.count;
}

Batch::~Batch() {
  settle();
  t_batch = previous_;
  Open& open = open_batches();
  std::lock_guard lock(open.mu);
  --open.count;
  open.settled.notify_all();
}

void Batch::settle() {
  std::vector<Entry> own;
  {
    std::lock_guard lock(state_->mu);
    for (const Line& line : state_->lines) {
      if (line.batch == id_) own.push_back(line.entry);
    }
  }
  state_->settle(own);
}

Result<Entry> Batch::note(Entry entry) {
  entry.request = request_;
  entry.mark.clear();
  if (there(entry.folder)) return entry;
  std::lock_guard lock(state_->mu);
  if (auto loaded = state_->load(); !loaded) return fail(std::move(loaded.error()));
  if (std::ranges::any_of(state_->lines,
                          [&](const Line& l) { return git::same_path(l.entry.folder, entry.folder); })) {
    return fail(Error::occupied_path(entry.folder));
  }
  entry.mark = random::uuid_v4();
  state_->lines.push_back({entry, id_});
  if (auto written = state_->write_record(); !written) {
    state_->lines.pop_back();
    return fail(std::move(written.error()));
  }
  return entry;
}

void Batch::drop(const Entry& entry) { state_->forget(entry, std::nullopt); }

Result<Entry> Batch::note(const stdfs::path& repo, const stdfs::path& folder,
                          std::optional<std::string> new_branch) {
  return note(Entry{folder, repo, std::move(new_branch), "", "", Keeper::registry, std::nullopt, ""});
}

namespace {

// A worktree add that git refused, worded for every request that makes one: which worktree (its
// branch, or the commit it was seeded at, and its folder), then git's own words (a hook's, when a
// hook refused). git drops its progress lines from a failure, the line that named the branch
// among them, so without this a refusal reads as a hook's words alone. The runtime's own refusals
// (a folder or branch taken, a missing base branch) name what they refuse already and go as they
// are.
Error refused_add(const Want& want, Error why) {
  if (why.kind() != error::Kind::git) return why;
  std::string words = why.fmt();
  if (constexpr std::string_view kind = "git: "; std::string_view(words).starts_with(kind))
    words.erase(0, kind.size());
  const std::string which = want.seed ? fmt::format("at commit {}", want.base.value_or(""))
                                      : fmt::format("of {}", want.branch);
  return Error::git(
      fmt::format("the worktree {} at {} could not be made: {}", which, want.folder.string(), words));
}

}  // namespace

Result<Made> make(const Want& want) {
  // Only the saved state of the run it names keeps a run's worktree: one asked for with no run
  // would be taken back by every settle.
  if (want.keeper == Keeper::run && want.run.empty()) {
    log::write_stderr(fmt::format("makings: the worktree {} is to be kept by a run, but names none\n",
                                  want.folder.string()));
    std::abort();
  }
  Made made{want.folder, std::nullopt, false};
  std::string local;
  if (!want.seed) {
    // What the add makes is recorded before it runs: a branch git could not look up refuses the add
    // rather than be recorded as the add's (its take-back would delete a branch that was there).
    auto existed = git::branch_exists_on(want.repo, want.branch, want.remote);
    if (!existed) return fail(std::move(existed.error()));
    made.existed = *existed;
    local = made.existed ? std::string(text::strip_prefixes(want.branch, want.remote + "/"))
                         : std::string(text::strip_prefix(want.branch, "origin/"));
    auto there_before = git::local_branch_exists(want.repo, local);
    if (!there_before) return fail(std::move(there_before.error()));
    if (!*there_before) made.new_branch = local;
  }
  const auto add = [&]() -> Result<void> {
    if (want.seed) {
      if (auto seeded = git::seed_worktree(want.repo, want.folder, want.base.value_or(""), *want.seed); !seeded)
        return fail(refused_add(want, std::move(seeded.error())));
      return {};
    }
    auto added = made.existed
                     ? git::add_existing_branch_from(want.repo, want.folder, want.branch, want.remote)
                     : git::add_new_branch(want.repo, want.folder, local, want.base);
    if (!added) return fail(refused_add(want, std::move(added.error())));
    made.folder = std::move(*added);
    return {};
  };
  if (t_batch == nullptr) {
    if (auto added = add(); !added) return fail(std::move(added.error()));
    return made;
  }
  auto noted =
      t_batch->note(Entry{want.folder, want.repo, made.new_branch, "", "", want.keeper, want.seed, want.run});
  if (!noted) return fail(std::move(noted.error()));
  const proc::RunSet::Bind bound(runs(), noted->mark.empty() ? std::string() : mark_entry(noted->mark));
  if (auto added = add(); !added) return fail(std::move(added.error()));
  return made;
}

Result<void> make_hub_folder(const stdfs::path& folder) {
  if (t_batch != nullptr && !there(folder)) {
    Entry entry{folder, {}, std::nullopt, "", "", Keeper::hub, std::nullopt, ""};
    if (auto noted = t_batch->note(std::move(entry)); !noted) return fail(std::move(noted.error()));
  }
  return fs::create_dir_all(folder);
}

Result<void> make_project_folder(const stdfs::path& folder, bool repository,
                                 const std::function<Result<void>()>& fill) {
  if (there(folder)) return fail(Error::occupied_path(folder));
  std::optional<Entry> noted;
  if (t_batch != nullptr) {
    Entry entry{
        folder, repository ? folder : stdfs::path(), std::nullopt, "", "", Keeper::project, std::nullopt, ""};
    auto recorded = t_batch->note(std::move(entry));
    if (!recorded) return fail(std::move(recorded.error()));
    noted = std::move(*recorded);
  }
  // The folders above it may be there; the folder itself is made here or refused.
  if (auto above = fs::create_dir_all(folder.parent_path()); !above) return fail(std::move(above.error()));
  if (::mkdir(folder.c_str(), 0777) != 0) {
    const int err = errno;
    if (noted && err == EEXIST) t_batch->drop(*noted);
    if (err == EEXIST) return fail(Error::occupied_path(folder));
    return fail(Error::from_errno(err, folder));
  }
  const proc::RunSet::Bind bound(runs(),
                                 noted && !noted->mark.empty() ? mark_entry(noted->mark) : std::string());
  return fill();
}

bool end(std::chrono::milliseconds grace, sync::Deadline deadline) {
  runs().end(grace);
  Open& open = open_batches();
  std::unique_lock lock(open.mu);
  const auto settled = [&] { return open.count == 0; };
  if (deadline == sync::Deadline::max()) {
    open.settled.wait(lock, settled);
    return true;
  }
  return open.settled.wait_until(lock, deadline, settled);
}

}  // namespace talvo::makings

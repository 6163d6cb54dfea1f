#include "core/makings/makings.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/json/json.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "git/git.h"
#include "store/root/procs.h"

namespace talvo::makings {
namespace {

namespace stdfs = std::filesystem;
using error::Error;

// The git of the adds under way, with the hooks it runs. Never destroyed: the exit path ends it
// while the process's statics go away.
proc::RunSet& runs() {
  static auto* set =
      new proc::RunSet([](pid_t group) { procs::add(group); }, [](pid_t group) { procs::remove(group); });
  return *set;
}

// The batches open in this process, for the exit path to wait on.
struct Open {
  std::mutex mu;
  std::condition_variable settled;
  std::size_t count = 0;
};

Open& open_batches() {
  static auto* open = new Open();
  return *open;
}

thread_local Batch* t_batch = nullptr;

}  // namespace

// One recorded entry and the batch that made it (0: an earlier runtime's).
struct Line {
  Entry entry;
  std::uint64_t batch = 0;
};

struct Record::State {
  stdfs::path file;
  removals::Remover* remover = nullptr;
  Known known;
  std::mutex mu;
  bool loaded = false;
  std::vector<Line> lines;  // as in the file
  std::uint64_t next_batch = 1;

  // Reads the file once, so that entries of an earlier run are never written away. The caller
  // holds `mu`.
  Result<void> load() {
    if (loaded) return {};
    auto read = read_record(file);
    if (!read) {
      auto aside = removals::set_aside(file);
      if (!aside) return fail(std::move(aside.error()));
      log::write_stderr(fmt::format("makings: {}; kept it at {} and began a new record\n", read.error().fmt(),
                                    aside->string()));
      read = std::vector<Entry>();
    }
    lines.clear();
    for (auto& entry : *read) lines.push_back({std::move(entry), 0});
    loaded = true;
    return {};
  }

  // The caller holds `mu`.
  Saved write_record() const {
    Json list = Json::array();
    for (const Line& line : lines) {
      Json item{{"folder", line.entry.folder.string()},
                {"repo", line.entry.repo.string()},
                {"request", line.entry.request}};
      if (line.entry.branch) item["branch"] = *line.entry.branch;
      list.push_back(std::move(item));
    }
    return fs::write_atomic(file, json::dump(Json{{"makings", std::move(list)}}) + "\n", 0600);
  }

  void forget(const Entry& entry) {
    std::lock_guard lock(mu);
    const auto before = lines.size();
    std::erase_if(lines, [&](const Line& l) { return l.entry == entry; });
    if (lines.size() == before) return;
    if (auto written = write_record(); !written) {
      log::write_stderr(fmt::format("makings: cannot write {}: {}\n", file.string(), written.error().fmt()));
    }
  }

  // Settles the entries, the last made first: a registered one only leaves the record, any other
  // is taken back first.
  void settle(const std::vector<Entry>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!known || !known(it->folder)) {
        if (auto back = take_back(*remover, *it); !back) {
          log::write_stderr(
              fmt::format("{}: cannot take back the worktree {} it made: {}; tried again at the "
                          "next start\n",
                          it->request, it->folder.string(), back.error().fmt()));
          continue;
        }
      }
      forget(*it);
    }
  }
};

Result<std::vector<Entry>> read_record(const stdfs::path& record) {
  auto list = removals::read_list(record, "makings", "a record of worktrees being made");
  if (!list) return fail(std::move(list.error()));
  std::vector<Entry> out;
  const auto text_of = [](const Json& item, const char* key) -> std::optional<std::string> {
    if (!item.contains(key) || !item[key].is_string()) return std::nullopt;
    return item[key].get<std::string>();
  };
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const auto folder = text_of(item, "folder");
    const auto repo = text_of(item, "repo");
    if (!folder || !repo || folder->empty() || repo->empty()) continue;
    out.push_back({*folder, *repo, text_of(item, "branch"), text_of(item, "request").value_or("a request")});
  }
  return out;
}

Result<void> take_back(removals::Remover& remover, const Entry& entry) {
  std::error_code ec;
  if (stdfs::symlink_status(entry.folder, ec).type() != stdfs::file_type::not_found) {
    const std::vector<removals::Tree> trees{{entry.repo, entry.folder, std::nullopt}};
    if (auto removed = removals::remove_trees(remover, trees, true); !removed) return removed;
  } else if (auto pruned = git::prune_worktrees(entry.repo); !pruned) {
    return pruned;
  }
  if (entry.branch && git::local_branch_exists(entry.repo, *entry.branch)) {
    if (auto deleted = git::delete_branch(entry.repo, *entry.branch); !deleted) return deleted;
  }
  return {};
}

Record::Record(stdfs::path file, removals::Remover& remover, Known known)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
  state_->remover = &remover;
  state_->known = std::move(known);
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
  for (const Entry& entry : left) {
    log::write_stderr(fmt::format("makings: {} was making {} when the runtime ended; settling it\n",
                                  entry.request, entry.folder.string()));
  }
  state_->settle(left);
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

Result<void> Batch::note(const stdfs::path& repo, const stdfs::path& folder,
                         std::optional<std::string> new_branch) {
  std::error_code ec;
  if (stdfs::symlink_status(folder, ec).type() != stdfs::file_type::not_found) return {};
  std::lock_guard lock(state_->mu);
  if (auto loaded = state_->load(); !loaded) return fail(std::move(loaded.error()));
  if (std::ranges::any_of(state_->lines,
                          [&](const Line& l) { return git::same_path(l.entry.folder, folder); })) {
    return fail(Error::occupied_path(folder));
  }
  state_->lines.push_back({{folder, repo, std::move(new_branch), request_}, id_});
  if (auto written = state_->write_record(); !written) {
    state_->lines.pop_back();
    return fail(std::move(written.error()));
  }
  return {};
}

Result<stdfs::path> make(const stdfs::path& repo, const stdfs::path& folder,
                         std::optional<std::string> new_branch, const Add& add) {
  if (t_batch == nullptr) return add();
  if (auto noted = t_batch->note(repo, folder, std::move(new_branch)); !noted)
    return fail(std::move(noted.error()));
  const proc::RunSet::Bind bound(runs());
  return add();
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

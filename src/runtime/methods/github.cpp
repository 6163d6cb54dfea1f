// The GitHub methods: a project's work items (issues and pull requests), one item, closing one,
// merging a pull request, its repository's merge methods, and the `gh` status. Each is a thin arm
// over its operation in github/.
#include <string>

#include "base/sync/pool.h"
#include "github/github.h"
#include "github/poll.h"
#include "github/sync.h"
#include "runtime/methods.h"
#include "runtime/runtime.h"
#include "wire/server.h"

namespace talvo::runtime {
namespace {

// The named texts of a request, read in order: the first missing one is the error.
template <std::size_t N>
Result<std::array<std::string, N>> github_texts(const Params& params,
                                                const std::array<std::string_view, N>& keys) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = params.text(keys[i]);
    if (!v) return fail(std::move(v.error()));
    out[i] = std::move(*v);
  }
  return out;
}

const Json kOk{{"ok", true}};

// `work_items` {project_id, refresh (JSON true only)}: the project's work-item list.
Result<Reply> work_items(Runtime& rt, const Params& params) {
  auto id = params.text("project_id");
  if (!id) return fail(std::move(id.error()));
  auto list = github::poll_project(rt.shared(), *id, github::min_ms(), params.flag("refresh"));
  if (!list) return fail(std::move(list.error()));
  return Reply(list->to_json());
}

// `work_item` {project_id, kind, id, comments (JSON true only)}: the work item.
Result<Reply> work_item(Runtime& rt, const Params& params) {
  auto keys = github_texts<3>(params, {"project_id", "kind", "id"});
  if (!keys) return fail(std::move(keys.error()));
  const auto& [project_id, kind, id] = *keys;
  auto folder = github::project_dir(rt.shared(), project_id);
  if (!folder) return fail(std::move(folder.error()));
  auto item = github::work_item(*folder, kind, id, params.flag("comments"));
  if (!item) return fail(std::move(item.error()));
  return Reply(item->to_json());
}

// `repo_merge_methods` {project_id}: {"merge", "rebase", "squash"}.
Result<Reply> repo_merge_methods(Runtime& rt, const Params& params) {
  auto id = params.text("project_id");
  if (!id) return fail(std::move(id.error()));
  auto folder = github::project_dir(rt.shared(), *id);
  if (!folder) return fail(std::move(folder.error()));
  auto methods = github::merge_methods(*folder);
  if (!methods) return fail(std::move(methods.error()));
  return Reply(std::move(*methods));
}

// `pr_merge` {project_id, id, method}: {"ok": true}.
Result<Reply> pr_merge(Runtime& rt, const Params& params) {
  auto keys = github_texts<3>(params, {"project_id", "id", "method"});
  if (!keys) return fail(std::move(keys.error()));
  const auto& [project_id, id, method] = *keys;
  if (auto merged = github::merge_pr(rt.shared(), project_id, id, method); !merged) {
    return fail(std::move(merged.error()));
  }
  return Reply(kOk);
}

// `work_item_close` {project_id, kind, id, comment}: {"ok": true}.
Result<Reply> work_item_close(Runtime& rt, const Params& params) {
  auto keys = github_texts<3>(params, {"project_id", "kind", "id"});
  if (!keys) return fail(std::move(keys.error()));
  const auto& [project_id, kind, id] = *keys;
  if (auto closed = github::close_item(rt.shared(), project_id, kind, id, params.opt_text("comment"));
      !closed) {
    return fail(std::move(closed.error()));
  }
  return Reply(kOk);
}

// `github_status` {refresh (JSON true only)}: the `gh` status, answered from the cache when fresh.
// Otherwise the answer parks, holding no thread: with the status query that runs, or with one this
// call starts on the waiting pool (it waits on `gh` up to its deadline, so it never holds a request
// worker); the query's end answers every caller parked with it.
Result<Reply> github_status(Runtime& /*rt*/, const Params& params) {
  const bool refresh = params.flag("refresh");
  if (!refresh) {
    if (auto fresh = github::cached_status()) return Reply(fresh->to_json());
  }
  auto later = server::answer_later();
  if (!later) return fail(std::move(later.error()));
  const std::shared_ptr<server::LaterAnswer> answer = *later;
  if (!answer) return Reply(github::status(refresh).to_json());  // not a connection's request
  github::status_later(
      [answer](std::expected<github::GhStatus, std::string> status) {
        if (status) {
          answer->answer(status->to_json());
        } else {
          answer->answer(fail(error::Error::msg(status.error())));
        }
      },
      [](std::function<void()> run) -> std::optional<std::string> {
        auto started = pool::waits().try_start(std::move(run));
        if (!started) return started.error().fmt();
        if (!*started) return std::string(pool::kTooManyWaiting);
        return std::nullopt;
      });
  return Reply(Json());
}

}  // namespace

std::span<const Method> github_methods() {
  static constexpr Method kMethods[] = {
      {"github_status", {}, github_status}, {"work_items", {}, work_items},
      {"work_item", {}, work_item},         {"work_item_close", {}, work_item_close},
      {"pr_merge", {}, pr_merge},           {"repo_merge_methods", {}, repo_merge_methods},
  };
  return kMethods;
}

}  // namespace talvo::runtime

/*
 * Answers the file requests on worktrees and projects with JSON replies. A request that names a
 * worktree goes through `wt_file_ctx`, which yields the folder and, for a task hub, its mounts
 * while it holds the registry lock. The handler then works with the lock released and branches on
 * whether the mounts are set: the hub module when they are, the git and file layers when not.
 * `stat_paths` turns a failed lookup into a record of a missing path, where the other handlers
 * answer with an error.
 */
#include "runtime/methods/workspace_handlers.h"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/random.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "runtime/runtime.h"
#include "tasks/records/task_hub.h"
#include "workspace/files.h"

namespace talvo::runtime {
namespace workspace_files_impl {

namespace stdfs = std::filesystem;

// Cap on the hits of one name search, the same for a plain repository, a task hub and a set of
// projects.
constexpr std::size_t kNameHits = 40;
// Cap on the hits of one content search; `grep_files` also reads it to decide whether a plain
// repository's result was cut.
constexpr std::size_t kGrepHits = 200;

// A non-negative integer member, else nothing.
std::optional<std::uint64_t> whole_number(const Params& params, std::string_view key) {
  // Absent, fractional, textual and negative members all give nothing, so callers fall back to
  // their default instead of failing: a `max_bytes` of -1 or 3.0 reads as not given.
  const Json* v = params.member(key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // The sign is looked at only for numbers held as signed. An unsigned 18446744073709551615 read
  // as a signed 64-bit integer would come out as -1 and be refused.
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
  return v->get<std::uint64_t>();
}

// A text that is absolute or starts with "~": read where it points, whatever the worktree.
bool names_its_own_place(std::string_view path) { return path.starts_with('/') || path.starts_with('~'); }

// File names on Unix are raw bytes while JSON text must be UTF-8, so each path goes through this
// lossy conversion before it enters a reply.
std::string text_of(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// The last "/"-separated segment of a text as written.
std::string last_segment(std::string_view path) {
  // With no slash the whole text is the segment; with a trailing one the segment is empty:
  // "src/a.txt" gives "a.txt", "src/" gives "".
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Json entries_json(const std::vector<protocol::FileEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

// The status record of one path of `stat_paths`.
Json stat_record(std::string_view raw, const std::optional<stdfs::path>& resolved) {
  // `status` follows symbolic links, so a link is described by its target and a dangling one
  // counts as missing.
  std::error_code ec;
  const auto st = resolved ? stdfs::status(*resolved, ec) : stdfs::file_status{};
  if (!resolved || ec || !stdfs::exists(st)) {
    // Carries the same keys as the full record below, so a client can read either without testing
    // for members. With nothing resolved, `path` and `name` come from the text as asked.
    return Json{{"bytes", 0},        {"exists", false}, {"is_dir", false},           {"is_file", false},
                {"is_image", false}, {"mime", ""},      {"name", last_segment(raw)}, {"path", raw},
                {"raw", raw}};
  }
  const bool is_file = stdfs::is_regular_file(st);
  const bool is_dir = stdfs::is_directory(st);
  struct stat meta {};
  // A second metadata call, made only for the size. If the file goes away between the two calls,
  // the record still says it exists, with 0 bytes.
  const std::uint64_t bytes =
      ::stat(resolved->c_str(), &meta) == 0 ? static_cast<std::uint64_t>(meta.st_size) : std::uint64_t{0};
  // A path such as "/" has an empty filename, and the text as asked stands in for it.
  const std::string name = resolved->filename().empty() ? std::string(raw) : text_of(resolved->filename());
  return Json{{"bytes", bytes},
              {"exists", true},
              {"is_dir", is_dir},
              {"is_file", is_file},
              {"is_image", is_file && files::is_image_name(*resolved)},
              {"mime", is_file ? files::mime_for(*resolved) : std::string()},
              {"name", name},
              {"path", text_of(*resolved)},
              {"raw", raw}};
}

}  // namespace workspace_files_impl

// Hands back copies, so callers can resolve and read files after the registry lock is released.
// The guard `reg` lives until the return, which keeps the record behind `tree` valid while it is
// copied and takes folder and mounts from one state of the registry.
Result<WtFileCtx> wt_file_ctx(state::RuntimeState& shared, std::string_view worktree_id) {
  auto reg = shared.registry.lock();
  auto tree = reg->worktree(worktree_id);
  if (!tree) return fail(std::move(tree.error()));
  std::error_code ec;
  // The order matters: a tree already marked lost skips the metadata call, and `ec` is tested last
  // because the `status` call is what fills it. A folder that is there but cannot be examined also
  // ends as lost.
  if ((*tree)->lost || !std::filesystem::exists(std::filesystem::status((*tree)->path, ec)) || ec) {
    return fail(error::Error::lost());
  }
  WtFileCtx ctx{(*tree)->path, std::nullopt};
  // Only a worktree that is the root of a task's hub gets mounts. Callers take their presence as
  // the sign of a hub and choose the layer by it.
  if (const auto* task = reg->task_by_hub_root(worktree_id)) {
    ctx.mounts = task_hub::mount_targets_for_task(*reg, task->id);
  }
  return ctx;
}

Result<Reply> read_file(Runtime& rt, const Params& params) {
  using namespace workspace_files_impl;
  auto path = params.text("path");
  if (!path) return fail(std::move(path.error()));
  state::RuntimeState& shared = rt.shared();
  const std::uint64_t limit = shared.config.max_file_bytes;
  // A request can lower the configured limit but not raise it: with a limit of 1000, asking for
  // 200 gives 200, and asking for 5000 or for nothing gives 1000.
  const std::uint64_t max_bytes = std::min(whole_number(params, "max_bytes").value_or(limit), limit);
  std::optional<std::uint32_t> fit;
  if (auto n = whole_number(params, "fit")) fit = static_cast<std::uint32_t>(*n);
  const auto worktree_id = params.opt_text("worktree_id");

  // `body` needs some value before the branches assign it. Each branch either returns or
  // overwrites it, so this first error does not reach the caller.
  Result<protocol::FileBody> body = fail(error::Error::msg("missing worktree_id"));
  if (!worktree_id) {
    // Without a worktree there is no folder to resolve a relative path against, so only a path
    // starting with "/" or "~" goes on.
    if (!names_its_own_place(*path)) return fail(error::Error::msg("missing worktree_id"));
    auto real = git::canonicalize(*path);
    if (!real) return fail(error::Error::io(fmt::format("file not found: {}", *path)));
    // Gets both the canonical path, which is read, and the text as the client wrote it.
    body = files::read_abs_path(*real, *path, max_bytes, fit);
  } else {
    auto ctx = wt_file_ctx(shared, *worktree_id);
    if (!ctx) return fail(std::move(ctx.error()));
    body = ctx->mounts ? task_hub::read_file(ctx->root, *ctx->mounts, *path, max_bytes, fit)
                       : files::read_path(ctx->root, *path, max_bytes, fit);
  }
  if (!body) return fail(std::move(body.error()));
  return Reply(body->to_json());
}

Result<Reply> resolve_file_path(Runtime& rt, const Params& params) {
  using namespace workspace_files_impl;
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto path = params.text("path");
  if (!path) return fail(std::move(path.error()));
  if (path->empty()) return fail(error::Error::io("not a file"));
  auto ctx = wt_file_ctx(rt.shared(), *worktree_id);
  if (!ctx) return fail(std::move(ctx.error()));
  // A path that names its own place skips the mounts even in a hub. The test for mounts comes
  // first because the hub call dereferences them.
  auto resolved = !ctx->mounts || names_its_own_place(*path)
                      ? git::resolve_any(ctx->root, *path)
                      : task_hub::resolve_hub_path(ctx->root, *ctx->mounts, *path);
  if (!resolved) return fail(std::move(resolved.error()));
  std::error_code ec;
  // With `ec` passed, a failed check returns false instead of throwing, so a vanished file, a
  // folder and a device all end in the same error.
  if (!stdfs::is_regular_file(*resolved, ec)) {
    return fail(error::Error::io(fmt::format("not a file: {}", resolved->string())));
  }
  return Reply(Json{{"path", text_of(*resolved)}});
}

Result<Reply> write_preview_html(Runtime& rt, const Params& params) {
  auto html = params.text("html");
  if (!html) return fail(std::move(html.error()));
  state::RuntimeState& shared = rt.shared();
  const std::uint64_t limit = shared.config.max_file_bytes;
  // The size is counted in bytes and checked before anything touches the disk; a text of exactly
  // the limit is accepted. The message divides by 1048576 and drops the remainder.
  if (html->size() > limit) {
    return fail(error::Error::io(fmt::format("HTML preview exceeds {} MB limit", limit / 1048576)));
  }
  const std::filesystem::path dir = shared.paths.previews_dir();
  std::error_code ec;
  // An existing folder is no error here, so the first preview creates it and later ones pass
  // through.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(error::Error::from_io(ec, dir));
  // A fresh UUID per call keeps one preview from overwriting another.
  const std::filesystem::path file = dir / fmt::format("preview-{}.html", random::uuid_v4());
  if (auto written = fs::write_in_place(file, *html); !written) return fail(std::move(written.error()));
  return Reply(Json{{"path", workspace_files_impl::text_of(file)}});
}

Result<Reply> search_files(Runtime& rt, const Params& params) {
  using namespace workspace_files_impl;
  state::RuntimeState& shared = rt.shared();
  const auto worktree_id = params.opt_text("worktree_id");
  const std::string query = params.any_text("query").value_or("");
  const auto prefer = params.opt_text("prefer_alias");
  // Starts as an empty success; the branches replace it, and a failure from any of the searches is
  // caught by the one check after them.
  Result<std::vector<protocol::FileEntry>> hits = std::vector<protocol::FileEntry>{};
  if (worktree_id) {
    auto ctx = wt_file_ctx(shared, *worktree_id);
    if (!ctx) return fail(std::move(ctx.error()));
    if (ctx->mounts) {
      // `prefer` reaches only the searches over mount targets; the scoring of a plain repository
      // does not take it.
      hits = task_hub::search_mount_targets(ctx->root, *ctx->mounts, query, kNameHits, prefer);
    } else {
      auto listed = git::list_repo_files(ctx->root);
      if (!listed) return fail(std::move(listed.error()));
      hits = git::score_files(*listed, query, kNameHits);
    }
  } else {
    std::vector<std::string> ids;
    if (const Json* listed = params.member("project_ids"); listed != nullptr && listed->is_array()) {
      for (const Json& id : *listed) {
        // Unusable ids are skipped, not refused: ["a", 7, "  "] leaves only "a".
        if (!id.is_string()) continue;
        if (const auto trimmed = text::trim(id.get_ref<const std::string&>()); !trimmed.empty())
          ids.emplace_back(trimmed);
      }
    }
    const bool all = params.flag("all_projects");
    // An empty id list is an error unless `all_projects` is set, so a request that names no scope
    // does not turn into a search of everything.
    if (!all && ids.empty()) return fail(error::Error::msg("missing worktree_id"));
    // Only the building of the targets runs inside the registry call; the search itself comes
    // after it.
    const auto targets = shared.registry.with(
        [&](const registry::Registry& reg) { return task_hub::mount_targets_for_projects(reg, ids, all); });
    // No hub folder exists for a search across projects, hence no root.
    hits = task_hub::search_mount_targets(std::nullopt, targets, query, kNameHits, prefer);
  }
  if (!hits) return fail(std::move(hits.error()));
  return Reply(Json{{"hits", entries_json(*hits)}});
}

Result<Reply> grep_files(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  const std::string query = params.any_text("query").value_or("");
  auto ctx = wt_file_ctx(rt.shared(), *worktree_id);
  if (!ctx) return fail(std::move(ctx.error()));
  task_hub::GrepOutcome found;
  if (ctx->mounts) {
    auto got =
        task_hub::grep_files_with_meta(ctx->root, *ctx->mounts, query, workspace_files_impl::kGrepHits);
    if (!got) return fail(std::move(got.error()));
    found = std::move(*got);
  } else {
    auto got = git::grep_files(ctx->root, query, workspace_files_impl::kGrepHits);
    if (!got) return fail(std::move(got.error()));
    // The plain repository search returns only a list, so a full one is taken as cut: 200 hits set
    // the flag, 199 do not. The hub search brings its own flag.
    found.truncated = got->size() >= workspace_files_impl::kGrepHits;
    found.hits = std::move(*got);
  }
  Json hits = Json::array();
  for (const auto& h : found.hits) hits.push_back(h.to_json());
  return Reply(Json{{"hits", std::move(hits)}, {"truncated", found.truncated}});
}

Result<Reply> list_files(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  const std::string path = params.any_text("path").value_or("");
  auto ctx = wt_file_ctx(rt.shared(), *worktree_id);
  if (!ctx) return fail(std::move(ctx.error()));
  // The git layer takes "no path" for the root of the worktree, so an empty text becomes nullopt;
  // the hub layer gets the text as it is.
  auto entries = ctx->mounts ? task_hub::list_files(ctx->root, *ctx->mounts, path)
                             : git::list_files(ctx->root, path.empty() ? std::nullopt : std::optional(path));
  if (!entries) return fail(std::move(entries.error()));
  return Reply(Json{{"entries", workspace_files_impl::entries_json(*entries)}});
}

Result<Reply> stat_paths(Runtime& rt, const Params& params) {
  using namespace workspace_files_impl;
  state::RuntimeState& shared = rt.shared();
  std::vector<std::string> paths;
  if (const Json* listed = params.member("paths"); listed != nullptr && listed->is_array()) {
    for (const Json& p : *listed) {
      // Entries that are not strings are dropped, so the replies line up with the string entries
      // only; `raw` in each record tells which text it answers.
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  }
  const auto worktree_id = params.opt_text("worktree_id");
  const auto task_id = params.opt_text("task_id");
  std::optional<WtFileCtx> ctx;
  if (worktree_id) {
    // A failed context is swallowed on purpose: relative paths then come out as missing, while
    // those starting with "/" or "~" are still resolved.
    if (auto got = wt_file_ctx(shared, *worktree_id)) ctx = std::move(*got);
  }
  std::optional<attach::HubCtx> hub;
  // Asked only for an ordinary worktree; a hub's own folder already has its mounts in `ctx`.
  if (ctx && !ctx->mounts) {
    hub = shared.registry.with([&](const registry::Registry& reg) {
      return task_hub::hub_attach_ctx(reg, *worktree_id, task_id).ctx;
    });
  }

  Json entries = Json::array();
  for (const std::string& p : paths) {
    std::optional<stdfs::path> resolved;
    if (names_its_own_place(p)) {
      if (auto real = git::canonicalize(p)) resolved = std::move(*real);
    } else if (ctx && ctx->mounts) {
      if (auto real = task_hub::resolve_hub_path(ctx->root, *ctx->mounts, p)) resolved = std::move(*real);
    } else if (ctx) {
      const auto parts = task_hub::hub_rel_parts(p);
      // The hub is tried before the worktree, so a path found in both is taken from the hub. A
      // path that splits into zero parts skips it and goes straight to the worktree.
      if (hub && hub->resolve && (!parts || !parts->empty())) {
        if (auto real = hub->resolve(hub->hub_dir, hub->mounts, p)) resolved = std::move(*real);
      }
      if (!resolved) {
        if (auto real = git::resolve_any(ctx->root, p)) resolved = std::move(*real);
      }
    }
    entries.push_back(stat_record(p, resolved));
  }
  return Reply(Json{{"entries", std::move(entries)}});
}

}  // namespace talvo::runtime

/*
 * Starts council runs, either from request parameters or for a node, and stores each as a
 * RunState. Both paths resolve the definition, choose members, find the repositories and snapshot
 * them with git before taking the councils lock to store the run. Id choice, insert and commit
 * share that one lock; announcement and member setup follow once it is released, and only if the
 * commit succeeded. The registry lock is confined to the helpers and blocks that read it, so
 * neither lock is taken here while the other is held.
 */
#include "council/start.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "core/config/config.h"
#include "core/config/config_cache.h"
#include "council/answers.h"
#include "council/defs.h"
#include "council/members.h"
#include "council/schema.h"
#include "council/views.h"

namespace talvo::council {
namespace start_impl {

namespace stdfs = std::filesystem;

// One repository the caller works in.
struct Repo {
  // Set for a mounted repository, none when the caller works in a single worktree.
  std::optional<std::string> alias;
  std::string project_id;
  std::string name;  // for messages
  // The project's own path; `path` below is the working copy, and the one that gets snapshotted.
  stdfs::path repo;
  stdfs::path path;
};

// Who asked for the run. A caller known only by its worktree has no vendor, so
// "skip_caller_vendor" drops nobody for it.
struct Caller {
  std::optional<std::string> agent_id;
  std::string worktree_id;
  std::optional<std::string> vendor;
};

// "limit": none when absent or null; a JSON integer of at least 1 otherwise.
Result<std::optional<std::uint64_t>> read_limit(const params::Params& params) {
  const Json* v = params.present("limit");
  if (v == nullptr) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned() && v->get<std::uint64_t>() >= 1) return std::optional(v->get<std::uint64_t>());
  // is_number_integer() is true for unsigned values too, so they are excluded here; this branch
  // takes positive numbers stored as signed. 0, -1, 2.0 and "3" all fall through to the error.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 1)
    return std::optional(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  return fail(error::Error::msg("limit must be a positive integer."));
}

// Takes the schema either as a JSON value or as a string holding JSON text; absent or null gives
// none.
Result<std::optional<Json>> read_schema(const params::Params& params) {
  const Json* v = params.present("schema");
  if (v == nullptr) return std::optional<Json>{};
  // Every member's prompt carries the schema, and the run's state file keeps it.
  const std::size_t size = v->is_string() ? v->get_ref<const std::string&>().size() : json::dump(*v).size();
  // Measured before parsing, so an oversized string is never parsed. Exactly 1,048,576 bytes still
  // passes.
  if (size > kMaxSchemaBytes) return fail(error::Error::msg("schema is larger than 1 MiB."));
  Json schema = *v;
  if (v->is_string()) {
    auto doc = json::parse(v->get_ref<const std::string&>());
    if (!doc) return fail(error::Error::msg(fmt::format("schema isn't valid JSON: {}", doc.error().fmt())));
    schema = doc->root();
  }
  if (auto problem = check_schema(schema)) return fail(error::Error::msg(*problem));
  return std::optional(std::move(schema));
}

// agent_id wins: when both are given, worktree_id is ignored and the agent's own worktree is used.
Result<Caller> read_caller(state::RuntimeState& shared, const params::Params& params) {
  Caller caller;
  caller.agent_id = opt(params, "agent_id");
  if (!caller.agent_id) {
    auto worktree = opt(params, "worktree_id");
    if (!worktree) return fail(error::Error::msg("council run needs agent_id or worktree_id."));
    caller.worktree_id = std::move(*worktree);
    return caller;
  }
  auto reg = shared.registry.lock();
  auto rec = reg->agent_mut(*caller.agent_id);
  if (!rec) return fail(std::move(rec.error()));
  caller.worktree_id = (*rec)->worktree_id;
  // Stays empty unless the agent's config has options and a model id; the vendor then follows from
  // the backend alone.
  std::optional<std::string> model;
  if (const auto& config = (*rec)->config; config && config->is_object() && config->contains("options")) {
    if (const auto id = config::Cache::model_id(*config))
      model = config::option_value((*config)["options"], *id);
  }
  caller.vendor = vendor_of((*rec)->backend, model, std::nullopt);
  return caller;
}

// A stored run the same keyed request made earlier.
const RunState* existing_run(const Engine& engine, const std::optional<std::string>& key,
                             const CouncilDef& def, const Caller& caller) {
  // Without a key, each request starts a new run.
  if (!key) return nullptr;
  for (const auto& [id, run] : engine.runs) {
    // A run stored under an id that is now an alias still counts: with id "b" and aliases ["a"], a
    // run of "a" matches.
    const bool same_council =
        run.council_id == def.id || std::ranges::find(def.aliases, run.council_id) != def.aliases.end();
    // The same key from another agent or worktree is a different request. The returned pointer
    // leads into engine.runs, so use it only while the councils lock is held.
    if (run.key == key && same_council && run.caller_agent_id == caller.agent_id &&
        run.caller_worktree_id == caller.worktree_id)
      return &run;
  }
  return nullptr;
}

// Same fields as the reply for a new run; "existing" tells the two apart.
Json existing_reply(const RunState& run) {
  return Json{{"run_id", run.run_id}, {"run", view(run)}, {"existing", true}};
}

// The caller's repositories; the hub root when the caller is a task hub's root.
Result<std::pair<std::vector<Repo>, std::optional<stdfs::path>>> caller_repos(
    state::RuntimeState& shared, const std::string& worktree_id) {
  auto reg = shared.registry.lock();
  std::vector<Repo> repos;
  // Tried before the plain worktree lookup, because a hub root stands for all its mounts. One
  // mount that is a plain folder or can't be resolved fails the whole call.
  if (const registry::TaskRec* task = reg->task_by_hub_root(worktree_id); task != nullptr && task->hub) {
    if (task->hub->mounts.empty())
      return fail(error::Error::msg("This task hub has no repositories mounted."));
    for (const registry::TaskMount& mount : task->hub->mounts) {
      auto project = reg->project(mount.project_id);
      if (!project) return fail(std::move(project.error()));
      if ((*project)->kind == protocol::ProjectKind::folder) return fail(need_git(mount.alias));
      auto tree = reg->worktree(mount.worktree_id);
      if (!tree) return fail(std::move(tree.error()));
      repos.push_back(Repo{mount.alias, mount.project_id, mount.alias, (*project)->path, (*tree)->path});
    }
    return std::pair{std::move(repos), std::optional(task->hub->root_dir)};
  }
  auto tree = reg->worktree(worktree_id);
  if (!tree) return fail(std::move(tree.error()));
  auto project = reg->project_for_worktree(worktree_id);
  if (!project) return fail(std::move(project.error()));
  if ((*project)->kind == protocol::ProjectKind::folder) return fail(need_git((*project)->display_name()));
  repos.push_back(
      Repo{std::nullopt, (*project)->id, (*project)->display_name(), (*project)->path, (*tree)->path});
  return std::pair{std::move(repos), std::optional<stdfs::path>{}};
}

// Each repository's HEAD and the tree of its working copy, uncommitted changes included.
Result<std::vector<Source>> snapshot(const std::vector<Repo>& repos) {
  std::vector<Source> out;
  for (const Repo& r : repos) {
    if (!git::is_git(r.path)) return fail(need_git(r.name));
    // A repository without commits has no HEAD to verify, so it gets the same error as a folder
    // without git.
    auto head = git::git(r.path, {"rev-parse", "--verify", "HEAD"});
    if (!head) return fail(need_git(r.name));
    auto tree = git::snapshot_tree(r.path);
    if (!tree) return fail(std::move(tree.error()));
    // git ends its output with a newline, hence the trim.
    out.push_back(Source{r.alias, r.project_id, r.repo, r.path, std::string(text::trim(*head)), *tree});
  }
  return out;
}

// A fresh run id, unused in the table and on disk.
std::string new_run_id(const Engine& engine) {
  // Hold the councils lock from this call until the run is inserted, or two runs could pick the
  // same id. An id is "c" and eight hex digits, such as "c3f9a01b2".
  for (;;) {
    std::string id = "c" + random::uuid_v4().substr(0, 8);
    std::error_code ec;
    if (!engine.runs.contains(id) && !std::filesystem::exists(engine.councils_dir / id, ec)) return id;
  }
}

// Candidates for every member of the definition with their vendors; "Council \"{}\" has no
// members to run." when none is left after `pick`, a backend's error for an unknown backend.
Result<std::vector<Member>> members_of(
    const CouncilDef& def,
    const std::function<void(std::vector<std::pair<MemberSpec, std::string>>&)>& pick) {
  // Vendors are worked out before `pick` runs, since it may filter by them.
  std::vector<std::pair<MemberSpec, std::string>> picked;
  for (const MemberSpec& spec : def.members)
    picked.emplace_back(spec, vendor_of(spec.backend, spec.model, spec.vendor));
  pick(picked);
  if (picked.empty())
    return fail(error::Error::msg(fmt::format("Council \"{}\" has no members to run.", def.name)));
  std::vector<Member> members;
  for (const auto& [spec, vendor] : picked) {
    // Only members left after `pick` are checked, so a dropped one with an unknown backend does no
    // harm.
    if (auto known = backend::get(spec.backend); !known) return fail(std::move(known.error()));
    Member m;
    // The position after `pick`, not in the definition: if the second of three is dropped, the
    // third gets index 1.
    m.index = members.size();
    m.backend = spec.backend;
    m.model = spec.model;
    m.effort = spec.effort;
    m.vendor = vendor;
    members.push_back(std::move(m));
  }
  return members;
}

// Announces a stored run and starts its members' setup.
void announce_and_set_up(state::RuntimeState& shared, const std::string& run_id) {
  // Both calls get only the id, so the run must already be stored.
  emit_run(shared, run_id);
  start_setup(shared, run_id);
}

}  // namespace start_impl

error::Error need_git(std::string_view name) {
  return error::Error::msg(fmt::format("Councils need a git repository for {}.", name));
}

// A keyed repeat returns the earlier run even if its prompt, limit or schema differ, as
// existing_run doesn't compare them; they must still be valid to get that far.
Result<Json> run(state::RuntimeState& shared, const params::Params& params) {
  using namespace start_impl;
  auto id = req(params, "id");
  if (!id) return fail(std::move(id.error()));
  auto def = get_def(shared, *id);
  if (!def) return fail(std::move(def.error()));
  auto prompt = opt(params, "prompt");
  if (!prompt) return fail(error::Error::msg("council run needs a prompt."));
  auto limit = read_limit(params);
  if (!limit) return fail(std::move(limit.error()));
  auto schema = read_schema(params);
  if (!schema) return fail(std::move(schema.error()));
  const std::optional<std::string> key = opt(params, "key");
  auto caller = read_caller(shared, params);
  if (!caller) return fail(std::move(caller.error()));
  {
    // This early lookup spares a repeated request the git work.
    auto engine = shared.councils.lock();
    if (const RunState* earlier = existing_run(*engine, key, *def, *caller)) return existing_reply(*earlier);
  }

  auto members = members_of(*def, [&](std::vector<std::pair<MemberSpec, std::string>>& picked) {
    // Filter first, then limit. With vendors x, y, z, caller x and limit 2, this leaves y and z;
    // the other order would leave only y.
    if (params.flag("skip_caller_vendor") && caller->vendor)
      std::erase_if(picked, [&](const auto& p) { return p.second == *caller->vendor; });
    // The size test keeps resize from growing the list with blank members when the limit exceeds
    // it.
    if (*limit && picked.size() > **limit) picked.resize(**limit);
  });
  if (!members) return fail(std::move(members.error()));

  auto repos = caller_repos(shared, caller->worktree_id);
  if (!repos) return fail(std::move(repos.error()));
  auto sources = snapshot(repos->first);
  if (!sources) return fail(std::move(sources.error()));

  RunState state;
  state.council_id = def->id;
  state.council_name = def->name;
  state.instruction = def->instruction;
  state.prompt = std::move(*prompt);
  // Must come before the schema is moved into the state below.
  state.contract = contract(def->name, *schema, repos->second.has_value());
  state.caller_agent_id = caller->agent_id;
  state.caller_worktree_id = caller->worktree_id;
  state.key = key;
  state.created_ts = registry::now_ms();
  state.schema = std::move(*schema);
  state.sources = std::move(*sources);
  state.hub_root = std::move(repos->second);
  state.members = std::move(*members);

  Json reply;
  {
    auto engine = shared.councils.lock();
    // Looked up again because a request with the same key may have stored its run while the lock
    // was free. Lookup and insert under one lock keep a key from starting two runs.
    if (const RunState* earlier = existing_run(*engine, key, *def, *caller)) return existing_reply(*earlier);
    state.run_id = new_run_id(*engine);
    // Built before `state` is moved into the table, and after run_id is set so that the view
    // carries it.
    reply = Json{{"run_id", state.run_id}, {"run", view(state)}, {"existing", false}};
    const std::string run_id = state.run_id;
    RunChange change(*engine, run_id);
    engine->runs.insert_or_assign(run_id, std::move(state));
    if (auto saved = change.commit(); !saved) return fail(std::move(saved.error()));
  }
  announce_and_set_up(shared, reply["run_id"].get<std::string>());
  return reply;
}

// Runs all the definition's members, with no limit or vendor filter. existing_run isn't consulted,
// so each successful call stores a new run.
Result<std::string> run_for_node(state::RuntimeState& shared, const NodeRequest& request) {
  using namespace start_impl;
  auto def = get_def(shared, request.council_id);
  if (!def) return fail(std::move(def.error()));
  auto members = members_of(*def, [](auto&) {});
  if (!members) return fail(std::move(members.error()));
  std::vector<Repo> repos;
  std::optional<stdfs::path> hub_root;
  // Root mounts bring their own working folders, so only the project is looked up in the registry;
  // otherwise the worktree is resolved as for a request.
  if (request.root_mounts) {
    auto reg = shared.registry.lock();
    for (const NodeMount& mount : request.root_mounts->mounts) {
      auto project = reg->project(mount.project_id);
      if (!project) return fail(std::move(project.error()));
      if ((*project)->kind == protocol::ProjectKind::folder) return fail(need_git(mount.alias));
      repos.push_back(Repo{mount.alias, mount.project_id, mount.alias, (*project)->path, mount.folder});
    }
    hub_root = request.root_mounts->workdir;
  } else {
    auto found = caller_repos(shared, request.worktree_id);
    if (!found) return fail(std::move(found.error()));
    repos = std::move(found->first);
    hub_root = std::move(found->second);
  }
  auto sources = snapshot(repos);
  if (!sources) return fail(std::move(sources.error()));

  RunState state;
  state.council_id = def->id;
  state.council_name = def->name;
  state.instruction = std::string(text::trim(def->instruction));
  // The node's own prompt follows the council's instruction after a blank line: "Be brief." and
  // "Check tests" give "Be brief.\n\nCheck tests". If either is blank, the other stands alone
  // without a separator.
  if (const std::string_view own = text::trim(request.node_prompt); !own.empty()) {
    if (!state.instruction.empty()) state.instruction += "\n\n";
    state.instruction += own;
  }
  state.prompt = request.prompt;
  // Node runs carry no schema, so the contract is built without one.
  state.contract = contract(def->name, std::nullopt, hub_root.has_value());
  state.caller_worktree_id = request.worktree_id;
  state.created_ts = registry::now_ms();
  state.sources = std::move(*sources);
  state.hub_root = std::move(hub_root);
  state.members = std::move(*members);
  std::string run_id;
  {
    auto engine = shared.councils.lock();
    // Kept outside the block because `state` is moved into the table, while the id is still needed
    // for the announcement and the result.
    run_id = new_run_id(*engine);
    state.run_id = run_id;
    RunChange change(*engine, run_id);
    engine->runs.insert_or_assign(run_id, std::move(state));
    if (auto saved = change.commit(); !saved) return fail(std::move(saved.error()));
  }
  announce_and_set_up(shared, run_id);
  return run_id;
}

}  // namespace talvo::council

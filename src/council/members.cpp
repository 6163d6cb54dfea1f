/*
 * Sets up the members of a council run one after another and writes what each is told. setup walks
 * them on the thread that start_setup asks for. For each, setup_member copies what it needs of the
 * run, makes a worktree per source, links them in a hub folder when the run has one and registers
 * an agent. setup then binds that agent to the member, boots it and sends the prompt. The engine
 * lock is dropped between these steps, so a member can end meanwhile; its state is therefore
 * checked both before and after setup_member.
 */
#include "council/members.h"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "agents/supervisor/boot.h"
#include "agents/supervisor/prompt_entry.h"
#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "core/config/config_cache.h"
#include "core/makings/makings.h"
#include "council/answers.h"
#include "council/defs.h"
#include "git/git.h"
#include "store/registry/registry_records.h"
#include "store/registry/task_hub_brief.h"
#include "tasks/records/fixed_worktree.h"
#include "tasks/records/task_hub.h"

namespace talvo::council {
namespace members_impl {

namespace stdfs = std::filesystem;

// What setting up one member reads from its run.
struct MemberPlan {
  // Copies rather than references into the run, since they are used long after the engine lock is
  // released.
  std::vector<Source> sources;
  // Set when the run has a hub; the member then gets a hub of its own and works there instead of
  // in its first tree.
  std::optional<stdfs::path> hub_root;
  std::optional<std::string> caller_agent_id;
  std::string title;
  std::string tree_name;
  std::string backend;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

Result<MemberPlan> plan_of(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index) {
  auto engine = shared.councils.lock();
  const auto it = engine->runs.find(run_id);
  // The index is checked together with the run, so the access below stays in range.
  if (it == engine->runs.end() || index >= it->second.members.size())
    return fail(error::Error::msg(fmt::format("No council run {}.", run_id)));
  const RunState& run = it->second;
  const Member& m = run.members[index];
  // The tree name counts members from 1 while the index counts from 0: run r1 with index 0 gives
  // council-r1-1. make_hub uses the plain index in its path.
  return MemberPlan{run.sources,
                    run.hub_root,
                    run.caller_agent_id,
                    fmt::format("Council {} \u00b7 {}", run.council_name, backend_name(m.backend)),
                    fmt::format("council-{}-{}", run_id, index + 1),
                    m.backend,
                    m.model,
                    m.effort};
}

// One member worktree copying `source`, made through this thread's makings batch, recorded on the
// member and then in the registry. Until the member holds it, a failure leaves it to the batch,
// which takes it back when the member's record does not name it.
Result<Tree> make_tree(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index,
                       const MemberPlan& plan, const Source& source) {
  // Worked out under the registry lock, because the project belongs to the registry; the lock ends
  // before the slow work of making the tree.
  stdfs::path folder;
  {
    auto reg = shared.registry.lock();
    auto project = reg->project(source.project_id);
    if (!project) return fail(std::move(project.error()));
    folder = shared.worktree_dest(**project, (*project)->dir_name(), plan.tree_name);
  }
  auto made = makings::make(
      makings::Want::seeded(source.repo, folder, source.head, source.tree, makings::Keeper::council));
  if (!made) return fail(std::move(made.error()));
  // A snapshot of the new folder before any agent has worked in it, so later changes can be told
  // from the state it started with.
  auto seed = git::snapshot_tree(folder);
  if (!seed) return fail(std::move(seed.error()));
  Tree tree{source.alias, source.project_id, random::uuid_v4(), folder, source.head,
            *seed,        std::nullopt,      std::nullopt};
  // The member holds the tree from now on, whatever the save does: the sweep finds it there. Its
  // record comes before the registry's, so that no hidden registry record names a tree no member
  // holds.
  {
    auto engine = shared.councils.lock();
    // A member that no longer exists is skipped here without an error.
    if (Member* m = engine->member(run_id, index)) m->trees.push_back(tree);
    engine->save_kept(run_id);
  }
  Result<void> recorded = [&]() -> Result<void> {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    auto project = reg->project_mut(source.project_id);
    if (!project) return fail(std::move(project.error()));
    registry::WorktreeRec rec;
    rec.id = tree.worktree_id;
    rec.path = folder;
    rec.name = plan.tree_name;
    rec.hidden = true;
    (*project)->worktrees.push_back(std::move(rec));
    // The change takes effect only when the save succeeds. Leaving earlier, as for a project that
    // is gone, drops it.
    return change.commit(shared.paths.registry());
  }();
  if (!recorded) {
    // The member lets the tree go again; the batch takes it back.
    auto engine = shared.councils.lock();
    // Matches the whole record including its fresh worktree id, so the member's other trees stay.
    if (Member* m = engine->member(run_id, index)) std::erase(m->trees, tree);
    engine->save_kept(run_id);
    return fail(std::move(recorded.error()));
  }
  return tree;
}

// The member's hub folder: a link per tree, the caller hub's brief and contracts; its worktree id.
Result<std::string> make_hub(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index,
                             const stdfs::path& caller_hub, const std::vector<Tree>& trees) {
  // For run r1 and index 0 this is councils/r1/0/hub under the data root, so no two members share
  // a hub.
  const stdfs::path hub = shared.paths.root / "councils" / run_id / std::to_string(index) / "hub";
  std::error_code ec;
  stdfs::create_directories(hub, ec);
  if (ec) return fail(error::Error::io(fmt::format("{}: {}", hub.string(), ec.message())));
  for (const Tree& t : trees) {
    // The link is named after the source's alias, or "repo" without one, and leads to the member's
    // own copy, not to the caller's tree.
    if (auto linked = task_hub::sync_symlink(hub / t.alias.value_or("repo"), t.path); !linked)
      return fail(std::move(linked.error()));
  }
  // Files are copied rather than linked, so a member's edits to the brief or the contracts do not
  // reach the caller's hub. A missing brief is no failure.
  copy_hub_file(caller_hub / "BRIEF.md", hub / "BRIEF.md");
  copy_dir(caller_hub / "contracts", hub / "contracts");
  auto worktree_id = flow::ensure_fixed_worktree(shared, hub);
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  {
    auto engine = shared.councils.lock();
    // Recorded once the hub has its worktree id, so the member never names a hub without one.
    if (Member* m = engine->member(run_id, index)) m->root = Root{*worktree_id, hub};
    engine->save_kept(run_id);
  }
  return *worktree_id;
}

// Registers the member's agent in `worktree_id` and parks its model and effort choices.
Result<std::string> register_member(state::RuntimeState& shared, const std::string& run_id,
                                    std::uint64_t index, const MemberPlan& plan,
                                    const std::string& worktree_id) {
  // The backend's check runs its program: before the registry and supervisor locks are taken.
  auto spec = backend::get(plan.backend);
  if (!spec) return fail(std::move(spec.error()));
  if (auto ok = (*spec)->require(shared.config, shared.paths); !ok) return fail(std::move(ok.error()));
  // Both locks are held from here to the return, so the new agent's record and its supervisor slot
  // appear or vanish together for others.
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  registry::Change change(*reg);
  auto rec = agent::register_agent(*reg, *sup, worktree_id, std::nullopt, plan.backend, std::nullopt);
  // Returning here drops the change, and the registry stays as it was.
  if (!rec) return fail(std::move(rec.error()));
  const std::string id = rec->id;
  {
    // Marks the agent as part of this run. The tag carries run and index, the same pair that setup
    // files under members_by_agent.
    registry::AgentRec& a = **reg->agent_mut(id);
    a.title_override = plan.title;
    a.council = CouncilTag{run_id, index};
    a.auto_allow = true;
    a.skip_permissions = plan.backend == "agy";
    a.spawned_by = plan.caller_agent_id;
  }
  std::vector<config::CategoryRequest> requests;
  if (plan.model) requests.emplace_back("model", *plan.model);
  if (plan.effort) requests.emplace_back("effort", *plan.effort);
  if (!requests.empty()) {
    // The choices are matched against the backend's cached configuration, which may be missing.
    // What does not resolve is not parked, and the member starts without it.
    const std::optional<Json> cached = shared.config_cache.lock()->get(plan.backend);
    auto sets = config::Cache::sets_by_category(cached, requests).sets;
    if (!sets.empty()) sup->slot(id).parked = std::move(sets);
  }
  if (auto saved = change.commit(shared.paths.registry()); !saved) {
    // Nothing holds an agent the member never got: the registry took it back, its slot goes too.
    sup->slots.erase(id);
    return fail(std::move(saved.error()));
  }
  return id;
}

}  // namespace members_impl

Result<std::string> setup_member(state::RuntimeState& shared, const std::string& run_id,
                                 std::uint64_t index) {
  using namespace members_impl;
  // Fails for an unknown run or index before anything has been made on disk.
  auto plan = plan_of(shared, run_id, index);
  if (!plan) return fail(std::move(plan.error()));
  // The member's trees are settled when its setup ends: kept once the run's record names them.
  makings::Batch batch(shared.makings, "council_start");
  std::vector<Tree> trees;
  // The first failure ends the member's setup. Trees already made are then judged by the batch,
  // according to what the run's record names.
  for (const Source& source : plan->sources) {
    auto tree = make_tree(shared, run_id, index, *plan, source);
    if (!tree) return fail(std::move(tree.error()));
    trees.push_back(std::move(*tree));
  }
  if (trees.empty()) return fail(error::Error::msg("This council run has no repositories."));
  // The agent works in the first tree unless a hub replaces it below.
  std::string worktree_id = trees.front().worktree_id;
  if (plan->hub_root) {
    auto hub = make_hub(shared, run_id, index, *plan->hub_root, trees);
    if (!hub) return fail(std::move(hub.error()));
    worktree_id = std::move(*hub);
  }
  // The batch is still open during this call and ends only when setup_member returns.
  return register_member(shared, run_id, index, *plan, worktree_id);
}

void setup(state::RuntimeState& shared, const std::string& run_id) {
  // Stays 0 for an unknown run, so the loop below does nothing.
  std::size_t count = 0;
  {
    auto engine = shared.councils.lock();
    const auto it = engine->runs.find(run_id);
    if (it != engine->runs.end()) count = it->second.members.size();
  }
  // Members are set up strictly in turn, and one that fails does not stop the next.
  for (std::uint64_t index = 0; index < count; ++index) {
    bool starting = false;
    {
      auto engine = shared.councils.lock();
      const Member* m = engine->member(run_id, index);
      // Only a starting member may be set up. It can have ended while earlier members were being
      // prepared.
      starting = m != nullptr && m->state == MemberState::starting;
    }
    if (!starting) {
      // Even a member that never got an agent has to be settled, because the run completes only
      // once all of its members are.
      settle_member(shared, run_id, index);
      continue;
    }
    auto agent_id = setup_member(shared, run_id, index);
    // claim has an effect only on a live member. If something else ended it during setup_member,
    // that earlier end stands, and it is settled below in either case.
    if (!agent_id) {
      (void)shared.councils.with(
          [&](Engine& e) { return claim(e, run_id, index, MemberState::failed, agent_id.error().fmt()); });
      settle_member(shared, run_id, index);
      continue;
    }
    bool running = false;
    std::string prompt;
    {
      auto engine = shared.councils.lock();
      Member* m = engine->member(run_id, index);
      if (m != nullptr) {
        // Stored even when the member has ended in the meantime, since settle_member needs the id
        // to remove the agent that was just registered.
        m->agent_id = *agent_id;
        if (m->state == MemberState::starting) {
          m->state = MemberState::running;
          m->started_ts = registry::now_ms();
          // Entered before the agent is booted, because events count only for agents found in this
          // map; a quick first event would otherwise be missed.
          engine->members_by_agent.insert_or_assign(*agent_id, CouncilTag{run_id, index});
          running = true;
        }
        engine->save_kept(run_id);
        // Built under the lock, as it reads the run itself.
        prompt = member_prompt(engine->runs.find(run_id)->second);
      }
    }
    // The member ended while its agent was being made, so the agent is not booted and gets no
    // prompt.
    if (!running) {
      settle_member(shared, run_id, index);
      continue;
    }
    emit_run(shared, run_id);
    shared.send_event("registry.changed", Json::object());
    agent::boot_agent(shared.shared_from_this(), *agent_id, std::nullopt);
    // Without its prompt the member would never produce an answer, so a failed send ends it at
    // once. finish also settles it.
    if (auto sent = flow::send_text(shared, *agent_id, prompt); !sent)
      finish(shared, run_id, index, MemberState::failed, sent.error().fmt());
  }
}

void start_setup(state::RuntimeState& shared, const std::string& run_id) {
  // The run id is captured by value, because the task runs on its own thread and may outlast the
  // caller's string.
  spawn_council_task(shared, "council-setup", [run_id](state::RuntimeState& s) { setup(s, run_id); });
}

// Puts the contract first, then the council's instruction and last the request. The tags mark only
// the contract as a note from the workbench.
std::string member_prompt(const RunState& run) {
  std::string out =
      fmt::format("<vesk>\nWorkbench note, not typed by the user.\n{}\n</vesk>", text::trim(run.contract));
  const std::string_view instruction = text::trim(run.instruction);
  // A blank instruction leaves its heading out too.
  if (!instruction.empty()) out += fmt::format("\n\nCouncil instruction:\n{}", instruction);
  out += "\n\nRequest:\n" + run.prompt;
  return out;
}

// The fixed rules each member reads. The remark about aliases appears only for several
// repositories, and the part about JSON only with a schema.
std::string contract(std::string_view council_name, const std::optional<Json>& schema, bool multi_repo) {
  std::string out = fmt::format(
      "You are a member of the Vesk council \"{}\". Other members got the same request independently; you "
      "won't see their work and they won't see yours.\n"
      "Nobody is watching this session: questions, plan approvals and other prompts meant for a person are "
      "declined automatically, so don't ask. Make reasonable assumptions and state them in your answer.\n"
      "Your working directory is your own copy of the caller's working tree{}, seeded from the caller's live "
      "state including uncommitted changes. Edits stay in this copy; Vesk reports them to the caller as a "
      "diff "
      "and never applies them to the caller's tree.\n"
      "Work only on the request below. Don't create agents, worktrees, tasks or agentflows, and don't call "
      "the "
      "council again.\n"
      "Your last message is your answer: the caller reads it and your diff, nothing else. Start it with a "
      "one-line summary.",
      council_name, multi_repo ? " (a multi-repo hub: each repository is mounted at its alias)" : "");
  // The schema is written into the text itself, so the member needs no other source for it.
  if (schema) {
    out += fmt::format(
        "\nThe caller also wants JSON matching the schema below. Before your final message, submit it with "
        "the "
        "`council` tool (`action=\"submit\"`, `data`=<the JSON>) or `\"$VESK_BIN\" council submit --json "
        "'<the "
        "JSON>'`; if it is rejected, fix it and submit again.\nSchema: {}",
        json::dump(*schema));
  }
  return out;
}

void copy_hub_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Written by people and agents: read through the door, so a fifo, a device or a file over the
  // cap is not copied (nor waited on), as one that is missing.
  auto text = fs::read_outside(from, task_hub::kHubFileCap);
  // A missing or refused file is passed over in silence.
  if (!text) return;
  // A failed write is only logged: the member can work without the file, so its setup goes on.
  if (auto written = fs::write_atomic(to, *text); !written)
    log::write_stderr(fmt::format("council: {} was not copied: {}\n", from.string(), written.error().fmt()));
}

void copy_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  // A source folder that is missing or cannot be opened ends the copy quietly, and no empty target
  // folder is made.
  stdfs::directory_iterator it(from, ec);
  if (ec) return;
  stdfs::create_directories(to, ec);
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    // On the first round this catches a target folder that could not be made, on later rounds a
    // failed step of the iterator.
    if (ec) break;
    const stdfs::path src = it->path();
    const stdfs::path dst = to / src.filename();
    // Looks at the entry itself and does not follow links, so a link that points back up the tree
    // cannot make the recursion endless.
    const auto status = it->symlink_status(ec);
    if (ec) continue;
    if (stdfs::is_symlink(status)) {
      // The link is made again with the same target text. A relative one is therefore resolved
      // from the new folder, not from the old.
      const stdfs::path target = stdfs::read_symlink(src, ec);
      if (!ec) stdfs::create_symlink(target, dst, ec);
    } else if (stdfs::is_directory(status)) {
      copy_dir(src, dst);
    } else {
      copy_hub_file(src, dst);
    }
  }
}

}  // namespace talvo::council

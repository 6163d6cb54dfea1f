#!/usr/bin/env python3
"""Plants one include or one line of code in a copy of the layer list, or alters a copy of the
layer map in docs/ARCHITECTURE.md, and checks scripts/check-layers' verdict on it.

Usage: check_layers_test.py <repository root>
"""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

# (file under src/, the header it includes, whether the include is allowed)
CASES = [
    ("tasks/hubs/t.cpp", "flow/routing/engine.h", False),
    ("flow/f.cpp", "tasks/records/tasks.h", True),
    ("tasks/records/t.cpp", "github/github.h", True),
    ("tasks/hubs/t.cpp", "tasks/worktrees/teardown.h", True),
    ("tasks/lifecycle/t.cpp", "tasks/records/tasks.h", True),
    ("tasks/worktrees/t.cpp", "tasks/lifecycle/task_close.h", False),
    ("tasks/records/t.cpp", "tasks/worktrees/setup.h", False),
    ("tasks/t.cpp", "base/json/json.h", False),  # tasks/ itself is no layer, only its families
    ("github/g.cpp", "tasks/records/tasks.h", False),
    ("council/c.cpp", "tasks/records/tasks.h", True),
    ("flow/f.cpp", "council/council.h", True),
    ("council/c.cpp", "flow/routing/engine.h", False),
    ("remote/r.cpp", "runtime/runtime.h", False),
    ("core/state/c.cpp", "runtime/runtime.h", False),
    ("core/c.cpp", "base/json/json.h", False),  # core/ itself is no layer, only its families
    ("store/s.cpp", "base/json/json.h", False),  # nor is store/
    ("base/b.cpp", "base/common/text.h", False),  # nor is base/
    ("base/json/j.cpp", "base/common/error.h", True),
    ("base/common/e.cpp", "base/json/json.h", False),
    ("base/system/f.cpp", "base/json/json.h", True),
    ("base/sync/s.cpp", "base/system/proc.h", False),
    ("platform/p.cpp", "base/system/fs.h", True),
    ("core/state/c.cpp", "core/flows/flow_engine.h", True),
    ("core/flows/f.cpp", "core/state/runtime_state.h", False),
    ("core/undo/u.cpp", "core/agents/transcript.h", True),
    ("core/agents/a.cpp", "core/undo/undo.h", False),
    ("core/config/c.cpp", "wire/protocol.h", True),
    ("wire/w.cpp", "core/config/config.h", False),
    ("store/registry/r.cpp", "store/councils/council_tag.h", True),
    ("store/councils/c.cpp", "store/registry/registry.h", False),
    ("store/settings/s.cpp", "store/flows/flow_def.h", True),
    ("store/flows/f.cpp", "store/settings/settings.h", False),
    ("store/root/p.cpp", "store/usage/usage_store.h", False),
    ("github/g.cpp", "core/state/runtime_state.h", True),
    ("usage/u.cpp", "core/state/runtime_state.h", False),  # usage/ takes the state's faces
    ("usage/u.cpp", "core/state/ranks.h", True),
    ("usage/u.cpp", "core/state/usage_scan.h", True),
    ("cli/c.cpp", "store/settings/settings.h", True),
    ("cli/c.cpp", "core/state/runtime_state.h", False),
    ("runtime/agent/a.cpp", "runtime/runtime.h", True),
    ("runtime/r.cpp", "runtime/agent/deliver.h", True),
    ("agents/holder/h.cpp", "agents/acp/acp.h", True),
    ("agents/acp/a.cpp", "agents/holder/holder.h", False),
    ("agents/supervisor/s.cpp", "agents/holder/holder.h", True),
    ("agents/transcript/t.cpp", "agents/backends/backend.h", False),
    ("agents/a.cpp", "base/json/json.h", False),  # agents/ itself is no layer, only its families
    ("tasks/worktrees/t.cpp", "agents/supervisor/boot.h", True),
    ("cli/c.cpp", "council/council.h", False),
    ("cli/c.cpp", "store/councils/council_records.h", True),
    ("cli/c.cpp", "store/councils/council_format.h", True),
    ("cli/c.cpp", "wire/protocol.h", True),
    ("cli/c.cpp", "wire/server.h", False),
    ("cli/c.cpp", "mcp/server.h", False),
    ("mcp/m.cpp", "cli/run.h", True),
    ("mcp/m.cpp", "store/root/paths.h", True),
    ("mcp/m.cpp", "runtime/runtime.h", False),
    ("bin/b.cpp", "runtime/runtime.h", True),
]

# (file under src/, a line of code in it, the words of its refusal or none when the check accepts
# it): git's worktree add has one caller, the makings record, beside git/ itself, and so has the
# maker of a hub folder; the usage readers pick members through a picker, never the building
# `json::pick`; only the process module starts a child; the relay's replay guard is taken through
# remote::relay_guard alone.
# `json::pick`; only the process module starts a child; no lock of src/ lets a child start under it.
ADD = "outside the makings record"
HUB_REMOVAL = "removes a hub folder outside the removals record"
TREE_REMOVAL = "deletes a folder outside the removals record"
PICK = "with a `json::Picker`"
APPEND = "does not return Saved"
OPEN_APPEND = "opens a file for appending outside"
CHILD = "outside the process module"
GUARD = "outside remote::relay_guard"
GREETING = "builds a holder's whole greeting outside"
LINES = "without keeping what the connection falls behind on"
OUTSIDE = "past fs's door for them"
SQLITE = "starts sqlite3 outside"
SCAN_WHOLE = "reads a whole file of the usage scan past usage::read"
LABEL = "carries a step label"
LOCK = "lets a child start while it is held"
RAW = "which the checked build's lock record does not see"
WRITTEN = "makes a binary JSON value outside base/json"
PERIOD = "waits on a condition variable for a period"
CAP = "tests a connection's cap of reading outside Reader::room"
FOLDER = "makes a folder (`"
MAKE_WORDS = "words the failure of makings::make itself"
CALL_CASES = [
    # Only the runtime program reads the test's shortened tick.
    ("runtime/loops.cpp", "if (auto v = env::var(\"TALVO_TEST_TICK_MS\")) times.tick_period = parse(*v);",
     "names TALVO_TEST_TICK_MS"),
    ("bin/talvo.cpp", "if (const auto text = env::var(\"TALVO_TEST_TICK_MS\")) {", None),
    # An append's outcome is a Saved, from the function that makes it; files are opened for
    # appending by fs alone (and the replay guard).
    ("wire/w.cpp", "Result<void> append_line(const stdfs::path& path, std::string_view line) {\n"
                   "  auto file = fs::open_append(path, 0600);", APPEND),
    ("wire/w.cpp", "Saved append_line(const stdfs::path& path, std::string_view line) {\n"
                   "  auto file = fs::open_append(path, 0600);\n"
                   "  if (!file) return fail(file.error());\n"
                   "  // a comment at the start of a line\n"
                   "#if 1\n"
                   "  return fs::append_line(*file, line);\n#endif", None),
    ("core/flows/f.cpp", "Saved Engine::journal(std::string_view id) const {\n"
                         "  return fs::append(dir / \"journal.jsonl\", line);", None),
    ("core/flows/f.cpp", "void Engine::keep_journal(std::string_view id) const {\n"
                         "  if (auto r = fs::append_line(*file, line); !r) owed.push_back(line);", APPEND),
    ("core/flows/f.cpp", "Saved engine_write(const stdfs::path& dir) { return {}; }\n"
                         "}  // namespace\n\n"
                         "void keep(const stdfs::path& dir) {\n  (void)!fs::append(dir, line);", APPEND),
    ("usage/u.cpp", "void note(const File& f) {\n  // fs::append_line(f, line) went before\n}", None),
    ("usage/u.cpp", "int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);", OPEN_APPEND),
    ("usage/u.cpp", "std::ofstream out(path, std::ios::app);", OPEN_APPEND),
    ("remote/replay_guard.cpp", "bool reopen() {\n  auto f = fs::open_no_follow(file, O_WRONLY | O_APPEND);", None),
    ("base/system/fs.cpp", "Result<File> open_append(const stdfs::path& path, mode_t mode) {\n"
                           "  return open_no_follow(path, O_RDWR | O_CREAT | O_APPEND, mode);", None),
    ("tasks/worktrees/t.cpp", "auto made = git::add_new_branch(repo, dir, b, base);", ADD),
    ("council/c.cpp", "if (auto s = git::seed_worktree(repo, dir, head, tree); !s) return s;", ADD),
    ("tasks/lifecycle/t.cpp", "return git::add_worktree(repo, dir, b, std::nullopt);", ADD),
    ("flow/start.cpp", "auto add = &git::add_existing_branch_from;", ADD),
    ("tasks/hubs/t.cpp", "  return add_worktree_from(repo, dir, b, base, remote);", ADD),
    ("core/makings/m.cpp", "auto made = git::add_new_branch(repo, dir, b, base);", None),
    ("git/g.cpp", "return add_existing_branch_from(repo, path, branch, remote);", None),
    ("flow/workspace.cpp", "return git::add_new_branch(project.path, dest, local, base);", ADD),
    ("flow/restore.cpp", "auto added = git::add_existing_branch_from(repo, folder, b, \"origin\");", ADD),
    ("tasks/worktrees/t.cpp", "auto id = reg->add_worktree(project.id, folder, name, false);", None),
    ("tasks/worktrees/t.cpp", "auto made = makings::make(want);  // not git::add_new_branch", None),
    # A refused add is worded by the record; its callers pass the error on as it is.
    ("tasks/worktrees/t.cpp", "auto added = makings::make(want);\n"
                              "if (!added) return fail(std::move(added.error()));", None),
    ("tasks/hubs/t.cpp", "auto added =\n    makings::make(makings::Want::on_branch(repo, dir, b, base));\n"
                         "if (!added) return fail(std::move( added.error() ));", None),
    ("tasks/hubs/t.cpp", "auto added = makings::make(want);\nif (!added)\n"
                         "  return fail(Error::git(fmt::format(\"mount {} refused: {}\", alias, added.error().fmt())));",
     MAKE_WORDS),
    ("flow/workspace.cpp", "auto made =\n    makings::make(want);\n"
                           "if (!made) log::write_stderr(made.error().fmt());", MAKE_WORDS),
    ("council/c.cpp", "const auto made = makings::make(want);\nif (!made) return fail(made->error());", MAKE_WORDS),
    ("tasks/worktrees/t.cpp", "auto made = makings::make(want);\n"
                              "if (!made) return fail(std::move(made.error()));\n"
                              "if (!other) return fail(Error::msg(other.error().fmt()));", None),
    ("core/makings/m.cpp", "auto made = make(want);\nauto again = makings::make(want);\n"
                           "if (!again) return fail(refused_add(want, again.error()));", None),
    ("tasks/worktrees/t.cpp", "// auto made = makings::make(want); made.error().fmt()", None),
    ("usage/u.cpp", "const auto rec = json::pick(line, fields(), tail);", PICK),
    ("usage/u.cpp", "const auto rec = picker().pick(line, tail);  // not json::pick(line, f)", None),
    ("remote/r.cpp", "const auto rec = json::pick(text, paths);", None),
    # A text written beforehand becomes a value through `json::written` alone.
    ("wire/w.cpp", "body[\"runs\"] = Json::binary(std::vector<std::uint8_t>(t.begin(), t.end()), 7);", WRITTEN),
    ("runtime/r.cpp", "const nlohmann::json::binary_t& bytes = v.get_binary();", WRITTEN),
    ("tasks/records/t.cpp", "auto v = OJson::binary ({1, 2});", WRITTEN),
    ("wire/w.cpp", "body[\"runs\"] = json::written(runs.text());  // not Json::binary(bytes)", None),
    ("wire/w.cpp", "if (files::looks_binary(content)) return;", None),
    ("base/json/j.cpp", "return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWrittenText);", None),
    # A hub folder is made by its builder alone, and built only where a makings batch records it.
    ("tasks/hubs/t.cpp", "if (auto built = ensure_synthetic_root(task, *reg); !built) return built;", ADD),
    ("tasks/hubs/t.cpp", "makings::Batch batch(shared.makings, \"task_create_hub\");\n"
                         "if (auto built = ensure_synthetic_root(task, *reg); !built) return built;", None),
    ("tasks/hubs/t.cpp", "// makings::Batch batch(shared.makings, \"task_create_hub\");\n"
                         "return task_hub::ensure_synthetic_root(task, reg);", ADD),
    ("tasks/lifecycle/t.cpp", "if (auto made = makings::make_hub_folder(dir); !made) return made;", ADD),
    ("tasks/records/task_hub.cpp", "if (auto made = makings::make_hub_folder(hub.root_dir); !made) return made;",
     None),
    ("tasks/records/task_hub.cpp", "return ensure_synthetic_root(task, registry);", None),
    ("tasks/lifecycle/undo_restore.cpp", "makings::Batch batch(shared.makings, \"task_undo_archive\");\n"
                                         "if (auto made = makings::make_hub_folder(dir); !made) return made;", None),
    # So is a managed project's folder; and a request's folder under the runtime's roots is made
    # through the record alone, while the runtime's own folders are made where a list says what
    # keeps them.
    ("tasks/lifecycle/t.cpp", "if (auto made = makings::make_project_folder(dir, true, fill); !made) return made;",
     ADD),
    ("tasks/lifecycle/t.cpp", "makings::Batch batch(shared.makings, \"create_managed_project\");\n"
                              "if (auto made = makings::make_project_folder(dir, true, fill); !made) return made;",
     None),
    ("tasks/lifecycle/projects.cpp", "  stdfs::create_directories(folder, ec);", FOLDER),
    ("tasks/lifecycle/undo_restore.cpp", "if (auto made = fs::create_dir_all(hub_dir); !made) return made;", FOLDER),
    ("tasks/hubs/t.cpp", "if (::mkdir(dir.c_str(), 0777) != 0) return fail(Error::from_errno(errno, dir));", FOLDER),
    ("tasks/records/task_hub.cpp", "if (auto made = fs::create_dir_all(hub.root_dir / \"contracts\"); !made) return made;",
     None),
    ("tasks/worktrees/t.cpp", "// not stdfs::create_directories(folder, ec)\nauto made = makings::make(want);", None),
    ("flow/f.cpp", "std::filesystem::create_directories(*run_dir / \"hub\", ec);", FOLDER),
    ("council/c.cpp", "stdfs::create_directory(councils / run_id, ec);", FOLDER),
    ("flow/starts/workspace.cpp", "stdfs::create_directories(hub, ec);", None),
    ("store/root/p.cpp", "if (auto r = fs::create_dir_all(agents_dir()); !r) return r;", None),
    ("core/makings/m.cpp", "if (::mkdir(folder.c_str(), 0777) != 0) return fail(made_error(folder));", None),
    # A torn-down hub's folder goes through the removals record; only a failed save's take-back
    # removes one directly.
    ("tasks/lifecycle/auto_archive.cpp", "if (c.hub_folder) remove_hub_folder(shared, *c.hub_folder, a, s);",
     HUB_REMOVAL),
    ("tasks/lifecycle/t.cpp", "tasks::remove_hub_folder(shared, dir, aliases, slug);", HUB_REMOVAL),
    ("tasks/hubs/hub_create.cpp", "tasks::remove_hub_folder(shared, made.root_dir, aliases, made.slug);", None),
    ("tasks/lifecycle/t.cpp", "// not remove_hub_folder(shared, dir, aliases, slug)\n"
                              "return remove_disk_trees(shared, entries, force, serves, records, hub);", None),
    ("tasks/lifecycle/projects.cpp", "  stdfs::remove_all(real, ec);", TREE_REMOVAL),
    ("tasks/hubs/t.cpp", "std::filesystem::remove_all (dir, ec);", TREE_REMOVAL),
    ("flow/f.cpp", "stdfs::remove_all(workdir, ec);", None),
    # Only the process module starts children.
    ("platform/pty.cpp", "rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);", CHILD),
    ("agents/acp/a.cpp", "if (::posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) != 0) return;", CHILD),
    ("tasks/worktrees/t.cpp", "const pid_t pid = fork();", CHILD),
    ("runtime/r.cpp", "FILE* out = popen(\"git status\", \"r\");", CHILD),
    ("usage/u.cpp", "(void)std::system(command.c_str());", CHILD),
    ("workspace/w.cpp", "  ::execvp(argv[0], argv.data());", CHILD),
    ("base/system/proc.cpp", "rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv, envp);", None),
    ("platform/pty.cpp", "auto started = proc::spawn_by_hand(path, &fa, &attr, argv, envp, proc::AtExit::end);",
     None),
    ("git/g.cpp", "return git(dir, Args{\"-c\", \"core.hooksPath=x\"});  // not system(\"git\")", None),
    ("git/g.cpp", "Args system_identity();", None),
    ("runtime/r.cpp", "auto lines = ops.system(\"snapshot\");", None),
    # The replay guard is opened, and its file watched, by remote::relay_guard alone.
    ("remote/drive.cpp", "remote::ReplayGuard::of(shared.paths.relay_seen()),", GUARD),
    ("runtime/relay_link.cpp", "remote::ReplayGuard::watch(file, [] { return true; });", GUARD),
    ("remote/link.cpp", "return ReplayGuard::of(shared.paths.relay_seen());", None),
    ("remote/replay_guard.cpp", "if (unknown) (void)of(file);", None),
    ("remote/session.cpp", "guard_(relay_guard(shared)) {  // not ReplayGuard::of(file)", None),
    # A holder greets a connection whole only in the connection's writer, and its connections take
    # the line channel only through the subscription that keeps what they fall behind on.
    ("agents/holder/holder_loop.cpp", "session.send_line(hello_of(*st));", GREETING),
    ("agents/supervisor/read_loop.cpp", "auto h = holder::hello_of(state);", GREETING),
    ("agents/holder/holder_client.cpp", "hello = encode(hello_of(*st));", None),
    ("agents/holder/holder_serve.cpp", "msg::Hello hello_of(const HoldState& s) {", None),
    ("agents/holder/holder_client.cpp", "auto lines = session->lines.subscribe();", LINES),
    ("agents/holder/holder_serve.cpp", "auto sub = s.lines.subscribe_keeping(keep_all);", LINES),
    ("agents/holder/holder_client.cpp", "auto lines = session->subscribe_lines();", None),
    ("agents/holder/holder.h", "return lines.subscribe_keeping(keep, weigh, kept_line_bytes);", None),
    ("agents/supervisor/attach_holder.cpp", "auto frames = events.subscribe();  // not lines.subscribe()", None),
    # Where other programs' files are read, they are read through fs's door for them alone, in
    # each of its forms; the runtime's own files elsewhere are read whole. SQLite is started only
    # by the query that checks the database first.
    ("usage/u.cpp", "auto text = fs::read_file(home / \".grok\" / \"auth.json\");", OUTSIDE),
    ("agents/backends/b.cpp", "auto text = fs::read_file_at_most(path, kMaxSessionFile + 1);", OUTSIDE),
    ("usage/u.cpp", "auto text = fs::read_file_if_exists(file);", OUTSIDE),
    ("git/g.cpp", "auto file = fs::open_read(git_dir / \"commondir\");", OUTSIDE),
    ("github/discover.cpp", "std::ifstream in(folder / \".git\" / \"HEAD\", std::ios::binary);", OUTSIDE),
    ("git/g.cpp", "std::fstream in(dot, std::ios::in);", OUTSIDE),
    ("github/setup.cpp", "FILE* f = fopen(path.c_str(), \"r\");", OUTSIDE),
    ("agents/backends/b.cpp", "const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);", OUTSIDE),
    ("git/g.cpp", "const int fd = ::openat(at, \"index\", O_RDONLY | O_CLOEXEC);", OUTSIDE),
    ("usage/u.cpp", "const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);", OUTSIDE),
    ("runtime/loops.cpp", "if (auto text = fs::read_file(folder / \".git\" / \"HEAD\"))", OUTSIDE),
    ("usage/quota_u.cpp", "auto text = fs::read_outside(folder / \"providers.json\");", None),
    ("github/g.cpp", "auto text = fs::read_outside(folder / \"providers.json\");", None),
    # The usage scan reads a whole file only through usage::read, which takes its long turn.
    ("usage/u.cpp", "auto text = fs::read_outside(file, kMaxLine);", SCAN_WHOLE),
    ("usage/source.cpp", "auto text = fs::read_outside(*opened, kMaxLine);", None),
    # Every folder of src/ reads other programs' files through the door, not only the readers'.
    ("tasks/records/hub_brief.cpp", "auto old = fs::read_file(hub_dir / \"BRIEF.md\");", OUTSIDE),
    ("council/members.cpp", "stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);", OUTSIDE),
    ("tasks/worktrees/teardown.cpp", "std::ifstream in(hub_dir / \"BRIEF.md\", std::ios::binary);", OUTSIDE),
    ("workspace/w.cpp", "auto file = fs::open_no_follow(path, O_RDONLY);", OUTSIDE),
    ("cli/c.cpp", "auto content = fs::read_file(path);  // the user's file", OUTSIDE),
    ("workspace/w.cpp", "auto file = fs::open_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);", None),
    ("tasks/records/hub_brief.cpp", "auto old = fs::read_outside(hub_dir / \"BRIEF.md\", kHubFileCap);", None),
    # The runtime's own files: a listed file, or a line that says so.
    ("store/settings/settings.cpp", "auto bytes = fs::read_file(path);", None),
    ("runtime/r.cpp", "auto text = fs::read_file(paths.registry());  // reads the runtime's own file: the registry",
     None),
    ("runtime/r.cpp", "auto text = fs::read_file(paths.registry());  // the runtime's file", OUTSIDE),
    ("git/g.cpp", "const auto opened = fs::open_outside(*full, fs::Links::refuse);", None),
    ("usage/u.cpp", "const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);", None),
    ("usage/u.cpp", "const auto open = Folder::open(folder, follow_link);  // not fs::read_file(folder)", None),
    ("store/registry/registry_load.cpp", "auto bytes = fs::read_file(path);", None),
    ("store/registry/r.cpp", "auto bytes = fs::read_file(path);", OUTSIDE),
    ("runtime/notify.cpp", "auto text = fs::read_file(file);", None),
    ("github/g.cpp", "cmd.program = programs::path(\"sqlite3\");", SQLITE),
    ("store/usage/s.cpp", "cmd.program = programs::path(\"sqlite3\");", SQLITE),
    ("usage/opencode.cpp", "cmd.program = programs::path(\"sqlite3\");", None),
    # Comments say what a step does, never its label.
    ("wire/w.cpp", "  // R1: another protocol generation.", LABEL),
    ("wire/w.cpp", "// Step 3: the handshake", LABEL),
    ("wire/w.cpp", "  foo();  // S2) then the rest", LABEL),
    ("wire/w.cpp", "  // The handshake is answered in place (see R1 of the table in the header).", None),
    ("usage/u.cpp", "  // UTF-8: the check of every line", None),
    # No lock of src/ lets a child start while it is held; the concurrency module's own code may
    # name the rank that does.
    ("flow/f.h", "using Engine = sync::Rank<40, \"flow engine\", sync::Holds::anything>;", LOCK),
    ("core/state/s.h", "sync::Synchronized<Table, sync::Rank<7, \"t\", sync::Holds::anything>> table;", LOCK),
    ("flow/f.h", "using Engine = sync::Rank<40, \"flow engine\">;  // not sync::Holds::anything", None),
    ("flow/f.h", "using Engine = sync::Rank<40, \"flow engine\", sync::Holds::no_children>;", None),
    ("base/sync/locks.h", "template <unsigned Order, RankName Name, Holds H = Holds::anything>", None),
    # Every lock outside the concurrency module is one of its own, which the checked build sees, or
    # says why it stays a standard one; the module itself builds on them.
    ("usage/u.cpp", "  std::mutex mu;", RAW),
    ("wire/w.h", "  mutable std::shared_mutex mu_;", RAW),
    ("wire/w.h", "  std::recursive_timed_mutex mu_;", RAW),
    ("wire/w.h", "  std::unique_lock<std::mutex> lock_;", RAW),
    ("core/state/c.cpp", "  std::condition_variable cv;", RAW),
    ("core/state/c.cpp", "  // raw lock:\n  std::mutex mu;", RAW),
    ("core/state/c.cpp", "  // raw lock: the pipe's own, taken by the child runner\n  // and more\n  std::mutex mu;", RAW),
    ("base/system/p.cpp", "  // raw lock: the child runner's own, held around a start\n  std::mutex mu;", None),
    ("base/system/p.cpp", "  std::shared_mutex starting;  // raw lock: held shared across each start", None),
    ("core/state/c.cpp", "  sync::Mutex<sync::Unordered<\"c\">> mu;  // not a std::mutex\n  sync::CondVar cv;", None),
    ("core/state/c.cpp", "#include <mutex>\n  std::condition_variable_any wake;", None),
    ("base/sync/locks.h", "  std::mutex mu_;\n  std::condition_variable cv_;", None),
    # The socket server's threads wait for the event that wakes them, or a deadline the work set;
    # never a look every few milliseconds.
    ("wire/server_x.cpp", "link.owner_cv.wait_for(lock, kWatchdogLook);", PERIOD),
    ("wire/server_x.cpp", "cv.wait_for(lock, 5ms, [&] { return done; });", PERIOD),
    ("wire/server_x.h", "cv.wait_until(lock, std::chrono::steady_clock::now() + kLook, [&] { return done; });",
     PERIOD),
    ("wire/server_x.cpp", "(void)sync::detail::wait_until(u.cv, lock, deadline, [&] { return u.count.load() == 0; });",
     None),
    ("wire/server_x.cpp", "link.owner_cv.wait(lock);\nsettled_.wait(lock, [&] { return state_ != State::reading; });",
     None),
    ("wire/server_x.cpp", "std::size_t wait_for_answers(sync::Deadline deadline);  // cv.wait_for(lock, 5ms)", None),
    # A connection's caps of reading are tested by Reader::room alone, both at once; the link wakes
    # the reader, and server.h defines them.
    ("wire/server_connection.cpp", "if (link_->outstanding.load() >= kMaxInFlight) {", CAP),
    ("wire/server_reactor.cpp", "if (link.answer_bytes().load() < server::kMaxUnwrittenBytes) read(conn, spare);", CAP),
    ("runtime/r.cpp", "static_assert(kCalls < static_cast<int>(server::kMaxInFlight));", CAP),
    ("wire/server_reactor.cpp", "if (link.answer_bytes().load() < server::unwritten_bytes_cap()) read(conn, spare);",
     CAP),
    ("wire/server_reader.h",
     "bool room() const { return in_flight_.load() < kMaxInFlight && answer_bytes_.load() < kMaxUnwrittenBytes; }",
     None),
    ("wire/server_connection.h", "if (before == kMaxInFlight) waker->notify();", None),
    ("wire/server.h", "inline constexpr std::size_t kMaxUnwrittenBytes = std::size_t{64} << 20;", None),
    ("wire/server_reactor.cpp", "if (conn.reader().resume()) read(conn, spare);  // under kMaxInFlight again", None),
]

# (file under tests/, its code, the words of its refusal or none when the check accepts it): a test
# runs what root would pass as the user the permission bits stop, through the one helper; it sleeps
# only as a poll's pause or says why a pause is no wait; it shortens a runtime's tick only through
# testing::quick_tick.
ROOT = "looks at or leaves root's identity"
SLEEP = "sleeps outside a poll's loop"
MISSING = "skips when what it tests is missing"
TICK = "names TALVO_TEST_TICK_MS"
TEST_CALL_CASES = [
    ("e2e/t_test.cpp", "s_.env.push_back(\"TALVO_TEST_TICK_MS=100\");", TICK),
    ("e2e/u_test.cpp", "walk.env = {std::string(\"TALVO_TEST_TICK_MS\") + \"=\" + std::to_string(ms)};", TICK),
    ("e2e/v_test.cpp", "if (!c.request) s_.env.push_back(testing::quick_tick());", None),
    ("e2e/w_test.cpp", "s_.env.push_back(testing::quick_tick(50ms));  // not TALVO_TEST_TICK_MS by hand", None),
    ("support/runtime_process.cpp", "return \"TALVO_TEST_TICK_MS=\" + std::to_string(period.count());", None),
    ("usage/u_test.cpp", "if (::geteuid() == 0) GTEST_SKIP() << \"permission bits do not stop root\";", ROOT),
    ("store/s_test.cpp", "if (geteuid() != 0) cases.push_back(unreadable);", ROOT),
    ("core/r_test.cpp", "if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(77);", ROOT),
    ("e2e/s_test.cpp", "if (::geteuid() != 0) GTEST_SKIP() << \"needs root to run the runtime as another user\";",
     None),
    ("git/w_test.cpp", "const std::string uid = std::to_string(::geteuid());", None),
    ("support/base/without_root.cpp", "(void)::setfsuid(kNobody);", None),
    ("usage/c_test.cpp", "check(names);\n::sleep(3);  // the folder's times must age\ncheck(names);", SLEEP),
    ("e2e/b_test.cpp", "  // Time for the request to reach the engine.\n  std::this_thread::sleep_for(2s);", SLEEP),
    ("remote/p_test.cpp", "start();\nstd::this_thread::sleep_for(500ms);  // several more hellos", SLEEP),
    ("support/poll.h", "  while (!done()) {\n    if (late()) return false;\n    std::this_thread::sleep_for(2ms);\n  }",
     None),
    ("support/poll.h", "  for (;;) {\n    if (ready()) {\n      return;\n    }\n    usleep(1000);\n  }", None),
    ("fixtures/f.cpp", "while (parent_lives()) std::this_thread::sleep_for(100ms);", None),
    ("wire/s_test.cpp", "  // Not a wait: the request's work.\n  std::this_thread::sleep_for(ms);", None),
    ("wire/s_test.cpp", "  std::this_thread::sleep_for(50ms);  // the work itself, not a wait for the test", None),
    ("wire/s_test.cpp", "  for (int i = 0; i < 3; ++i) send(i);\n  std::this_thread::sleep_for(300ms);", SLEEP),
    # Only a loop still open around the sleep in its own function counts: not one closed above it,
    # nor one around a lambda (a job's or a thread's body) that sleeps.
    ("base/h_test.cpp", "TEST(A, B) {\n  for (int i = 0; i < 3; ++i) {\n    f(i);\n  }\n}\n\nvoid hold() {\n"
     "  std::this_thread::sleep_for(100ms);  // widens the window\n}", SLEEP),
    ("base/j_test.cpp", "for (int i = 0; i < 20; ++i) {\n  jobs.add([&](JobQueue&) {\n"
     "    std::this_thread::sleep_for(20ms);\n  });\n}", SLEEP),
    ("e2e/p_test.cpp", "while (!ready()) {\n  if (late()) {\n    note();\n  } else {\n"
     "    std::this_thread::sleep_for(5ms);\n  }\n}", None),
    ("e2e/q_test.cpp", "std::thread prober([&] {\n  while (!done) {\n    probe();\n    std::this_thread::sleep_for(50ms);\n"
     "  }\n});", None),
    ("cli/v_test.cpp", "if (made.err == \"unknown method create_worktree\\n\") GTEST_SKIP() << \"no worktrees\";",
     MISSING),
    ("cli/w_test.cpp", "if (!ran) {\n  // The runtime does not support it yet.\n  GTEST_SKIP();\n}", MISSING),
    ("runtime/r_test.cpp", "if (!hw) {\n  // This machine has no machine id.\n  GTEST_SKIP();\n}", None),
    ("cli/x_test.cpp", "  // not implemented yet\n  GTEST_SKIP() << \"later\";", MISSING),
    ("e2e/y_test.cpp", "GTEST_SKIP() << \"the feature is not supported here\";", MISSING),
    ("e2e/z_test.cpp", "if (::geteuid() != 0) GTEST_SKIP() << \"needs root to run the runtime as another user\";",
     None),
    ("flow/f_test.cpp", "if (!sync::kCheckedLocks) GTEST_SKIP() << \"the check is made only in the checked build\";",
     None),
    ("e2e/r_test.cpp", "do {\n  if (const auto got = look(); got == \"{\") {\n    break;\n  }\n  ::usleep(500);\n} while (late());",
     None),
    ("e2e/r_test.cpp", "for (const auto& c : cases) {\n  check(c);\n}\nif (slow) {\n  std::this_thread::sleep_for(1s);\n}",
     SLEEP),
]

# (file under tests/, its code, whether the check accepts it): a test holds no time it measured to
# a bound, unless the bound says it is none of a speed's (far past any load, or why not).
TEST_CASES = [
    ("flow/revise_test.cpp", "EXPECT_LT(took, 4 * saves + std::chrono::seconds(1));", False),
    ("e2e/start_test.cpp", "EXPECT_LT(snapshot_took, 1s + 4 * floor) << ms(snapshot_took);", False),
    ("agents/loop_test.cpp", "EXPECT_LT(testing::time_asleep([&] { f(); }), waited / 2);", False),
    ("wire/pool_test.cpp", "ASSERT_LE(std::chrono::steady_clock::now() - began, 500ms);", False),
    ("agents/boot_test.cpp", "EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(300));",
     True),
    ("wire/pool_test.cpp", "EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);", True),
    ("remote/guard_test.cpp", "// not a target: a file read whole costs its size again\n"
                              "EXPECT_LT(grew, 3 * floor + 65536);", True),
    ("git/remote_test.cpp", "EXPECT_GE(took, 3000ms);", True),
    ("git/remote_test.cpp", "// EXPECT_LT(took, 2s);", True),
    ("wire/relay_test.cpp", "EXPECT_LE(lines(), static_cast<std::size_t>(turns.load()));", True),
]

# (files under the tree's root with their code, the words of the refusal or none when the check
# accepts them): a yes-or-no git query (one of src/git/ that returns Result<bool>) is read for its
# answer only once its error is handled, never as a bool nor through value_or; no function of
# src/git/ returns a bool or an optional from a git run unless its failed run reads as the harmless
# answer on purpose.
QUERIES = {"src/git/git.h": "[[nodiscard]] Result<bool> local_branch_exists(const stdfs::path& repo,\n"
                            "                                               std::string_view branch);\n"
                            "Result<bool> branch_occupied(const stdfs::path& repo, std::string_view branch);"}
AS_BOOL = "reads the yes-or-no git query"
FROM_RUN = "from a git run, so a failed run reads as an answer"
ANSWER_CASES = [
    ({"src/core/makings/m.cpp": "if (entry.branch && git::local_branch_exists(entry.repo, *entry.branch) &&\n"
                                "    !git::branch_occupied(entry.repo, *entry.branch).value_or(true)) {"}, AS_BOOL),
    ({"src/flow/nodes/f.cpp": "    if (!git::local_branch_exists(r.repo, r.branch)) return true;"}, AS_BOOL),
    ({"src/tasks/t.cpp": "const bool free = !git::branch_occupied(repo, b).value_or(false);"}, AS_BOOL),
    ({"src/tasks/t.cpp": "return git::local_branch_exists(repo, b) ? keep() : drop();"}, AS_BOOL),
    ({"src/core/makings/m.cpp": "if (auto left = git::local_branch_exists(entry.repo, *entry.branch); !left)\n"
                                "  return fail(std::move(left.error()));\nif (*left) go();"}, None),
    ({"src/flow/nodes/f.cpp": "const auto left = git::local_branch_exists(r.repo, r.branch);\n"
                              "if (!left) return false;  // if (git::local_branch_exists(r.repo, b))"}, None),
    ({"tests/core/m_test.cpp": "EXPECT_FALSE(git::local_branch_exists(repo_, \"busy\"));"}, AS_BOOL),
    ({"tests/core/m_test.cpp": "EXPECT_FALSE(git::local_branch_exists(repo_, \"busy\").value());"}, None),
    ({"tests/git/w_test.cpp": "EXPECT_TRUE(branch_occupied(repo, \"held\"));"}, AS_BOOL),
    ({"tests/e2e/h_test.cpp": "bool local_branch_exists(const std::string& b) { return git::local_branch_exists(\n"
                              "    repo(), b).value(); }\nASSERT_TRUE(local_branch_exists(branch));"}, None),
    ({"src/git/g.cpp": "bool show_ref(const stdfs::path& repo, const std::string& ref) {\n"
                       "  return git(repo, {\"show-ref\", \"--verify\", \"--quiet\", ref}).has_value();\n}"}, FROM_RUN),
    ({"src/git/g.cpp": "std::optional<std::string> head_name(const stdfs::path& dir) {\n"
                       "  auto out = impl::git_in_turn(dir, {\"symbolic-ref\", \"HEAD\"});\n"
                       "  if (!out) return std::nullopt;\n  return *out;\n}"}, FROM_RUN),
    ({"src/git/g.cpp": "bool free_branch(const stdfs::path& d, std::string_view b) {\n"
                       "  auto there = local_branch_exists(d, b);\n  return there && !*there;\n}"}, FROM_RUN),
    ({"src/git/g.cpp": "bool is_git(const stdfs::path& dir) {\n"
                       "  auto out = git(dir, {\"rev-parse\", \"--is-inside-work-tree\"});\n"
                       "  return out && *out == \"true\";  // a failed run: no work tree\n}"}, None),
    ({"src/git/g.cpp": "bool same_path(const stdfs::path& a, const stdfs::path& b) { return a == b; }\n"
                       "bool is_dirty_flag(const stdfs::path& dir);\n"
                       "Result<bool> ask(const stdfs::path& d) { return impl::exit_answer(d, {\"show-ref\"}); }"}, None),
]

# (files under the tree's root with their code, the words of the refusal or none when the check
# accepts them): what a git or gh run printed is read only once its failure is handled in a test of
# its own (or with a note of what a failed run reads as there), and the answers kept for views are
# read only by the views.
LISTING_GIT = {"src/git/git.h": "Result<std::string> git(const stdfs::path& dir, const Args& args);\n"
                               "Result<bool> is_dirty_flag(const stdfs::path& dir);\n"
                               "BranchDirty branch_and_dirty(const stdfs::path& dir);"}
IN_ITS_TEST = "in the test of its failure"
THROUGH_DEFAULT = "through `value_or`"
KEPT_FOR_VIEWS = "an answer kept for views"
RUN_AS_ANSWER = "tests whether a git run succeeded as its answer"
OUT_OF_TURN = "out of turn"
NOT_BOOKED = "changes a repository with git that is not booked"
TURN_ACROSS = "holds a task's turn across git outside the task's removals"
PRUNED_BESIDE = "runs git's worktree prune outside prune_entries"
OPENED_BESIDE = "opens a connection to the runtime outside KeptConn::take"
LISTING_CASES = [
    ({"src/tasks/lifecycle/task_reopen.cpp": "const TaskTurn::Across across(turn, kHooklessGit);"}, TURN_ACROSS),
    ({"src/tasks/lifecycle/task_delete.cpp": "const TaskTurn::Across across(turn, kHooklessGit);"}, None),
    ({"src/tasks/lifecycle/task_reopen.cpp": "const TaskTurn::Lent lent(turn);"}, None),
    ({"src/flow/nodes/n.cpp": "auto status = git::git(folder, {\"status\", \"--porcelain\"});\n"
                              "if (status && !text::trim(*status).empty()) commit();"}, IN_ITS_TEST),
    ({"src/flow/nodes/n.cpp": "auto head = git::git(f, {\"rev-parse\", \"HEAD\"});\n"
                              "if (!head || head->empty()) return std::nullopt;"}, IN_ITS_TEST),
    ({"src/flow/nodes/n.cpp": "auto b = git::git(f, args);\nreturn b ? *b : std::string(\"detached\");"},
     IN_ITS_TEST),
    ({"src/flow/nodes/n.cpp": "auto b = git::git(f, args);\nconst std::string shown = b.value_or(\"HEAD\");"},
     IN_ITS_TEST),
    ({"src/flow/nodes/n.cpp": "const std::string shown = git::git(f, args).value_or(\"HEAD\");"}, THROUGH_DEFAULT),
    ({"src/git/g.cpp": "Result<std::string> start(const stdfs::path& r) {\n"
                       "  if (auto out = git(r, {\"symbolic-ref\", \"HEAD\"}); out && !out->empty()) return *out;\n"
                       "  return git(r, {\"x\"});\n}"}, IN_ITS_TEST),
    ({"src/github/s.cpp": "auto more = json(folder, {\"api\", p});\nif (!more || !more->is_array()) break;"},
     IN_ITS_TEST),
    ({"src/flow/reruns/r.cpp": "if (git::branch_and_dirty(run.workdir).dirty) return refuse();"}, KEPT_FOR_VIEWS),
    ({"src/tasks/worktrees/w.cpp": "auto hash = git::commit_all(folder, message);"}, NOT_BOOKED),
    ({"src/flow/reruns/r.cpp": "auto reset = git::git(dir, {\"reset\", \"--hard\", sha});"}, NOT_BOOKED),
    ({"src/flow/reruns/r.cpp": "const procs::Booked booked;\n"
                               "auto reset = git::git(dir, {\"reset\", \"--hard\", sha});"}, None),
    ({"src/flow/nodes/n.cpp": "auto status = git::git(folder, args);\n"
                              "if (!status) return fail(std::move(status.error()));\n"
                              "if (!status->empty()) commit();"}, None),
    ({"src/flow/nodes/n.cpp": "auto listed = git::git(folder, args);\nif (!listed) note(listed.error());\n"
                              "if (listed && listed->empty()) go();"}, None),
    ({"src/flow/nodes/n.cpp": "// Shown only: a failed run shows no branch.\n"
                              "auto b = git::git(f, args);\nreturn b ? *b : std::string();"}, None),
    ({"src/flow/nodes/n.cpp": "auto id = git::git(d, args);\n"
                              "if (!id || id->empty()) return fail(Error::git(\"bad revision\"));"}, None),
    ({"src/git/g.cpp": "Result<bool> there(const stdfs::path& r) {\n"
                       "  if (auto l = is_dirty_flag(r); !l || *l) return l;\n  return false;\n}"}, None),
    ({"src/wire/snapshot.cpp": "git::BranchDirty bd = git::branch_and_dirty(p);"}, None),
    ({"src/github/s.cpp": "if (!git::git(folder, {\"check-ignore\", \"-q\", f})) continue;"}, RUN_AS_ANSWER),
    ({"src/git/g.cpp": "bool f(const stdfs::path& d) {\n  if (git(d, {\"ls-files\", \"--error-unmatch\", p}))\n"
                       "    return restore();\n  return remove();\n}"}, RUN_AS_ANSWER),
    ({"src/git/g.cpp": "Result<void> rm(const stdfs::path& r) {\n"
                       "  return git(r, {\"worktree\", \"remove\", \"--force\", p});\n}"}, OUT_OF_TURN),
    ({"src/git/g.cpp": "Result<void> rm(const stdfs::path& r) {\n"
                       "  return impl::git_in_turn(r, {\"worktree\", \"remove\", p});\n}"}, None),
    ({"src/git/g.cpp": "Result<void> mv(const stdfs::path& r) {\n"
                       "  if (!impl::git_in_turn(r, {\"worktree\", \"move\", a, b})) {\n"
                       "    return fail(Error::occupied_branch(n));\n  }\n  return {};\n}"}, None),
    ({"src/git/g.cpp": "Result<void> p(const stdfs::path& r) {\n"
                       "  return impl::git_in_turn(r, {\"worktree\", \"prune\"});\n}"}, PRUNED_BESIDE),
    ({"src/git/git_worktree.cpp": "Result<void> prune_entries(const stdfs::path& r) {\n"
                                  "  return impl::git_in_turn(r, {\"worktree\", \"prune\"});\n}"}, None),
    ({"src/git/git_worktree.cpp": "Result<void> prune_entries(const stdfs::path& r) {\n  return {};\n}\n"
                                  "Result<void> q(const stdfs::path& r) {\n"
                                  "  return impl::git_in_turn(r, {\"worktree\", \"prune\"});\n}"}, PRUNED_BESIDE),
    ({"src/mcp/tools.cpp": "cli::Out go(ToolCall c) {\n  auto conn = cli::Conn::open();\n  return run(*conn, c);\n}"},
     OPENED_BESIDE),
    ({"src/mcp/server.cpp": "class KeptConn {\n public:\n  Result<cli::Conn> take() {\n"
                            "    return cli::Conn::open();\n  }\n};"}, None),
]

# (the files planted, the words of the refusal or none when the check accepts them): a file that
# brings in the vectorised parser's header, directly or through headers of src/, is compiled with the
# parser's settings, which CMakeLists.txt gives to the files it names.
NO_PARSER_SETTINGS = "does not compile this file with the parser's settings"
PARSER_DOM = {"src/base/json/json_dom.h": "#include <simdjson.h>",
              "src/wire/w_dom.h": '#include "base/json/json_dom.h"'}
PARSER_CASES = [
    ({"src/wire/w.cpp": "#include <simdjson.h>"}, NO_PARSER_SETTINGS),
    ({**PARSER_DOM, "src/wire/w.cpp": '#include "base/json/json_dom.h"'}, NO_PARSER_SETTINGS),
    ({**PARSER_DOM, "src/core/flows/f.cpp": '#include "wire/w_dom.h"'}, NO_PARSER_SETTINGS),
    # A file the list names, a header alone, and a header that names the parser in a comment only.
    ({**PARSER_DOM, "src/wire/protocol.cpp": '#include "wire/w_dom.h"'}, None),
    (PARSER_DOM, None),
    ({"src/wire/w.h": "// read with <simdjson.h> elsewhere", "src/wire/w.cpp": '#include "wire/w.h"'}, None),
]

# (what is done to CMakeLists.txt, the words of its refusal or none when the check accepts it): every
# test program is made by talvo_test_program_from, which links the end that stops its threads.
OUTSIDE_MAKER = "outside talvo_test_program_from"
NO_END = "does not link talvo_test_end"
HAND_MADE = "\nadd_executable(talvo_x_tests tests/x/x_test.cpp)\n"
CMAKE_CASES = [
    ("unchanged", lambda text: text, None),
    ("a test program made by hand",
     lambda text: text + HAND_MADE + "target_link_libraries(talvo_x_tests PRIVATE GTest::gtest GTest::gtest_main)\n",
     OUTSIDE_MAKER),
    ("a test program made by hand with its own main",
     lambda text: text + HAND_MADE + "target_link_libraries(talvo_x_tests PRIVATE talvo_base GTest::gmock)\n",
     OUTSIDE_MAKER),
    ("a comment naming GoogleTest", lambda text: text + "# GTest::gtest_main comes from the package\n", None),
    ("the maker without the end", lambda text: text.replace("${ARGN} talvo_test_end GTest::", "${ARGN} GTest::"),
     NO_END),
]

MAP = pathlib.Path("docs") / "ARCHITECTURE.md"


def row(layer):
    return f"| `{layer}` | what it holds |"


def drop(layer):
    return lambda rows: [r for r in rows if r != row(layer)]


def add_after(layer, new):
    return lambda rows: [x for r in rows for x in ([r, row(new)] if r == row(layer) else [r])]


def swap(a, b):
    return lambda rows: [row(b) if r == row(a) else row(a) if r == row(b) else r for r in rows]


# (what is done to the layer map's rows, the texts the failure must name, a tuple for one of
# several; none: it must pass)
MAP_CASES = [
    ("unchanged", lambda rows: rows, None),
    ("a row deleted", drop("tasks/hubs"), ["missing rows for tasks/hubs"]),
    ("the parent folder of a family", add_after("agents/supervisor", "tasks"),
     ["TALVO_LAYERS does not have: tasks"]),
    ("a row twice", add_after("council", "flow"), ["more than one row: flow"]),
    # Either of two neighbours swapped is the one out of place.
    ("two rows swapped", swap("council", "flow"),
     ["out of order", ("council (belongs after tasks/hubs)", "flow (belongs after council)")]),
    ("a row moved to the end", lambda rows: drop("base/common")(rows) + [row("base/common")],
     ["out of order", "base/common (belongs first)"]),
    ("no table", lambda rows: [], ["no layer map"]),
]


def run_check(script, tree):
    run = subprocess.run([sys.executable, str(script), str(tree)], capture_output=True, text=True)
    return run.returncode == 0, run.stderr


def copy_tree(root, tree):
    """The layer list and the layer map of `root` in the empty folder `tree`."""
    shutil.copy(root / "CMakeLists.txt", tree / "CMakeLists.txt")
    (tree / MAP).parent.mkdir(parents=True)
    shutil.copy(root / MAP, tree / MAP)


def verdict(root, script, planted, header):
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        copy_tree(root, tree)
        path = tree / "src" / planted
        path.parent.mkdir(parents=True)
        path.write_text(f'#include "{header}"\n')
        return run_check(script, tree)


def call_verdict(root, script, planted, code):
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        copy_tree(root, tree)
        path = tree / "src" / planted
        path.parent.mkdir(parents=True)
        path.write_text(code + "\n")
        return run_check(script, tree)


def test_verdict(root, script, planted, code):
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        copy_tree(root, tree)
        path = tree / "tests" / planted
        path.parent.mkdir(parents=True)
        path.write_text(code + "\n")
        return run_check(script, tree)


def files_verdict(root, script, files):
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        copy_tree(root, tree)
        for planted, code in files.items():
            path = tree / planted
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(code + "\n")
        return run_check(script, tree)


def cmake_verdict(root, script, alter):
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        copy_tree(root, tree)
        path = tree / "CMakeLists.txt"
        path.write_text(alter(path.read_text()))
        return run_check(script, tree)


def map_verdict(root, script, alter):
    """The verdict on a layer map whose rows, one per layer of the real list, `alter` changed."""
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        copy_tree(root, tree)
        text = (tree / "CMakeLists.txt").read_text()
        layers = re.search(r"set\(\s*TALVO_LAYERS\s+(.*?)\)", text, re.S).group(1).split()
        rows = alter([row(layer) for layer in layers])
        (tree / MAP).write_text("# Architecture\n\n## Layers\n\n| layer | what it holds |\n|---|---|\n"
                                + "".join(r + "\n" for r in rows) + "\n## Threads\n\n| `wire` | x |\n")
        return run_check(script, tree)


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    script = root / "scripts" / "check-layers"
    wrong = 0
    for planted, header, allowed in CASES:
        passed, stderr = verdict(root, script, planted, header)
        if passed != allowed:
            wrong += 1
            want = "accepted" if allowed else "rejected"
            print(f"src/{planted} -> {header}: should be {want}\n{stderr}", file=sys.stderr)
    for planted, code, refusal in CALL_CASES:
        passed, stderr = call_verdict(root, script, planted, code)
        if passed != (refusal is None) or (refusal is not None and refusal not in stderr):
            wrong += 1
            want = "accepted" if refusal is None else f"rejected naming {refusal!r}"
            print(f"src/{planted}: {code}: should be {want}\n{stderr}", file=sys.stderr)
    for planted, code, allowed in TEST_CASES:
        passed, stderr = test_verdict(root, script, planted, code)
        if passed != allowed or (not allowed and "bounds a time the test measured" not in stderr):
            wrong += 1
            want = "accepted" if allowed else "rejected as a bound on a time the test measured"
            print(f"tests/{planted}: {code}: should be {want}\n{stderr}", file=sys.stderr)
    for planted, code, refusal in TEST_CALL_CASES:
        passed, stderr = test_verdict(root, script, planted, code)
        if passed != (refusal is None) or (refusal is not None and refusal not in stderr):
            wrong += 1
            want = "accepted" if refusal is None else f"rejected naming {refusal!r}"
            print(f"tests/{planted}: {code}: should be {want}\n{stderr}", file=sys.stderr)
    for stub, cases in ((QUERIES, ANSWER_CASES), (LISTING_GIT, LISTING_CASES), ({}, PARSER_CASES)):
        for files, refusal in cases:
            passed, stderr = files_verdict(root, script, {**stub, **files})
            if passed != (refusal is None) or (refusal is not None and refusal not in stderr):
                wrong += 1
                want = "accepted" if refusal is None else f"rejected naming {refusal!r}"
                print(f"{files}: should be {want}\n{stderr}", file=sys.stderr)
    for name, alter, refusal in CMAKE_CASES:
        passed, stderr = cmake_verdict(root, script, alter)
        if passed != (refusal is None) or (refusal is not None and refusal not in stderr):
            wrong += 1
            want = "accepted" if refusal is None else f"rejected naming {refusal!r}"
            print(f"CMakeLists.txt with {name}: should be {want}\n{stderr}", file=sys.stderr)
    for name, alter, named in MAP_CASES:
        passed, stderr = map_verdict(root, script, alter)
        texts = [text if isinstance(text, tuple) else (text,) for text in named or []]
        if passed != (named is None) or not all(any(t in stderr for t in text) for text in texts):
            wrong += 1
            want = "accepted" if named is None else "rejected naming " + ", ".join(map(" or ".join, texts))
            print(f"layer map with {name}: should be {want}\n{stderr}", file=sys.stderr)
    clean = subprocess.run([sys.executable, str(script), str(root)], capture_output=True, text=True)
    if clean.returncode != 0:
        wrong += 1
        print(f"the tree itself breaks the layer order:\n{clean.stderr}", file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())

/*
 * Proposes a setup script by looking at which files a project folder holds. suggest first tries to
 * adopt a script from another tool's JSON file, rewriting its root variable; the first usable one
 * ends the search. Otherwise Lines collects commands in the order they must run: submodules, then
 * one installer for each ecosystem, then copies of ignored environment files. Files that are
 * missing, unreadable or malformed are passed over, and nothing proposed is executed here.
 */
#include "github/setup.h"

#include <optional>
#include <string_view>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"

namespace talvo::setup {
namespace {

namespace stdfs = std::filesystem;

// One place where a script may already be kept: the file, the member path inside it, and the
// variable that script uses for the main checkout.
struct Adoption {
  std::string_view file;
  std::vector<std::string_view> path;
  std::string_view variable;
};

// A marker file and the command it calls for. Both views point at string literals in a static
// table, so they outlive the rows.
struct Install {
  std::string_view file;
  std::string_view line;
};

// The text of a regular file of at most fs::kOutsideCap bytes (links followed); anything else
// counts as absent. A device, a pipe or a folder in its place is never read and never waited on.
std::optional<std::string> setup_read_file(const stdfs::path& path) {
  auto body = fs::read_outside(path, fs::kOutsideCap);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// An unreadable file and invalid JSON look the same to the callers, which then try the next
// source.
std::optional<Json> setup_read_json(const stdfs::path& file) {
  auto body = setup_read_file(file);
  if (!body) return std::nullopt;
  auto doc = json::parse(*body);
  if (!doc) return std::nullopt;
  return std::move(doc->root());
}

// The adoptable script at the row's member path: text, or texts joined by line feeds; trimmed.
std::optional<std::string> adoptable(const Json& doc, const Adoption& row) {
  const Json* cur = &doc;
  for (const auto step : row.path) {
    if (!cur->is_object()) return std::nullopt;
    const auto it = cur->find(step);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  std::string script;
  if (cur->is_string()) {
    script = cur->get<std::string>();
  } else if (cur->is_array()) {
    for (std::size_t i = 0; i < cur->size(); ++i) {
      // One element that is not text rejects the whole script, as leaving it out would adopt only
      // part of the steps. ["a", "b"] gives "a" and "b" on two lines.
      if (!(*cur)[i].is_string()) return std::nullopt;
      if (i > 0) script += '\n';
      script += (*cur)[i].get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  std::string trimmed(text::trim(script));
  // A blank script counts as none, so the search goes on to the next row.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: an empty text matches everywhere and the loop would
  // not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool setup_exists(const stdfs::path& p) {
  std::error_code ec;
  // Links are not followed, so a link counts as present even when its target is gone, and so does
  // a folder of that name. An error counts as absent.
  return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

// Builds the script and its reasons together, one reason for each line added, so the two stay in
// step.
class Lines {
 public:
  void add(std::string line, std::string reason) {
    out_.script += line;
    out_.script += '\n';
    out_.reasons.push_back(std::move(reason));
  }
  // Moves the result out, so call it once, at the end. The trim removes the line feed after the
  // last line.
  Suggestion finish() {
    out_.script = std::string(text::trim_end(out_.script));
    return std::move(out_);
  }

 private:
  Suggestion out_;
};

// "setup", else "bootstrap", among package.json's scripts.
std::optional<std::string> package_script(const stdfs::path& folder) {
  auto doc = setup_read_json(folder / "package.json");
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto scripts = doc->find("scripts");
  if (scripts == doc->end() || !scripts->is_object()) return std::nullopt;
  // The order is the preference: with both present, "setup" wins. Only the name is returned, as
  // the script is started through the package manager.
  for (const char* name : {"setup", "bootstrap"}) {
    if (scripts->contains(name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

Json Suggestion::to_json() const { return Json{{"script", script}, {"reasons", reasons}}; }

Suggestion suggest(const stdfs::path& folder) {
  // Tried from top to bottom. The second file has two rows because it may hold a script under
  // either member; the more specific one is asked first.
  static const std::vector<Adoption> kAdoptions = {
      {"conductor.json", {"scripts", "setup"}, "$CONDUCTOR_ROOT_PATH"},
      {".cursor/worktrees.json", {"setup-worktree-unix"}, "$ROOT_WORKTREE_PATH"},
      {".cursor/worktrees.json", {"setup-worktree"}, "$ROOT_WORKTREE_PATH"},
  };
  for (const auto& row : kAdoptions) {
    auto doc = setup_read_json(folder / row.file);
    if (!doc) continue;
    auto script = adoptable(*doc, row);
    if (!script) continue;
    return Suggestion{replace_all(std::move(*script), row.variable, "$VESK_PROJECT_ROOT"),
                      {std::string(row.file) + " already has one"}};
  }

  // Each inner list is one ecosystem, with its rows in order of preference. A lock file comes
  // before the plain manifest, so package.json leads to "npm install" only when no lock file above
  // it is found. The JavaScript group must stay first, since the loop below knows it by index 0.
  static const std::vector<std::vector<Install>> kGroups = {
      {{"pnpm-lock.yaml", "pnpm install"},
       {"bun.lock", "bun install"},
       {"bun.lockb", "bun install"},
       {"yarn.lock", "yarn install"},
       {"package-lock.json", "npm ci"},
       {"package.json", "npm install"}},
      {{"uv.lock", "uv sync"},
       {"poetry.lock", "poetry install"},
       {"Pipfile.lock", "pipenv install"},
       {"requirements.txt", "python3 -m venv .venv && .venv/bin/pip install -r requirements.txt"}},
      {{"Gemfile.lock", "bundle install"}},
      {{"go.mod", "go mod download"}},
      {{"mise.toml", "mise install"}, {".mise.toml", "mise install"}},
  };
  Lines lines;
  // Submodules come first, so that their files are there when the installers run.
  if (setup_exists(folder / ".gitmodules"))
    lines.add("git submodule update --init --recursive", ".gitmodules found");
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    for (const auto& row : kGroups[g]) {
      if (!setup_exists(folder / row.file)) continue;
      lines.add(std::string(row.line), std::string(row.file) + " found");
      if (g == 0) {
        if (auto script = package_script(folder)) {
          // The tool is the first word of the install command, so the script runs with the same
          // package manager: "pnpm install" and a script "setup" give "pnpm run setup".
          const std::string_view tool = row.line.substr(0, row.line.find(' '));
          lines.add(std::string(tool) + " run " + *script, "package.json has a " + *script + " script");
        }
      }
      // One installer for each ecosystem: a folder with both yarn.lock and package.json gets "yarn
      // install" alone.
      break;
    }
  }
  for (const char* env_file : {".env", ".env.local", ".env.development.local"}) {
    std::error_code ec;
    // Unlike setup_exists this follows links and wants a regular file, because a plain `cp` has to
    // be able to copy it.
    if (!stdfs::is_regular_file(folder / env_file, ec)) continue;
    // Only a suggestion: a failed run suggests nothing.
    const auto ignored = git::is_ignored(folder, env_file);
    if (!ignored) continue;
    // A file git does not ignore is not proposed for copying; if it is tracked, a new worktree has
    // it from the checkout.
    if (!*ignored) continue;
    // The quotes keep a project path with spaces in one piece. For .env the line reads: cp
    // "$VESK_PROJECT_ROOT/.env" .env
    lines.add("cp \"$VESK_PROJECT_ROOT/" + std::string(env_file) + "\" " + env_file,
              std::string(env_file) + " is ignored by git, so new worktrees don't get it");
  }
  return lines.finish();
}

}  // namespace talvo::setup

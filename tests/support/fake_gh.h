// The fake GitHub program (tests/peers/fake-gh.mjs) and its state file, for tests of the GitHub
// integration: items to answer with, a mode for the failure to show, and the runs it recorded.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/system/fs.h"
#include "github/gh.h"
#include "support/base/temp_dir.h"

namespace talvo::testing {

// Puts the gh runner's deadline far past any wait of a test while it lives, the limits before it
// again afterwards: a fake that answers (a program whose start may take long on a loaded machine)
// or one held at a gate the test opens never meets it. A test of the deadline sets its own.
class UnhurriedGh {
 public:
  UnhurriedGh() : before_(github::limits()) {
    github::Limits lifted = before_;
    lifted.deadline = std::chrono::minutes(10);
    github::set_limits(lifted);
  }
  ~UnhurriedGh() { github::set_limits(before_); }
  UnhurriedGh(const UnhurriedGh&) = delete;
  UnhurriedGh& operator=(const UnhurriedGh&) = delete;

 private:
  github::Limits before_;
};

class FakeGh {
 public:
  // A state for repository `repo` (null: no repository) without items.
  explicit FakeGh(const std::string& repo = "acme/app") {
    state_ = Json{{"repo", repo.empty() ? Json(nullptr) : Json(repo)},
                  {"mode", ""},
                  {"items", Json::array()},
                  {"clock", 0}};
    save();
  }

  static std::filesystem::path program() {
    return std::filesystem::path(TALVO_SOURCE_DIR) / "tests" / "peers" / "fake-gh.mjs";
  }

  // The environment entries that point a runtime at this fake.
  std::vector<std::string> env() const {
    return {"VESK_GH_BIN=" + program().string(), "FAKE_GH_STATE=" + state_path().string(),
            "FAKE_GH_LOG=" + log_path().string()};
  }
  // Points this process at the fake; from then on while the fake lives, the gh runner's deadline
  // is lifted (UnhurriedGh).
  void use() {
    // Held without its type, so that a program which only hands the fake to a runtime it starts
    // needs none of the gh runner.
    if (!unhurried_) unhurried_ = std::make_shared<const UnhurriedGh>();
    ::setenv("VESK_GH_BIN", program().c_str(), 1);
    ::setenv("FAKE_GH_STATE", state_path().c_str(), 1);
    ::setenv("FAKE_GH_LOG", log_path().c_str(), 1);
  }

  Json& state() { return state_; }
  // Writes the state for the next run; reads back what the fake itself changed first when asked.
  void save() const { write_file(state_path(), state_.dump()); }
  void reload() { state_ = Json::parse(fs::read_file(state_path()).value()); }

  void set_mode(const std::string& mode) {
    state_["mode"] = mode;
    save();
  }

  // Adds an item: {"number", "kind", "title", "state", "updated_at", ...}.
  void add(Json item) {
    if (!item.contains("state")) item["state"] = "open";
    if (!item.contains("title")) item["title"] = "Item " + item["number"].dump();
    state_["items"].push_back(std::move(item));
  }
  Json* item(int number) {
    for (auto& i : state_["items"]) {
      if (i["number"] == number) return &i;
    }
    return nullptr;
  }

  // The recorded runs' arguments, oldest first.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    const std::string text = fs::read_file(log_path()).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(Json::parse(text.substr(start, end - start))["args"].get<std::vector<std::string>>());
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  void clear_runs() const { std::filesystem::remove(log_path()); }

  std::filesystem::path state_path() const { return dir_.path() / "gh-state.json"; }
  std::filesystem::path log_path() const { return dir_.path() / "gh-runs.jsonl"; }

 private:
  TempDir dir_;
  Json state_;
  std::shared_ptr<const void> unhurried_;
};

// An ISO 8601 time `seconds` after 2029-01-01T00:00:00Z, for items' updated_at.
inline std::string gh_time(int seconds) {
  const int days = seconds / 86400;
  const int rest = seconds % 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "2029-01-%02dT%02d:%02d:%02dZ", 1 + days, rest / 3600, rest % 3600 / 60,
                rest % 60);
  return buf;
}

}  // namespace talvo::testing

// Latest published versions against a fake set of outside services: a folder of files reached
// through file:// addresses, so no test touches the network.
#include "agents/backends/backend_latest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agents/backends/backend.h"
#include "agents/backends/local_sources.h"
#include "support/base/temp_dir.h"

namespace talvo::backend {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_program;

// Each test gets its own folder, so nothing served by one test answers another. A path that was
// not served is simply a missing file, which the readers must report as no version.
class LatestTest : public ::testing::Test {
 protected:
  // Publishes `body` at `path` of the fake services.
  void serve(const std::string& path, const std::string& body) { write_file(dir_ / "web" / path, body); }
  // Removing a path that does not exist is not an error here, so the call needs no check first.
  void unserve(const std::string& path) { std::filesystem::remove(dir_ / "web" / path); }

  // Must stay above web_, whose initializer reads it. Members are destroyed in reverse order, so
  // the folder also outlives the sources that point into it.
  TempDir dir_;
  testing::LocalSources web_{dir_ / "web"};
};

TEST_F(LatestTest, FetchedBodiesAndDocuments) {
  serve("plain", "  text  ");
  serve("blank", " \n\t ");
  serve("broken.json", "{\"version\":");
  // "/.." steps out of the npm base to the root of the served folder, where these bodies lie.
  EXPECT_EQ(curl_get(sources().npm + "/../plain"), "  text  ");  // untrimmed
  // A body of nothing but white space counts as no body, the same result as for a missing file.
  EXPECT_EQ(curl_get(sources().npm + "/../blank"), std::nullopt);
  EXPECT_EQ(curl_get(sources().npm + "/../missing"), std::nullopt);
  // Cut-off JSON and plain text both end as an empty result, so a caller needs no separate path
  // for parse errors.
  EXPECT_EQ(curl_json(sources().npm + "/../broken.json"), std::nullopt);
  EXPECT_EQ(curl_json(sources().npm + "/../plain"), std::nullopt);
}

TEST_F(LatestTest, RegistryReaders) {
  serve("npm/@openai/codex/latest", R"({"version":"0.47.0"})");
  serve("npm/cline/latest", R"({"version":47})");
  serve("pypi-host/pypi/kimi-cli/json", R"({"info":{"version":"1.4.0"}})");
  // The tag keeps its "v" at this level; the readers return what was published, and the number is
  // only extracted further up, in latest_version.
  serve("gh/repos/aaif-goose/goose/releases/latest", R"({"tag_name":"v1.9.0"})");
  // The id that is a number must be passed over without ending the search, and cursor's numeric
  // version must not be turned into text.
  serve("acp/registry/v1/latest/registry.json",
        R"({"agents":[{"id":7},{"id":"cursor","version":3},{"id":"goose","version":"1.8.0"},)"
        R"({"id":"goose","version":"0.1.0"}]})");
  EXPECT_EQ(npm_latest("@openai/codex"), "0.47.0");  // a scoped name keeps its "/"
  EXPECT_EQ(npm_latest("cline"), std::nullopt);      // not a string
  EXPECT_EQ(npm_latest("absent"), std::nullopt);
  EXPECT_EQ(pypi_latest(), "1.4.0");
  EXPECT_EQ(github_latest("aaif-goose/goose"), "v1.9.0");
  EXPECT_EQ(acp_registry_latest("goose"), "1.8.0");  // the first entry with the id decides
  EXPECT_EQ(acp_registry_latest("cursor"), std::nullopt);
  // Here "agents" is an object instead of a list, which has to give no version even though it has
  // a "goose" key.
  serve("acp/registry/v1/latest/registry.json", R"({"agents":{"goose":{}}})");
  EXPECT_EQ(acp_registry_latest("goose"), std::nullopt);
}

TEST_F(LatestTest, InstallScriptScans) {
  struct Case {
    const char* script;
    bool cursor;
    std::optional<std::string> found;
  };
  // In the first script 2023.10.01 is passed over and 2025.09.17 is taken without its "-12ab3cd"
  // suffix. In the third, 0.0.0 is skipped although its line says VERSION, and the scan goes on to
  // 1.2.3. The last one loses the "v" and stops at the "/", but keeps "-beta.2".
  const Case cases[] = {
      {"DL=https://dl/lab/2023.10.01-abc/x\nV=2025.09.17-12ab3cd\n", true, "2025.09.17"},
      {"echo 20 202 2023.1.1", true, std::nullopt},  // too short, or not above 2023
      {"#!/bin/sh\nVERSION=0.0.0\n# install 1.2.3 here\n", false, "1.2.3"},
      {"echo 9.9.9\nversion: none\n", false, std::nullopt},  // a line that names nothing relevant
      {"  Install from https://host/v2.4.1-beta.2/pkg  ", false, "2.4.1-beta.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cursor ? scan_cursor_script(c.script) : scan_agy_script(c.script), c.found) << c.script;
  }
}

TEST_F(LatestTest, SourcesAreTriedInOrder) {
  // `files` lists everything that is served for the case, as path and body; `raw` is the version
  // before any reduction, so a GitHub tag still has its "v".
  struct Case {
    const char* id;
    const char* installed;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> raw;
  };
  const std::string pypi = "pypi-host/pypi/kimi-cli/json";
  const std::string kimi_npm = "npm/@moonshot-ai/kimi-code/latest";
  const std::string manifest = "store/grok-build-public-artifacts/cli/version.json";
  // For kimi the installed version line picks the first source: "kimi, version" takes 1.1.0 from
  // PyPI although npm offers 2.0.0, while "kimi-code" takes npm and falls back to PyPI when npm
  // has nothing. For grok "stable_version" wins over "version", and a manifest whose value is not
  // a string falls through to npm. An id without any source gives nothing.
  const Case cases[] = {
      {"kimi",
       "kimi, version 1.0.0",
       {{pypi, R"({"info":{"version":"1.1.0"}})"}, {kimi_npm, R"({"version":"2.0.0"})"}},
       "1.1.0"},
      {"kimi",
       "kimi-code 1.0.0",
       {{pypi, R"({"info":{"version":"1.1.0"}})"}, {kimi_npm, R"({"version":"2.0.0"})"}},
       "2.0.0"},
      {"kimi", "kimi-code 1.0.0", {{pypi, R"({"info":{"version":"1.1.0"}})"}}, "1.1.0"},
      {"grok", "", {{manifest, R"({"stable_version":"0.5.0","version":"0.6.0"})"}}, "0.5.0"},
      {"grok", "", {{manifest, R"({"version":"0.6.0"})"}}, "0.6.0"},
      {"grok",
       "",
       {{manifest, R"({"stable_version":5})"}, {"npm/@xai-official/grok/latest", R"({"version":"0.7.0"})"}},
       "0.7.0"},
      {"goose",
       "",
       {{"acp/registry/v1/latest/registry.json", R"({"agents":[{"id":"goose","version":"1.2.0"}]})"}},
       "1.2.0"},
      {"cursor", "", {{"cursor/install", "V=2025.11.02-a1b2c3d"}}, "2025.11.02"},
      {"agy", "", {{"agy/cli/install.sh", "VERSION=\"1.4.2\""}}, "1.4.2"},
      {"agy",
       "",
       {{"gh/repos/google-antigravity/antigravity-cli/releases/latest", R"({"tag_name":"v1.5.0"})"}},
       "v1.5.0"},
      {"hermes",
       "",
       {{"gh/repos/NousResearch/hermes-agent/releases/latest", R"({"tag_name":"v0.3.0"})"}},
       "v0.3.0"},
      {"claude", "", {{"npm/@anthropic-ai/claude-code/latest", R"({"version":"2.0.1"})"}}, "2.0.1"},
      {"custom-one", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Files left from the case before would change the result: the third kimi case would still
    // find 2.0.0 on npm and never fall back to PyPI.
    std::filesystem::remove_all(dir_ / "web");
    for (const auto& [path, body] : c.files) serve(path, body);
    EXPECT_EQ(fetch_latest_version(c.id, c.installed), c.raw) << c.id << " " << c.installed;
  }
}

TEST_F(LatestTest, CacheKeepsFoundVersionsLongerThanMisses) {
  serve("npm/@openai/codex/latest", R"({"version":"codex 0.50.0"})");
  EXPECT_EQ(latest_version("codex", "0.40.0"), "0.50.0");  // reduced by extract_version
  EXPECT_EQ(latest_version("claude", "2.0.0"), std::nullopt);
  // The outer optional says whether an entry exists, the inner one whether it holds a version.
  // std::in_place builds a filled outer with an empty inner, which differs from std::nullopt,
  // meaning no entry at all.
  EXPECT_EQ(cached_latest("claude"),
            std::optional<std::optional<std::string>>(std::in_place));  // a cached miss

  // Both services now publish something new, so each later answer shows whether it came from the
  // cache or from a fresh look-up.
  serve("npm/@openai/codex/latest", R"({"version":"0.51.0"})");
  serve("npm/@anthropic-ai/claude-code/latest", R"({"version":"2.1.0"})");
  // Ageing the entries replaces waiting, and the steps add up: codex stands at 59 s, then 61 s,
  // then 961 s. The claude miss passes its 60 s at the second step and is looked up again.
  detail::age_latest_cache(59s);
  EXPECT_EQ(latest_version("codex", "0.40.0"), "0.50.0");
  EXPECT_EQ(latest_version("claude", "2.0.0"), std::nullopt);
  detail::age_latest_cache(2s);
  EXPECT_EQ(latest_version("claude", "2.0.0"), "2.1.0");  // a miss expires after 60 s
  EXPECT_EQ(latest_version("codex", "0.40.0"), "0.50.0");
  detail::age_latest_cache(900s);
  EXPECT_EQ(latest_version("codex", "0.40.0"), "0.51.0");  // a version after 900 s

  // With the file gone and the cache emptied, the next look-up must miss instead of returning the
  // old 0.51.0.
  unserve("npm/@openai/codex/latest");
  invalidate_latest_cache();
  EXPECT_EQ(cached_latest("codex"), std::nullopt);
  EXPECT_EQ(latest_version("codex", "0.40.0"), std::nullopt);
  // The failed look-up just above left a cached miss; dropping that one entry makes the outer
  // optional empty again.
  forget_latest("codex");
  EXPECT_EQ(cached_latest("codex"), std::nullopt);
}

TEST_F(LatestTest, ProbeOffersOnlyANewerPublishedVersion) {
  ScopedEnv env;
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  // The test's folder goes in front so that its goose wins over an installed one, while the
  // system's programs stay reachable.
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  env.unset("VESK_BACKEND_BIN_GOOSE");
  paths::RuntimeConfig cfg;
  cfg.latest_lookups = true;
  paths::Paths paths;
  const auto goose = *get("goose");
  struct Case {
    const char* installed;
    const char* published;
    std::optional<std::string> offered;
  };
  const Case cases[] = {
      {"goose 1.2.0", "v1.3.0", "1.3.0"},
      {"goose 1.3.0", "v1.3.0", std::nullopt},
      {"goose 1.3.0", "v1.4.0-beta.1", std::nullopt},  // never a pre-release over a release
  };
  for (const auto& c : cases) {
    // Without this the third case would compare against the cached 1.3.0 and pass without ever
    // seeing the beta.
    invalidate_latest_cache();
    write_program(bin / "goose", std::string("echo '") + c.installed + "'");
    // The raw string ends inside an open quote, which the last piece closes:
    // {"tag_name":"v1.3.0"}.
    serve("gh/repos/aaif-goose/goose/releases/latest", std::string(R"({"tag_name":")") + c.published + "\"}");
    const auto p = goose->probe_with_update(cfg, paths);
    EXPECT_TRUE(p.ok) << c.installed;
    EXPECT_EQ(p.latest_version, c.offered) << c.installed << " / " << c.published;
  }
  // Look-ups switched off, or an override program: nothing is fetched.
  invalidate_latest_cache();
  cfg.latest_lookups = false;
  EXPECT_EQ(goose->probe_with_update(cfg, paths).latest_version, std::nullopt);
  cfg.latest_lookups = true;
  cfg.bin_overrides["goose"] = (bin / "goose").string();
  EXPECT_EQ(goose->probe_with_update(cfg, paths).latest_version, std::nullopt);
  // This shows that no look-up ran, since even a failed one would have left a cached miss.
  EXPECT_EQ(cached_latest("goose"), std::nullopt);
}

}  // namespace
}  // namespace talvo::backend

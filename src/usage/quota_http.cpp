/*
 * Fetches quota JSON by running curl, and reads the other things a probe needs: command output,
 * JSON files and the clock. curl_json builds its configuration with curl_json_config, which may
 * first run scutil to find the system proxy, then hands the text to run_curl; curl_local_json
 * writes a smaller one of its own and takes the same path from there. run_curl reports how the
 * process ended, and the two callers turn that into parsed JSON or an error text. The flags
 * written into the configuration and the exit codes tested afterwards depend on each other.
 */
#include "usage/quota_http.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "base/system/curl_config.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "platform/programs.h"

namespace talvo::quota {
namespace {

using namespace std::chrono_literals;

// `security` and `scutil` may hang on a locked keychain or a stuck configuration daemon.
constexpr auto kSystemToolLimit = 10s;
// Beyond curl's own limit, for a curl that does not end in time by itself.
constexpr auto kCurlMargin = 5s;
// Given both to curl as max-time and to run_curl as its limit, so curl is stopped from outside
// only after 10 + 5 = 15 seconds.
constexpr std::uint64_t kVendorLimitSecs = 10;

std::optional<std::string> run_system_tool(std::string_view name, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = programs::path(name);
  cmd.args = args;
  cmd.err = proc::Stdio::discard;
  auto out = proc::run(cmd, proc::Options{.timeout = kSystemToolLimit});
  if (!out || !out->success()) return std::nullopt;
  return std::string(text::trim(text::lossy_utf8(out->out)));
}

bool is_loopback_url(std::string_view url) {
  for (const std::string_view prefix :
       {"http://127.0.0.1", "http://localhost", "https://127.0.0.1", "https://localhost"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

// Whether curl will find a proxy in its environment by itself.
bool proxy_in_environment() {
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    if (auto v = env::var(name); v && !v->empty()) return true;
  }
  return false;
}

struct CurlRun {
  std::optional<int> code;  // none when it died by a signal or ran out of time
  std::string out;
  std::string err;
};

// Three outcomes: an error when curl did not start, a CurlRun without a code when it was stopped,
// and one with curl's exit code, whatever it is.
std::expected<CurlRun, std::string> run_curl(const std::string& config, std::chrono::seconds limit) {
  proc::Command cmd;
  cmd.program = programs::path("curl");
  cmd.args = {"--config", "-"};
  cmd.input = config;
  auto out = proc::run(cmd, proc::Options{.timeout = limit + kCurlMargin});
  if (!out) return std::unexpected(fmt::format("could not start curl: {}", out.error().fmt()));
  if (out->timed_out) return CurlRun{.code = std::nullopt, .out = {}, .err = "curl did not finish in time"};
  return CurlRun{.code = out->code, .out = std::move(out->out), .err = std::move(out->err)};
}

Fetched parse_reply(const std::string& out) {
  auto doc = json::parse(out);
  if (!doc) return std::unexpected(fmt::format("response was not JSON: {}", doc.error().fmt()));
  return std::move(doc->root());
}

std::string trimmed_err(const std::string& err) { return std::string(text::trim(text::lossy_utf8(err))); }

}  // namespace

std::expected<std::string, std::string> curl_json_config(std::string_view url,
                                                         std::span<const std::string> headers,
                                                         std::optional<std::string_view> body) {
  curl::Config config;
  const auto refused = [](const Result<void>& r) {
    return std::unexpected("Quota lookup failed: " + r.error().fmt());
  };
  if (auto r = config.quoted("url", url, "the address"); !r) return refused(r);
  config.number("max-time", kVendorLimitSecs);
  config.flag("silent");
  config.flag("show-error");
  // Makes curl exit with 22 on an HTTP status of 400 or more, which curl_json tests for; without
  // it an error page would end with 0 and go to the JSON parser.
  config.flag("fail");
  // scutil is a process of its own and may take up to its 10 seconds before curl starts, so it is
  // run only when its answer could matter.
  if (!is_loopback_url(url) && !proxy_in_environment()) {
    if (auto printed = run_system_tool("scutil", {"--proxy"})) {
      if (auto proxy = parse_scutil_proxy(*printed)) {
        if (auto r = config.quoted("proxy", *proxy, "the system proxy"); !r) return refused(r);
      }
    }
  }
  for (const auto& h : headers) {
    if (auto r = config.quoted("header", h, "a header"); !r) return refused(r);
  }
  // Presence decides, not length: an empty body still writes a data line and so makes a POST.
  if (body) {
    if (auto r = config.quoted("data", *body, "the body"); !r) return refused(r);
  }
  return config.text();
}

Fetched curl_json(std::string_view url, std::span<const std::string> headers,
                  std::optional<std::string_view> body) {
  auto config = curl_json_config(url, headers, body);
  if (!config) return std::unexpected(std::move(config.error()));
  auto ran = run_curl(*config, std::chrono::seconds(kVendorLimitSecs));
  if (!ran) return std::unexpected(std::move(ran.error()));
  // An empty code is not equal to 0, so a stopped curl falls through to the last return with its
  // message in err.
  if (ran->code == 0) return parse_reply(ran->out);
  if (ran->code == 22)
    return std::unexpected(std::string("Could not read quota — the token may have expired"));
  return std::unexpected(fmt::format("Quota lookup failed: {}", trimmed_err(ran->err)));
}

// Unlike curl_json, it gives curl's message without a prefix, and reports an HTTP error in curl's
// own words. The noproxy line with * also overrides proxy variables in the environment.
Fetched curl_local_json(std::string_view url, std::uint64_t seconds) {
  curl::Config config;
  if (auto r = config.quoted("url", url, "the address"); !r) return std::unexpected(r.error().fmt());
  config.number("max-time", seconds);
  (void)config.quoted("noproxy", "*", "the proxy exclusion");
  config.flag("silent");
  config.flag("show-error");
  config.flag("fail");
  auto ran = run_curl(config.text(), std::chrono::seconds(seconds));
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->code == 0) return parse_reply(ran->out);
  return std::unexpected(trimmed_err(ran->err));
}

std::optional<std::string> parse_scutil_proxy(std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Splits at the first colon, so a value may hold colons itself. Lines without one, such as a
    // closing brace, are dropped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    keys[std::string(text::trim(line.substr(0, colon)))] = std::string(text::trim(line.substr(colon + 1)));
  }
  const auto get = [&](std::string_view key) -> std::string_view {
    const auto it = keys.find(key);
    return it == keys.end() ? std::string_view{} : std::string_view(it->second);
  };
  struct Kind {
    std::string_view enable, host, port, scheme;
  };
  // The scheme says how to talk to the proxy, not what passes through it, hence http for the HTTPS
  // entry. An enabled kind without a host or a port is passed over for the next.
  for (const Kind& k : {Kind{"HTTPSEnable", "HTTPSProxy", "HTTPSPort", "http"},
                        Kind{"SOCKSEnable", "SOCKSProxy", "SOCKSPort", "socks5h"},
                        Kind{"HTTPEnable", "HTTPProxy", "HTTPPort", "http"}}) {
    if (get(k.enable) == "1" && !get(k.host).empty() && !get(k.port).empty())
      return fmt::format("{}://{}:{}", k.scheme, get(k.host), get(k.port));
  }
  return std::nullopt;
}

std::optional<std::string> security(const std::vector<std::string>& args) {
  return run_system_tool("security", args);
}

std::optional<std::string> keychain(std::string_view service) {
  return security({"find-generic-password", "-s", std::string(service), "-w"});
}

std::optional<Json> read_json(const std::filesystem::path& file, std::uint64_t cap) {
  auto text = fs::read_outside(file, cap);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  return std::move(doc->root());
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch would otherwise wrap to a huge number in the unsigned result.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<Json> find_key(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  // A member of the right name that is not an object does not end the search: with null at the top
  // level, an object under the same key deeper down is still found.
  if (const auto it = doc.find(key); it != doc.end() && it->is_object()) return *it;
  for (const auto& [name, value] : doc.items()) {
    if (value.is_object()) {
      if (auto found = find_key(value, key)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace talvo::quota

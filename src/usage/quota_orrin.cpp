/*
 * Collects the quotas and model routes of a local gateway from its folder, its HTTP endpoint or
 * its command-line program. read_orrin_inner drives it: after a cheap check that the folder
 * exists, it takes the quotas from the first source that answers, then builds the routes from the
 * JSON files, each of which may be missing. Quota records from every source pass through
 * insert_orrin_quota, which reads windows with orrin_window and keeps one record per provider by
 * rank. The route steps depend on their order, as later ones fill in or override what earlier ones
 * stored.
 */
#include "usage/quota_orrin.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/proc.h"
#include "usage/ledger.h"
#include "usage/quota.h"
#include "usage/quota_http.h"

namespace talvo::quota {
namespace {

// How long the gateway's command-line program may run (15 s; tests shorten it).
std::atomic<std::chrono::milliseconds::rep> g_orrin_cli_limit_ms{15'000};

std::chrono::milliseconds orrin_cli_limit() { return std::chrono::milliseconds(g_orrin_cli_limit_ms.load()); }

// The trimmed text of a member, when it is a text that is not empty once trimmed.
std::optional<std::string> trimmed_text(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  const auto t = text::trim(m->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<double> finite_number(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  const double d = m->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool is_true(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// Missing and unreadable times both become 0, so they compare as older than any time after 1970.
std::int64_t time_of(const std::optional<std::string>& text) {
  if (!text) return 0;
  return usage::parse_iso8601(*text).value_or(0);
}

// The whole text must be a number: 12 passes, 12% does not. strtod needs the NUL-terminated copy,
// and it also accepts inf and nan, which is why share_used tests for finite values.
std::optional<double> parse_decimal(std::string_view s) {
  s = text::trim(s);
  if (s.empty()) return std::nullopt;
  const std::string copy(s);
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return d;
}

std::string amount_text(double v) {
  if (std::fabs(v - std::round(v)) < 0.000001) return fmt::format("{}", std::llround(v));
  return fmt::format("{:.1f}", v);
}

// The percentage used, not yet clamped, from the first source that fits: a fraction in the display
// text, then used, then amount over limit, then 100 minus remaining. The caller passes a limit
// that is positive or absent, so the divisions by it need no check of their own.
std::optional<double> share_used(const Json& w, const std::optional<std::string>& display,
                                 std::optional<double> limit) {
  if (display) {
    const auto slash = display->find('/');
    if (slash != std::string::npos) {
      // Both sides must be bare numbers: 30 / 120 gives 25, while 30 / 120 requests does not parse
      // and leaves the choice to the fields below.
      const auto left = parse_decimal(std::string_view(*display).substr(0, slash));
      const auto right = parse_decimal(std::string_view(*display).substr(slash + 1));
      if (left && right && std::isfinite(*left) && std::isfinite(*right) && *right > 0)
        return *left / *right * 100;
    }
  }
  auto amount = finite_number(w, "amount");
  if (amount && *amount < 0) amount.reset();
  if (const auto used = finite_number(w, "used")) {
    // Up to 100, used is taken as a percentage; above that, with a limit, as a count: 150 of 600
    // gives 25.
    if (limit && *used > 100) return *used / *limit * 100;
    // A used of 0 beside a positive amount gives way to the amount: 30 with a limit of 120 gives
    // 25.
    if (limit && *used == 0 && amount && *amount > 0) return *amount / *limit * 100;
    return *used;
  }
  if (limit && amount) return *amount / *limit * 100;
  if (const auto remaining = finite_number(w, "remaining")) return 100 - *remaining;
  return std::nullopt;
}

std::optional<QuotaWindow> orrin_window(const Json& w) {
  if (is_true(w, "text") || is_true(w, "unlimited") || trimmed_text(w, "lane")) return std::nullopt;
  std::optional<double> limit = finite_number(w, "limit");
  // Must come before the balance test and share_used: a limit of 0 or less then counts as no
  // limit, which drops a window that has a numeric balance and avoids dividing by zero.
  if (limit && *limit <= 0) limit.reset();
  if (const Json* balance = member(w, "balance"); balance != nullptr && balance->is_number() && !limit)
    return std::nullopt;
  const Json* name = member(w, "name");
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty())
    return std::nullopt;
  const auto display = trimmed_text(w, "display");
  const auto used = share_used(w, display, limit);
  if (!used) return std::nullopt;
  std::optional<std::string> detail = display;
  if (!detail) {
    auto amount = finite_number(w, "amount");
    if (amount && *amount < 0) amount.reset();
    const auto unit = trimmed_text(w, "unit");
    // Amount 12.5, limit 50 and unit USD give 12.5 / 50 USD. An amount of 0 without a unit falls
    // to the pool name instead.
    if (limit && amount && (*amount > 0 || unit)) {
      detail = fmt::format("{} / {}", amount_text(*amount), amount_text(*limit));
      if (unit) *detail += " " + *unit;
    } else {
      detail = trimmed_text(w, "pool");
    }
  }
  // Only the percentage is clamped: a display of 130/100 gives 100 percent but keeps its text as
  // the detail.
  return QuotaWindow{.label = orrin_short_label(name->get_ref<const std::string&>()),
                     .used_percent = std::clamp(*used, 0.0, 100.0),
                     .resets_at = trimmed_text(w, "resetsAt"),
                     .detail = std::move(detail)};
}

// The gateway's folder under a home.
constexpr std::string_view kOrrinFolder = ".config/orrin";

// <home>/.config/orrin as text, with a separator only where the home lacks one.
std::string orrin_folder_text(std::string_view home) {
  std::string where(home);
  if (!where.empty() && where.back() != '/') where += '/';
  where += kOrrinFolder;
  return where;
}

std::vector<BackendQuota> take_records(OrrinCandidates candidates) {
  std::vector<BackendQuota> out;
  out.reserve(candidates.size());
  for (auto& [id, entry] : candidates) out.push_back(std::move(entry.second));
  return out;
}

// The gateway's command-line program: its quotas, or nothing when it cannot start, fails, answers
// none or is still running at the limit. The limit bounds the whole run: at it the program's whole
// process group is killed and the reading stops, even when the program ended and left a child
// holding its output; an answer it gave before it ended in success still counts then.
std::optional<std::vector<BackendQuota>> refresh_orrin_cli() {
  std::optional<proc::Output> ran;
  // The second path is tried only when running the first gives no result at all; a program that
  // ran and failed is not followed by the other.
  for (const char* program : {"orrin", "/Applications/Orrin.app/Contents/MacOS/orrin"}) {
    proc::Command cmd;
    cmd.program = program;
    cmd.args = {"quota", "--json"};
    cmd.err = proc::Stdio::discard;
    if (auto out = proc::run(cmd, proc::Options{.timeout = orrin_cli_limit()})) {
      ran = std::move(*out);
      break;
    }
  }
  if (!ran || ran->code != 0) return std::nullopt;
  auto doc = json::parse(ran->out);
  if (!doc) return std::nullopt;
  auto quotas = orrin_api_quotas(doc->root());
  // An empty list counts as no answer, so the caller goes on to quotas.json.
  if (quotas.empty()) return std::nullopt;
  return quotas;
}

void set_alias_fields(const Json& fields, std::map<std::string, std::string>& aliases) {
  for (const char* alias : {"opus", "sonnet", "haiku", "fable"}) {
    if (auto model = trimmed_text(fields, alias)) aliases[alias] = *model;
  }
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

// Matches the whole name, trimmed and in lower case: Weekly becomes 7d, but Opus weekly stays as
// it is.
std::string orrin_short_label(std::string_view name) {
  const std::string trimmed(text::trim(name));
  const std::string lower = text::ascii_lower(trimmed);
  struct Names {
    std::string_view label;
    std::array<std::string_view, 5> names;  // unused places empty
  };
  static constexpr Names kLabels[] = {
      {"5h", {"5h", "5 hour", "5 hours", "fivehour", "five hour"}},
      {"7d", {"7d", "week", "7 day", "7 days", "weekly"}},
      {"30d", {"30d", "month", "30 days", "monthly", ""}},
      {"Day", {"1d", "day", "daily", "24 hours", ""}},
  };
  for (const auto& [label, names] : kLabels) {
    // Without the test for an empty name, it would match the empty places in the table and come
    // out as 30d.
    if (!lower.empty() && std::ranges::find(names, std::string_view(lower)) != names.end())
      return std::string(label);
  }
  return trimmed;
}

// Adds one provider's quota to the candidates, or leaves them as they are when it has no provider
// or no usable window. Balance parts are read only when the windows list gave nothing. Two records
// of the same provider never both stay: the rank decides.
void insert_orrin_quota(OrrinCandidates& candidates, const Json& quota,
                        const std::optional<std::string>& at) {
  const auto provider = trimmed_text(quota, "provider");
  if (!provider) return;
  std::vector<QuotaWindow> windows;
  if (const Json* list = member(quota, "windows"); list != nullptr && list->is_array()) {
    for (const auto& w : *list) {
      if (auto window = orrin_window(w)) windows.push_back(std::move(*window));
    }
  }
  // Taken before balance parts are added to the same vector, since the rank must tell the two
  // origins apart.
  const bool from_windows = !windows.empty();
  if (!from_windows) {
    if (const Json* parts = member(quota, "balanceParts"); parts != nullptr && parts->is_array()) {
      for (const auto& p : *parts) {
        const auto label = trimmed_text(p, "label");
        const auto percent = finite_number(p, "percent");
        if (!label || !percent) continue;
        auto detail = trimmed_text(p, "text");
        if (detail && detail->ends_with('%')) detail.reset();
        windows.push_back(QuotaWindow{.label = orrin_short_label(*label),
                                      .used_percent = std::clamp(*percent, 0.0, 100.0),
                                      .detail = std::move(detail)});
      }
    }
  }
  if (windows.empty()) return;
  std::optional<std::string> as_of;
  // readAt goes before asOf, and the first that is a text wins even when blank; a blank one then
  // ends as no time, and the time passed in at is not used.
  for (const char* key : {"readAt", "asOf"}) {
    if (const Json* m = member(quota, key); m != nullptr && m->is_string()) {
      as_of = m->get<std::string>();
      break;
    }
  }
  if (!as_of) as_of = at;
  if (as_of) {
    const auto t = text::trim(*as_of);
    as_of = t.empty() ? std::nullopt : std::optional(std::string(t));
  }
  const Json* last = member(quota, "last");
  const Json* served = member(quota, "lastServedAt");
  const OrrinRank rank{from_windows, last != nullptr && last->is_boolean() && last->get<bool>(),
                       served != nullptr && served->is_string() ? time_of(served->get<std::string>()) : 0,
                       time_of(as_of)};
  BackendQuota record{.id = "orrin:" + *provider,
                      .status = Status::ok,
                      .plan = trimmed_text(quota, "plan"),
                      .windows = std::move(windows),
                      .as_of = std::move(as_of),
                      .source = "orrin",
                      .display_name = trimmed_text(quota, "name")};
  const auto it = candidates.find(*provider);
  // On equal ranks the later record replaces the earlier one.
  if (it != candidates.end() && it->second.first > rank) return;
  candidates.insert_or_assign(*provider, std::pair{rank, std::move(record)});
}

// Reads the form of quotas.json: an object whose entries hold the quota and, beside it, a time in
// at for quotas that carry none themselves.
std::vector<BackendQuota> orrin_quotas(const Json& value) {
  OrrinCandidates candidates;
  if (!value.is_object()) return {};
  for (const auto& [key, entry] : value.items()) {
    const Json* quota = member(entry, "quota");
    if (quota == nullptr || !quota->is_object()) continue;
    const Json* at = member(entry, "at");
    insert_orrin_quota(
        candidates, *quota,
        at != nullptr && at->is_string() ? std::optional(at->get<std::string>()) : std::nullopt);
  }
  return take_records(std::move(candidates));
}

// Takes a bare array or an object with the array under data; answers of the endpoint and of the
// command-line program are both read this way. There is no outer time here.
std::vector<BackendQuota> orrin_api_quotas(const Json& answer) {
  const Json* list = answer.is_array() ? &answer : member(answer, "data");
  if (list == nullptr || !list->is_array()) return {};
  OrrinCandidates candidates;
  for (const auto& q : *list) {
    if (q.is_object()) insert_orrin_quota(candidates, q, std::nullopt);
  }
  return take_records(std::move(candidates));
}

std::optional<std::string> orrin_base_url(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  // Trailing slashes are gone by now, so the caller can append a path that starts with one; an
  // address of slashes alone is refused as empty.
  if (address.empty()) return std::nullopt;
  std::string url;
  if (address.starts_with("http://") || address.starts_with("https://")) {
    url = address;
  } else if (address.starts_with(':')) {
    url = fmt::format("http://127.0.0.1{}", address);
  } else if (address.size() >= 8 && address.starts_with("0.0.0.0:")) {
    url = fmt::format("http://127.0.0.1:{}", address.substr(8));
  } else {
    url = fmt::format("http://{}", address);
  }
  // Only a loopback host: the gateway's answers and our requests stay on this machine.
  std::string_view host = std::string_view(url).substr(url.find("://") + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // An IPv6 host has colons of its own, so it is cut after the bracket: [::1]:8080 gives [::1].
  // Without a closing bracket npos + 1 is 0, the host is empty and the address is refused.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (!is_loopback_host(host)) return std::nullopt;
  return url;
}

std::optional<OrrinGroupRoute> orrin_groups(const Json& element) {
  const auto id = trimmed_text(element, "id");
  if (!id) return std::nullopt;
  OrrinGroupRoute group{.id = *id, .name = trimmed_text(element, "name").value_or(*id), .members = {}};
  std::set<std::string, std::less<>> off;
  if (const Json* list = member(element, "off"); list != nullptr && list->is_array()) {
    for (const auto& o : *list) {
      if (!o.is_string()) continue;
      if (const auto t = text::trim(o.get_ref<const std::string&>()); !t.empty()) off.emplace(t);
    }
  }
  // off must be complete before the first call. With members a and b, off b, and rules using c and
  // a, the group gets a, c: listed members first, then rule targets, without repeats.
  const auto add = [&](std::string_view candidate) {
    const auto t = text::trim(candidate);
    if (t.empty() || off.contains(t) || std::ranges::find(group.members, t) != group.members.end()) return;
    group.members.emplace_back(t);
  };
  if (const Json* members = member(element, "members"); members != nullptr && members->is_array()) {
    for (const auto& m : *members) {
      if (m.is_string()) add(m.get_ref<const std::string&>());
    }
  }
  if (const Json* rules = member(element, "rules"); rules != nullptr && rules->is_array()) {
    for (const auto& r : *rules) {
      if (const Json* use = member(r, "use"); use != nullptr && use->is_string())
        add(use->get_ref<const std::string&>());
    }
  }
  return group;
}

std::optional<std::pair<std::string, PluginProviderMeta>> orrin_plugin_providers(const Json& element) {
  const auto id = trimmed_text(element, "id");
  if (!id) return std::nullopt;
  PluginProviderMeta meta{
      .name = trimmed_text(element, "name").value_or(*id), .models = {}, .signed_in = false};
  if (const Json* models = member(element, "models"); models != nullptr && models->is_array()) {
    for (const auto& m : *models) {
      const Json* text = m.is_string() ? &m : member(m, "id");
      if (text == nullptr || !text->is_string()) continue;
      if (const auto t = text::trim(text->get_ref<const std::string&>()); !t.empty())
        meta.models.emplace_back(t);
    }
  }
  // Anything but a boolean leaves the provider signed out, and so disabled when only the plugin
  // list names it.
  if (const Json* s = member(element, "signedIn"); s != nullptr && s->is_boolean())
    meta.signed_in = s->get<bool>();
  return std::pair{*id, std::move(meta)};
}

Json OrrinRoutes::to_json() const {
  Json hosted = Json::object();
  for (const auto& [id, model] : hosted_backends) hosted[id] = model ? Json(*model) : Json(nullptr);
  Json provider_list = Json::array();
  for (const auto& p : providers)
    provider_list.push_back(
        Json{{"id", p.id}, {"name", p.name}, {"models", p.models}, {"disabled", p.disabled}});
  Json out{{"hosted_backends", std::move(hosted)},
           {"providers", std::move(provider_list)},
           {"active_provider_by_model", active_provider_by_model}};
  // This member, groups and active_provider_by_group are left out when empty; the three above are
  // written even then.
  if (!backend_aliases.empty()) out["backend_aliases"] = backend_aliases;
  if (!groups.empty()) {
    Json group_list = Json::array();
    for (const auto& g : groups)
      group_list.push_back(Json{{"id", g.id}, {"name", g.name}, {"members", g.members}});
    out["groups"] = std::move(group_list);
  }
  if (!active_provider_by_group.empty()) out["active_provider_by_group"] = active_provider_by_group;
  return out;
}

bool orrin_folder_exists(std::string_view home) {
  struct stat st {};
  std::array<char, 512> near;  // NOLINT: written before it is read
  // The 1 covers the separator, and < rather than <= leaves a byte for the NUL: with 13 bytes of
  // folder name, a home of up to 497 bytes fits in the 512.
  if (home.size() + 1 + kOrrinFolder.size() < near.size()) {
    // <home>/.config/orrin, the separator only where the home lacks one, and its NUL.
    char* end = std::copy(home.begin(), home.end(), near.data());
    if (!home.empty() && home.back() != '/') *end++ = '/';
    *std::copy(kOrrinFolder.begin(), kOrrinFolder.end(), end) = '\0';
    // stat follows links, so a link to a directory counts. Any failure, not just a missing folder,
    // reads as no gateway.
    return ::stat(near.data(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  const std::string where = orrin_folder_text(home);
  return ::stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

OrrinReading read_orrin_live(const std::filesystem::path& home, bool refresh) {
  return read_orrin_inner(home, true, refresh);
}

// live allows asking the gateway over HTTP; refresh asks for fresh numbers and also allows the
// command-line program, even when live is false. With neither, quotas come from quotas.json alone.
OrrinReading read_orrin_inner(const std::filesystem::path& home, bool live, bool refresh) {
  // Most homes have no gateway: one look at the folder's plain name tells, before any path is
  // built of it.
  if (!orrin_folder_exists(home.native())) return {};
  const std::filesystem::path folder(orrin_folder_text(home.native()));
  const auto providers_file = read_json(folder / "providers.json");
  const auto plugins_file = read_json(folder / "plugin-providers.json");
  const auto applied = read_json(folder / "applied.json");
  const auto gateway = read_json(folder / "gateway.json");
  const auto affinity = read_json(folder / "affinity.json", kOrrinRecordsCap);
  const auto address = gateway ? trimmed_text(*gateway, "addr") : std::nullopt;

  std::optional<std::vector<BackendQuota>> quotas;
  if (live && address) {
    if (const auto base = orrin_base_url(*address)) {
      // A refresh may take 12 seconds, the kept numbers 2; run_curl adds its margin to each.
      auto answer = refresh ? curl_local_json(*base + "/v1/orrin/quotas", 12)
                            : curl_local_json(*base + "/v1/orrin/quotas?kept=1", 2);
      // Any JSON answer settles the matter, even one without a usable quota; only a failed request
      // leads to the sources below.
      if (answer) quotas = orrin_api_quotas(*answer);
    }
  }
  if (!quotas && refresh) quotas = refresh_orrin_cli();
  if (!quotas) {
    const auto kept = read_json(folder / "quotas.json", kOrrinRecordsCap);
    quotas = kept ? orrin_quotas(*kept) : std::vector<BackendQuota>{};
  }

  OrrinRoutes routes;
  std::vector<std::pair<std::string, PluginProviderMeta>> plugins;
  std::map<std::string, PluginProviderMeta> plugin_by_id;
  if (plugins_file && plugins_file->is_array()) {
    for (const auto& e : *plugins_file) {
      if (auto p = orrin_plugin_providers(e)) {
        plugin_by_id.insert_or_assign(p->first, p->second);
        plugins.push_back(std::move(*p));
      }
    }
  }
  std::set<std::string, std::less<>> seen;
  if (const Json* list = providers_file ? member(*providers_file, "providers") : nullptr;
      list && list->is_array()) {
    for (const auto& e : *list) {
      const auto id = trimmed_text(e, "id");
      if (!id) continue;
      seen.insert(*id);
      const auto plugin = plugin_by_id.find(*id);
      const PluginProviderMeta* meta = plugin == plugin_by_id.end() ? nullptr : &plugin->second;
      OrrinProviderRoute route{.id = *id, .name = *id, .models = {}, .disabled = false};
      // The name comes from the list, else from the plugin of the same id, else it stays the id.
      if (auto name = trimmed_text(e, "name")) {
        route.name = *name;
      } else if (meta != nullptr && !meta->name.empty()) {
        route.name = meta->name;
      }
      if (const Json* models = member(e, "models"); models && models->is_array()) {
        for (const auto& m : *models) {
          if (m.is_string()) route.models.push_back(m.get<std::string>());
        }
      }
      if (route.models.empty() && meta != nullptr) route.models = meta->models;
      // Only off disables a listed provider; whether its plugin is signed in plays no part here.
      if (const Json* off = member(e, "off"); off && off->is_boolean()) route.disabled = off->get<bool>();
      routes.providers.push_back(std::move(route));
    }
  }
  // The plugin providers the list does not name, each with the later description of its id.
  std::set<std::string, std::less<>> added;
  for (const auto& [id, listed] : plugins) {
    if (seen.contains(id) || !added.insert(id).second) continue;
    const auto& meta = plugin_by_id.at(id);
    routes.providers.push_back(
        OrrinProviderRoute{.id = id, .name = meta.name, .models = meta.models, .disabled = !meta.signed_in});
  }
  if (const Json* list = providers_file ? member(*providers_file, "groups") : nullptr;
      list && list->is_array()) {
    for (const auto& e : *list) {
      if (auto g = orrin_groups(e)) routes.groups.push_back(std::move(*g));
    }
  }
  // Has to follow both provider loops, since it looks names up in routes.providers. substr(6)
  // removes the orrin: that insert_orrin_quota put in front.
  for (auto& record : *quotas) {
    if (record.display_name || !record.id.starts_with("orrin:")) continue;
    const std::string_view provider = std::string_view(record.id).substr(6);
    const auto route = std::ranges::find_if(
        routes.providers, [&](const OrrinProviderRoute& r) { return r.id == provider && !r.name.empty(); });
    if (route != routes.providers.end()) record.display_name = route->name;
  }
  if (applied && applied->is_object()) {
    for (const auto& [backend, value] : applied->items()) {
      const Json* fields = member(value, "fields");
      // The backend is recorded even without a model, as an empty optional that to_json writes as
      // null.
      routes.hosted_backends[backend] = fields ? trimmed_text(*fields, "model") : std::nullopt;
      if (fields != nullptr && fields->is_object()) {
        std::map<std::string, std::string> aliases;
        set_alias_fields(*fields, aliases);
        if (!aliases.empty()) routes.backend_aliases[backend] = std::move(aliases);
      }
    }
  }
  if (address) {
    const auto settings = read_json(home / ".claude" / "settings.json");
    const Json* env = settings ? member(*settings, "env") : nullptr;
    const Json* base_url = env ? member(*env, "ANTHROPIC_BASE_URL") : nullptr;
    std::string_view bare = *address;
    while (bare.starts_with("0.0.0.0")) bare.remove_prefix(7);
    const bool routed =
        base_url != nullptr && base_url->is_string() &&
        (base_url->get_ref<const std::string&>().find(*address) != std::string::npos ||
         (!bare.empty() && base_url->get_ref<const std::string&>().find(bare) != std::string::npos));
    if (routed && env->is_object()) {
      std::optional<std::string> model = trimmed_text(*settings, "model");
      // The setting default names no model, so the Opus and then the Sonnet variable are asked.
      if (model && text::ascii_lower(*model) == "default") model.reset();
      if (!model) model = trimmed_text(*env, "ANTHROPIC_DEFAULT_OPUS_MODEL");
      if (!model) model = trimmed_text(*env, "ANTHROPIC_DEFAULT_SONNET_MODEL");
      // A model found here replaces the one from applied.json; without one, try_emplace keeps what
      // is there and only makes sure claude is listed.
      if (model) {
        routes.hosted_backends["claude"] = model;
      } else {
        routes.hosted_backends.try_emplace("claude", std::nullopt);
      }
      std::map<std::string, std::string> aliases;
      for (const auto& [var, alias] : {std::pair{"ANTHROPIC_DEFAULT_OPUS_MODEL", "opus"},
                                       std::pair{"ANTHROPIC_DEFAULT_SONNET_MODEL", "sonnet"},
                                       std::pair{"ANTHROPIC_DEFAULT_HAIKU_MODEL", "haiku"},
                                       std::pair{"ANTHROPIC_DEFAULT_FABLE_MODEL", "fable"}}) {
        if (auto m = trimmed_text(*env, var)) aliases[alias] = *m;
      }
      // Merged one by one: aliases from applied.json stay unless a variable names the same one.
      for (auto& [alias, m] : aliases) routes.backend_aliases["claude"][alias] = m;
    }
  }
  if (affinity && affinity->is_object()) {
    std::map<std::string, std::pair<std::int64_t, std::string>> by_group;
    std::map<std::string, std::pair<std::int64_t, std::string>> by_model;
    // Keeps the provider with the latest time for each name; at equal times the entry visited
    // later wins.
    const auto put = [](auto& map, std::string name, std::int64_t when, const std::string& provider) {
      const auto it = map.find(name);
      if (it != map.end() && it->second.first > when) return;
      map.insert_or_assign(std::move(name), std::pair{when, provider});
    };
    for (const auto& [key, value] : affinity->items()) {
      const auto provider = trimmed_text(value, "rest");
      if (!provider) continue;
      const Json* at = member(value, "at");
      const std::int64_t when = at != nullptr && at->is_string() ? time_of(at->get<std::string>()) : 0;
      if (key.starts_with("group/")) {
        const std::string_view rest = std::string_view(key).substr(6);
        // The key group/fast|abc gives fast; without a bar the whole rest is the name.
        const auto name = text::trim(rest.substr(0, rest.find('|')));
        if (!name.empty()) put(by_group, std::string(name), when, *provider);
      }
      if (const auto model = trimmed_text(value, "model")) {
        // Only the part after the last slash becomes the key: a/b/c is stored under c. One entry
        // can feed both maps.
        const auto slash = model->rfind('/');
        put(by_model, slash == std::string::npos ? *model : model->substr(slash + 1), when, *provider);
      }
    }
    for (auto& [name, entry] : by_group) routes.active_provider_by_group[name] = std::move(entry.second);
    for (auto& [name, entry] : by_model) routes.active_provider_by_model[name] = std::move(entry.second);
  }
  // Hosted backends and affinity alone do not count: without quotas, plugins, providers or groups
  // the reading is empty, as if there were no folder.
  if (quotas->empty() && plugins.empty() && routes.providers.empty() && routes.groups.empty()) return {};
  return OrrinReading{.quotas = std::move(*quotas), .routes = std::move(routes)};
}

namespace detail {

// Applies to program runs that start afterwards; one under way keeps the limit it began with.
void set_orrin_cli_limit(std::chrono::milliseconds limit) { g_orrin_cli_limit_ms.store(limit.count()); }

}  // namespace detail

}  // namespace talvo::quota

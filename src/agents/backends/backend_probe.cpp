// Probing backends: version lines, the per-launch-kind probe, the require check and the parallel
// probe of every backend, plus the version grammar those use.
#include <sys/stat.h>

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "agents/backends/backend_latest.h"
#include "agents/backends/backend_run.h"
#include "agents/backends/grok.h"
#include "base/common/env.h"
#include "base/common/text.h"

namespace talvo::backend {
namespace {

// Whole seconds of a limit, rounded up, as the messages name it.
std::int64_t seconds_of(std::chrono::milliseconds limit) {
  // Rounding up keeps a limit under a second from reading as "0s": 1 ms gives 1 and 1500 ms gives
  // 2.
  return std::chrono::ceil<std::chrono::seconds>(limit).count();
}

// Follows symbolic links, so a dangling link counts as missing. Every stat failure looks the same
// to the callers, a folder that may not be searched included.
std::optional<struct stat> stat_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// An error here means the program could not be run or ran out of time. A nonzero exit still
// arrives as a value, so callers have to check the status themselves.
RunResult run(std::string_view program, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  proc::Command cmd;
  cmd.program = std::string(program);
  cmd.args = std::move(args);
  return output_within(std::move(cmd), timeout);
}

// Fills in the identity only. The probes built on it mostly write just a message on failure, so
// they rely on `ok` starting out false.
BackendProbe blank_probe(const BackendSpec& spec) {
  return BackendProbe{.id = spec.id, .name = spec.name, .resume_list = spec.resumable};
}

// The probe of a backend whose program runs `--version` itself (a plain program, or an adapter's
// vendor program).
void probe_version(BackendProbe& p, std::string_view program, std::chrono::milliseconds timeout) {
  auto line = version_line(program, timeout);
  if (line) {
    p.ok = true;
    p.version = std::move(*line);
  } else if (line.error() == VersionFailure::NotFound) {
    p.message = fmt::format("{} not found. Install the {} CLI.", program, p.name);
  } else {
    p.message =
        fmt::format("{} didn't answer --version in {}s. Check the CLI.", program, seconds_of(timeout));
  }
}

// An adapter backend needs three things, checked in this order: the vendor's CLI, the adapter's
// entry file and Node.js. The first one missing decides the message. Two programs may be run, each
// with the full timeout, so the call can take about twice that long.
void probe_adapter(BackendProbe& p, const BackendSpec& spec, const launch::Adapter& a,
                   const paths::Paths& paths, std::chrono::milliseconds timeout) {
  probe_version(p, a.cli, timeout);
  if (!p.ok) return;
  // The dereference relies on `adapter_entry` having a value for every spec launched through an
  // adapter; the only caller is that branch of `BackendSpec::probe`.
  if (!stat_of(*spec.adapter_entry(paths.adapters))) {
    // `probe_version` has already set `ok` and the CLI's version. Starting again from a blank
    // record drops both, so the failed probe doesn't report a version.
    p = blank_probe(spec);
    p.message = fmt::format("the {} adapter is missing from this build", spec.name);
  } else if (!version_line("node", timeout)) {
    p = blank_probe(spec);
    p.message = fmt::format("Node.js not found; the {} adapter needs it.", spec.name);
  }
}

// The command is looked up but never run, so a custom backend's probe carries no version.
void probe_custom(BackendProbe& p, const launch::Custom& c) {
  // Where there is no Settings screen, the words after it say what to look at on this machine.
  const auto not_found = fmt::format("{} not found. Check the command in Settings.", c.command);
  // As in a shell, a name without a slash is searched for on the PATH, while anything with a slash
  // is taken as a path, relative to the working directory unless it starts with one.
  if (c.command.find('/') == std::string::npos) {
    if (which(c.command)) {
      p.ok = true;
    } else {
      const auto path = env::var("PATH");
      p.message = fmt::format("{} The runtime looks for it in the folders of the PATH it was started with: {}.",
                              not_found, path && !path->empty() ? *path : std::string("(none)"));
    }
    return;
  }
  const auto st = stat_of(c.command);
  // The file type is tested before the mode because folders usually have execute bits too and
  // would pass the next test.
  if (!st || !S_ISREG(st->st_mode)) {
    p.message = fmt::format("{} No program is at that path on this machine.", not_found);
  } else if ((st->st_mode & 0111) == 0) {
    p.message = fmt::format(
        "{} isn't executable. chmod +x it, or start the command with its runtime, e.g. node.", c.command);
  } else {
    p.ok = true;
  }
}

// Plain range tests don't depend on the locale and also hold for negative `char` values, which
// `std::isalnum` must not be given.
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The end of a run of digits starting at `i` (== i when there is none).
std::size_t digits_end(std::string_view s, std::size_t i) {
  while (i < s.size() && ascii_digit(s[i])) ++i;
  return i;
}

// The end of the numbers "M.m" or "M.m.p" starting at `i`, or none.
std::optional<std::size_t> numbers_end(std::string_view s, std::size_t i) {
  // In "1.22.3" `major` becomes 1, `minor` 4 and `patch` 6, each one past the last digit of its
  // number. A lone "7" or "7." gives none, since a minor number is required.
  const std::size_t major = digits_end(s, i);
  if (major == i || major >= s.size() || s[major] != '.') return std::nullopt;
  const std::size_t minor = digits_end(s, major + 1);
  if (minor == major + 1) return std::nullopt;
  if (minor < s.size() && s[minor] == '.') {
    const std::size_t patch = digits_end(s, minor + 1);
    if (patch > minor + 1) return patch;
  }
  return minor;
}

// The end of an accepted pre-release suffix starting with the "-" at `i`, or `i` itself.
std::size_t suffix_end(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i] != '-') return i;
  // The run first takes in all letters, digits, dots and dashes, then gives back trailing
  // punctuation, so a sentence's full stop after "1.0.0-beta.1." doesn't become part of the
  // version.
  std::size_t end = i + 1;
  while (end < s.size() && (ascii_alnum(s[end]) || s[end] == '.' || s[end] == '-')) ++end;
  while (end > i + 1 && (s[end - 1] == '.' || s[end - 1] == '-')) --end;
  // The tag only has to start the run: "-rc1" and "-Beta.2" are accepted, while "-linux" returns
  // `i` and is cut off. Lower case serves the comparison alone; the caller copies the original
  // text.
  const std::string run = text::ascii_lower(s.substr(i + 1, end - i - 1));
  for (const std::string_view tag : {"alpha", "beta", "rc", "pre", "dev", "canary", "next"}) {
    if (run.starts_with(tag)) return end;
  }
  return i;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (!ascii_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a next digit of 5 still fits and gives exactly UINT64_MAX, while a 6
    // lowers the bound by one and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// `all_of` is true for an empty range, so emptiness is excluded separately.
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, ascii_digit); }

// Numeric identifiers compare by value without overflowing: fewer significant digits is smaller.
std::strong_ordering cmp_numeric(std::string_view a, std::string_view b) {
  // The last digit is always kept, so "000" becomes "0" and not an empty string.
  const auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is the larger one: "10" beats "9", although it sorts
  // first as text. At equal length, text order and numeric order agree.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a <=> b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Version lines and probes

std::expected<std::string, VersionFailure> version_line(std::string_view program,
                                                        std::chrono::milliseconds timeout) {
  const auto result = run(program, {"--version"}, timeout);
  if (!result) {
    return std::unexpected(result.error() == RunFailure::TimedOut ? VersionFailure::TimedOut
                                                                  : VersionFailure::NotFound);
  }
  // A program that starts but exits with an error is reported as NotFound, and so is one whose
  // first line is blank. Only running out of time is told apart.
  if (!result->status.success()) return std::unexpected(VersionFailure::NotFound);
  const std::string out = text::lossy_utf8(result->out);
  // Without a newline `find` gives npos and `substr` takes the whole output. Only the first line
  // counts, even when it is blank and later ones are not.
  std::string_view first = std::string_view(out).substr(0, out.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = text::trim(first);
  if (first.empty()) return std::unexpected(VersionFailure::NotFound);
  return std::string(first);
}

BackendProbe BackendSpec::probe(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                std::chrono::milliseconds version_timeout) const {
  BackendProbe p = blank_probe(*this);
  // An override comes before every launch kind. Its file only has to exist: it isn't run, so the
  // probe has no version.
  if (auto stub = bin_override(id, cfg)) {
    if (stat_of(*stub))
      p.ok = true;
    else
      p.message = fmt::format("stub missing: {}", *stub);
    return p;
  }
  std::visit(
      [&](const auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, launch::Grok>) {
          auto g = grok::probe(cfg, version_timeout);
          p.ok = g.ok;
          p.version = std::move(g.version);
          p.message = std::move(g.error);
        } else if constexpr (std::is_same_v<L, launch::Program>) {
          probe_version(p, l.program, version_timeout);
        } else if constexpr (std::is_same_v<L, launch::Adapter>) {
          probe_adapter(p, *this, l, paths, version_timeout);
        } else {
          // This branch takes every remaining launch kind. A new one that doesn't convert to
          // `launch::Custom` fails to compile here until it gets a branch of its own.
          probe_custom(p, l);
        }
      },
      launch);
  return p;
}

BackendProbe BackendSpec::probe_with_update(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                            std::chrono::milliseconds version_timeout) const {
  BackendProbe p = probe(cfg, paths, version_timeout);
  // The lookup needs an installed version to compare with, so a working backend without one is
  // returned as probed.
  const bool may_look_up = p.ok && cfg.latest_lookups && !is_custom() && !bin_override(id, cfg) && p.version;
  if (!may_look_up) return p;
  // `latest_version` is filled in only for a strictly newer release. When it stays empty, the
  // backend may be up to date or the lookup may have found nothing.
  if (auto latest = latest_version(id, *p.version); latest && is_newer_version(*p.version, *latest)) {
    p.latest_version = std::move(latest);
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Require

Result<void> BackendSpec::require(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                  std::chrono::milliseconds version_timeout) const {
  const auto key = require_cache_key(*this, cfg, paths);
  // Only successes are remembered, as each failure returns before the line that stores the key. A
  // CLI installed after a failed check is therefore noticed by the next call. Without a key the
  // checks run every time.
  if (key && require_cache_fresh(*key)) return {};
  if (std::holds_alternative<launch::Grok>(launch)) {
    // An override stands in for grok's program, so grok's own checks run against it.
    const auto stub = bin_override(id, cfg);
    std::optional<paths::RuntimeConfig> with_stub;
    // The caller's configuration is const, so the override goes into a copy, made only when there
    // is one.
    if (stub) {
      with_stub = cfg;
      with_stub->grok_bin = *stub;
    }
    if (auto r = grok::require(with_stub ? *with_stub : cfg, version_timeout); !r) return fail(r.error());
  } else {
    auto p = probe(cfg, paths, version_timeout);
    if (!p.ok) {
      return fail(error::Error::backend_missing(
          p.message.value_or(fmt::format("Can't find {}. Install its CLI, then retry.", name))));
    }
  }
  if (key) require_cache_remember(*key);
  return {};
}

Result<void> BackendSpec::require_async(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                        std::chrono::milliseconds version_timeout) const {
  if (const auto key = require_cache_key(*this, cfg, paths); key && require_cache_fresh(*key)) return {};
  // Request threads may block, so the check runs right here; what a failed blocking task would have
  // reported is what escapes the check.
  try {
    return require(cfg, paths, version_timeout);
  } catch (const std::exception& e) {
    return fail(error::Error::msg(e.what()));
  } catch (...) {
    return fail(error::Error::msg("the backend check failed"));
  }
}

// ---------------------------------------------------------------------------------------------
// Probe fan-out

std::vector<BackendProbe> probe_all(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                    std::chrono::milliseconds version_timeout) {
  std::vector<SpecRef> specs = builtins();
  for (auto& s : custom()) specs.push_back(std::move(s));

  // Sized once and not resized while the threads run. Each thread writes only the slot of its own
  // index, so no lock is needed, and the joins below make the writes visible here.
  std::vector<std::optional<BackendProbe>> probes(specs.size());
  std::vector<std::thread> threads;
  threads.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    try {
      // `i` is captured by value because the loop goes on changing it. The references stay valid
      // since all threads are joined before the function returns.
      threads.emplace_back([&, i] {
        // An exception that left the thread's function would end the whole process through
        // `std::terminate`.
        try {
          probes[i] = specs[i]->probe_with_update(cfg, paths, version_timeout);
        } catch (...) {
          // Reported below as a probe that could not run.
        }
      });
    } catch (const std::system_error&) {
      threads.emplace_back();  // no thread: this backend gets the fallback record
    }
  }
  for (auto& t : threads) {
    // The empty placeholders are not joinable, and calling `join` on one would throw.
    if (t.joinable()) t.join();
  }

  std::vector<BackendProbe> out;
  out.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // A slot is empty when its probe threw or its thread never started. Records keep the order of
    // `specs`, built-in backends first, whichever probe finished first.
    if (probes[i]) {
      out.push_back(std::move(*probes[i]));
      continue;
    }
    BackendProbe fallback = blank_probe(*specs[i]);
    fallback.message = fmt::format("couldn't check whether {} is installed", specs[i]->name);
    out.push_back(std::move(fallback));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Versions

std::optional<std::string> extract_version(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A version may not begin in the middle of a word or number, so "build7.1" gives none. In
    // "tool v1.2.3 (x)" the match starts at the "v", which is then skipped, and the result is
    // "1.2.3".
    if (i > 0 && ascii_alnum(s[i - 1])) continue;
    std::size_t start = i;
    if (s[start] == 'v' || s[start] == 'V') ++start;
    const auto end = numbers_end(s, start);
    if (!end) continue;
    return std::string(s.substr(start, suffix_end(s, *end) - start));
  }
  return std::nullopt;
}

std::optional<Version> parse_version(std::string_view text) {
  const auto found = extract_version(text);
  if (!found) return std::nullopt;
  std::string_view v = *found;
  Version out;
  // The numbers contain no dash, so the first one starts the pre-release part; later dashes belong
  // to it, as in "1.2.3-beta-2" with `pre` "beta-2".
  if (const auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
  }
  const auto dot1 = v.find('.');
  const auto dot2 = v.find('.', dot1 + 1);
  const auto major = parse_u64(v.substr(0, dot1));
  // `extract_version` guarantees the first dot. For "1.22.3" the dots are at 1 and 4, so the minor
  // number has 4 - 1 - 1 = 2 characters.
  const auto minor = parse_u64(v.substr(dot1 + 1, dot2 == std::string_view::npos ? v.npos : dot2 - dot1 - 1));
  if (!major || !minor) return std::nullopt;
  out.major = *major;
  out.minor = *minor;
  // The digits are guaranteed here, so parsing fails only for a patch number too large for 64
  // bits, which counts as 0. Too large a major or minor number rejects the whole version.
  if (dot2 != std::string_view::npos) out.patch = parse_u64(v.substr(dot2 + 1)).value_or(0);
  return out;
}

std::strong_ordering cmp_prerelease(std::string_view a, std::string_view b) {
  for (;;) {
    const auto da = a.find('.');
    const auto db = b.find('.');
    const std::string_view ia = a.substr(0, da);
    const std::string_view ib = b.substr(0, db);
    const bool na = all_digits(ia);
    const bool nb = all_digits(ib);
    std::strong_ordering c = std::strong_ordering::equal;
    // Identifiers made only of digits compare by value, so "beta.10" is above "beta.9". Mixed ones
    // compare as text, which puts "rc10" below "rc9". A numeric identifier ranks below one with
    // letters.
    if (na && nb)
      c = cmp_numeric(ia, ib);
    else if (na != nb)
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = ia <=> ib;
    if (c != 0) return c;
    const bool more_a = da != std::string_view::npos;
    const bool more_b = db != std::string_view::npos;
    // All identifiers so far were equal, so the side with more of them is the greater: "beta.1" is
    // above "beta". Two that end together are equal.
    if (!more_a || !more_b) return more_a <=> more_b;
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

bool is_newer_version(std::string_view current, std::string_view latest) {
  const auto cur = parse_version(current);
  const auto lat = parse_version(latest);
  if (!cur || !lat) return false;
  // Majors on different sides of 2020 are treated as not comparable: between 1.9.0 and 2025.1.0
  // neither direction counts as an update.
  if ((cur->major < 2020) != (lat->major < 2020)) return false;
  // Someone on a finished release is not offered a pre-release, however high its number: 1.2.0 to
  // 1.3.0-beta is false.
  if (!cur->pre && lat->pre) return false;
  const auto c =
      std::tie(lat->major, lat->minor, lat->patch) <=> std::tie(cur->major, cur->minor, cur->patch);
  // The latest version is the left operand, so a positive result means newer. Pre-release parts
  // matter only when all three numbers are equal.
  if (c != 0) return c > 0;
  if (!cur->pre) return false;
  // A finished release follows its own pre-releases, so 1.2.0 is newer than 1.2.0-rc.1.
  if (!lat->pre) return true;
  return cmp_prerelease(*lat->pre, *cur->pre) > 0;
}

}  // namespace talvo::backend

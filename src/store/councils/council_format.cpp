/*
 * Turns the JSON views of a council run into text, in layers: the full result starts with the
 * status block, which starts with the status line and adds one line per member. The small readers
 * at the top look up a key and check its type, so a missing or mistyped key leads to a fallback
 * text instead of an exception. Nothing is stored between calls; the only outside input is the
 * clock, read when neither an end time nor a given time decides.
 */
#include "store/councils/council_format.h"

#include <chrono>

#include <fmt/format.h>

#include "base/common/text.h"

namespace talvo::council {
namespace {

// Null also when `v` is not an object, so callers can pass a nested value without checking it
// first. The pointer points into `v` and lives no longer than it.
const Json* format_key(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> format_text(const Json& v, std::string_view key) {
  const Json* k = format_key(v, key);
  if (k == nullptr || !k->is_string()) return std::nullopt;
  return k->get<std::string>();
}

std::optional<std::uint64_t> format_count(const Json& v, std::string_view key) {
  const Json* k = format_key(v, key);
  if (k == nullptr) return std::nullopt;
  if (k->is_number_unsigned()) return k->get<std::uint64_t>();
  // A number built from a signed C++ integer is stored as signed even when it is positive, so it
  // misses the check above. A negative number or a fraction such as 2.0 is no count.
  if (k->is_number_integer() && k->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(k->get<std::int64_t>());
  return std::nullopt;
}

// A value written into a text: a count in decimal, a string as itself, anything else compact.
std::string format_value(const Json& v, std::string_view key) {
  // For example 5 gives "5", "abc" gives abc without quotes, -3 is no count and is dumped as "-3",
  // and a missing key reads "null" just as a stored null does.
  if (const auto n = format_count(v, key)) return std::to_string(*n);
  if (const auto s = format_text(v, key)) return *s;
  const Json* k = format_key(v, key);
  return k == nullptr ? std::string("null") : json::dump(*k);
}

std::string elapsed_text(std::uint64_t ms) {
  const std::uint64_t secs = ms / 1000;
  // 59999 ms gives "59s", 60000 gives "1m 0s" and 125400 gives "2m 5s". There is no hour step:
  // 3725000 gives "62m 5s".
  if (ms < 60'000) return fmt::format("{}s", secs);
  return fmt::format("{}m {}s", secs / 60, secs % 60);
}

std::uint64_t clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The run's reason matters only for a stopped member. A state not listed here is shown as it
// stands, and a missing one leaves the text empty.
std::string state_text(const Json& m, const std::optional<std::string>& run_reason) {
  const std::string state = format_text(m, "state").value_or("");
  if (state == "done") return format_text(m, "first_line").value_or("(no reply)");
  if (state == "failed") return fmt::format("failed: {}", format_text(m, "error").value_or("unknown error"));
  if (state == "stopped") {
    // The member's own error comes first, then the run's reason, then "canceled".
    return fmt::format("stopped ({})", format_text(m, "error").value_or(run_reason.value_or("canceled")));
  }
  if (state == "invalid_output") {
    return fmt::format("invalid output: {}", format_text(m, "first_line").value_or("(no reply)"));
  }
  if (state == "running") {
    const auto action = format_text(m, "action");
    return action ? fmt::format("running · {}", *action) : std::string("running");
  }
  return state;
}

}  // namespace

std::string who(const Json& member) {
  const std::string name = format_text(member, "backend_name").value_or("");
  if (const auto model = format_text(member, "model")) return fmt::format("{} ({})", name, *model);
  return name;
}

std::string member_line(const Json& member, const std::optional<std::string>& run_reason) {
  // The view counts members from 0 and the text from 1; a member without an index is shown as 1.
  const std::uint64_t number = format_count(member, "index").value_or(0) + 1;
  std::string diff;
  if (const Json* d = format_key(member, "diff")) {
    // A diff that is null or touches no files adds nothing. With add 5, del 2 and files 1 the text
    // is " · +5 -2 in 1 file".
    if (const auto files = format_count(*d, "files"); files && *files > 0) {
      diff = fmt::format(" · +{} -{} in {} file{}", format_value(*d, "add"), format_value(*d, "del"), *files,
                         *files == 1 ? "" : "s");
    }
  }
  const Json* json_flag = format_key(member, "json");
  const bool has_json = json_flag != nullptr && json_flag->is_boolean() && json_flag->get<bool>();
  return fmt::format("{}. {}: {}{}{}", number, who(member), state_text(member, run_reason), diff,
                     has_json ? " · JSON" : "");
}

std::string status_line(const Json& run, std::optional<std::uint64_t> now_ms) {
  // An end time wins even over a given `now_ms`, so the elapsed time of an ended run stays fixed.
  const std::uint64_t end = format_count(run, "ended_ts").value_or(now_ms ? *now_ms : clock_ms());
  const auto created = format_count(run, "created_ts");
  // The subtraction is unsigned and would wrap to a huge number if the run's creation lay after
  // `end`, as it can when the system clock is set back. That case, like a missing creation time,
  // counts as 0.
  const std::uint64_t elapsed = created && *created <= end ? end - *created : 0;
  const auto reason = format_text(run, "reason");
  return fmt::format("run_id={} · {}{} · {}/{} replied · {}", format_value(run, "run_id"),
                     format_value(run, "status"), reason ? fmt::format(" ({})", *reason) : std::string(),
                     format_value(run, "done"), format_value(run, "total"), elapsed_text(elapsed));
}

std::string format_status(const Json& run, std::optional<std::uint64_t> now_ms) {
  std::string out = fmt::format("{} · {}", status_line(run, now_ms), format_value(run, "council_name"));
  const auto reason = format_text(run, "reason");
  if (const Json* members = format_key(run, "members"); members != nullptr && members->is_array()) {
    for (const Json& m : *members) out += "\n" + member_line(m, reason);
  }
  return out;
}

std::string format_result(const Json& run, std::optional<std::uint64_t> now_ms) {
  std::string out = format_status(run, now_ms);
  const Json* members = format_key(run, "members");
  // Without a member list the result is the status block alone.
  if (members == nullptr || !members->is_array()) return out;
  for (const Json& m : *members) {
    out += fmt::format("\n\n## {}. {} · {}", format_count(m, "index").value_or(0) + 1, who(m),
                       format_value(m, "state"));
    if (const Json* trees = format_key(m, "trees"); trees != nullptr && trees->is_array()) {
      for (const Json& t : *trees) {
        const auto alias = format_text(t, "alias");
        out += fmt::format("\nTree: {}{}", alias ? *alias + ": " : std::string(), format_value(t, "path"));
      }
    }
    const Json* files = format_key(m, "files");
    // A missing list, a value that is not a list and an empty list all read as no changes.
    if (files != nullptr && files->is_array() && !files->empty()) {
      for (const Json& f : *files) {
        out += fmt::format("\n  {} +{} -{}", format_value(f, "path"), format_value(f, "add"),
                           format_value(f, "del"));
      }
    } else {
      out += "\nChanged nothing.";
    }
    const Json* data = format_key(m, "data");
    // A null answer counts as none, and only then are the errors shown; a member with both gets
    // just its JSON.
    if (data == nullptr || data->is_null()) {
      if (const auto errors = format_text(m, "data_error")) out += fmt::format("\nJSON errors:\n{}", *errors);
    } else {
      out += fmt::format("\nJSON: {}", json::dump(*data));
    }
    // The copy into a string happens within this statement, because the text being trimmed is a
    // temporary that ends with it. A reply of white space alone becomes "(no reply)".
    const std::string reply(text::trim(format_text(m, "reply").value_or("")));
    out += fmt::format("\n\n{}", reply.empty() ? std::string("(no reply)") : reply);
  }
  return out;
}

}  // namespace talvo::council

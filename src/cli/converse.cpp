/*
 * Reads, messages, waits for and starts other agents through the runtime. The first half works
 * without a connection: it parses choices and turns snapshots, transcript blocks and answers into
 * output text. The second half holds the commands, which take a snapshot, resolve the agent or
 * worktree in it, send their requests and pass the results to the first half. A turn is a user
 * block with everything up to the next user block, numbered from 1, and the outline, single-turn
 * and grep views share that numbering. Once an agent is found it is tracked by id, and its label
 * serves for output.
 */
#include "cli/converse.h"

#include <fmt/format.h>

#include "base/common/text.h"
#include "cli/commands.h"
#include "cli/conn.h"
#include "cli/lookup.h"
#include "cli/read_json.h"

#include <thread>

namespace talvo::cli::converse {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The whole output without trailing white space, as every view ends.
std::string finish(std::string_view text) { return std::string(text::trim_end(text)); }

// Gives empty text for a block that is no object or has no text `kind`, so callers can compare the
// result without checking the block first. The view points into `block` and must not outlive it.
std::string_view kind_of(const Json& block) {
  const auto it = block.is_object() ? block.find("kind") : block.end();
  if (!block.is_object() || it == block.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Lines split at line feeds, each without the carriage return that preceded its line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The result is never empty: "" gives one empty line and "a\n" gives "a" and "". The views point
  // into `text`, so they last as long as the caller's text does.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto lf = text.find('\n', start);
    auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// Taking front() relies on lines_of giving at least one line. The view refers to the caller's
// text, not to the temporary vector.
std::string_view first_line(std::string_view text) { return lines_of(text).front(); }

// Appends the block's bubble to `out`; false for a block without one. A reply can be many
// megabytes, so its text is copied once, straight into the output.
bool append_bubble(std::string& out, const Json& block) {
  const auto kind = kind_of(block);
  const std::string_view text = text::trim(text_member(block, "text"));
  // A user block has a bubble even when its text is empty, since it still opens a turn. An
  // assistant block with nothing but white space has none.
  if (kind == "user") {
    out += "> ";
    out += text;
    return true;
  }
  if (kind != "assistant" || text.empty()) return false;
  out += text;
  return true;
}

// The characters of `s` after its first `n`.
std::string_view drop_chars(std::string_view s, std::size_t n) {
  // `n` counts characters and substr counts bytes, so the byte size of the first `n` characters is
  // used as the cut. Cutting at `n` itself could split a multi-byte character.
  return s.substr(text::take_chars(s, n).size());
}

// Positions of the user blocks, in order: turn N begins at element N - 1. Blocks ahead of the
// first user block belong to no turn.
std::vector<std::size_t> turn_starts(const std::vector<Json>& blocks) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (kind_of(blocks[i]) == "user") out.push_back(i);
  return out;
}

// One grep hit from a matching line: up to 40 characters before the match, 160 in all.
std::string snippet(std::string_view line, std::string_view needle) {
  const std::string_view trimmed = text::trim(line);
  // `needle` must already be in lower case. Trimming may have removed white space that was part of
  // the match; then nothing is found here and the snippet begins at the start of the line.
  const std::string lower = text::ascii_lower(trimmed);
  const auto at = lower.find(needle);
  // The byte offset is turned into a character count because both limits are in characters. With
  // 100 characters before the match, 60 are skipped and up to 160 are kept from there, with an
  // ellipsis at each end where something was cut.
  const std::size_t before = text::char_count(trimmed.substr(0, at == std::string::npos ? 0 : at));
  const std::size_t skip = before > 40 ? before - 40 : 0;
  const std::string_view rest = drop_chars(trimmed, skip);
  const std::string_view kept = text::take_chars(rest, 160);
  std::string out = before > 40 ? "…" : "";
  out += kept;
  if (kept.size() < rest.size()) out += "…";
  return out;
}

}  // namespace

// Accepts one optional plus sign and then decimal digits alone: "", "+", "-1", "1.5" and "5s" all
// give no value. Callers decide whether that is an error or means a default.
std::optional<std::uint64_t> parse_count(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step has n = 1844674407370955161 and d = 5: the bound equals
    // n, so it passes. A last digit of 6 lowers the bound by one and the number is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// On a clock that counts nanoseconds in 64 signed bits, adding about 9.2 billion seconds
// overflows. Limits from 3 billion seconds up, some 95 years, become the farthest deadline, so a
// huge `--timeout` cannot wrap into the past.
sync::Deadline wait_deadline(std::uint64_t limit_seconds) {
  constexpr std::uint64_t kFarLimit = 3'000'000'000ULL;
  if (limit_seconds >= kFarLimit) return sync::Deadline::max();
  return sync::deadline_after(std::chrono::seconds(limit_seconds));
}

// Only the JSON boolean true counts. A missing key, null, 1, the text "true" or a value that is no
// object all give false.
bool is_true(const Json& v, std::string_view key) {
  if (!v.is_object()) return false;
  const auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Parsed answers hold a count as unsigned, values built in code as signed: both count.
std::optional<std::uint64_t> count_member(const Json& v, std::string_view key) {
  // No value covers a missing key, a fraction, a negative number and any other type, which keeps a
  // real 0 distinct from an absent count.
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto n = it->get<std::int64_t>();
  return n >= 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
}

// The pointer refers into `snapshot`, which has to stay alive and unchanged while it is used.
// Entries of an unexpected shape are passed over, and null means no agent has that id.
const Json* agent_by_id(const Json& snapshot, std::string_view id) {
  if (!snapshot.is_object()) return nullptr;
  const auto agents = snapshot.find("agents");
  if (agents == snapshot.end() || !agents->is_array()) return nullptr;
  for (const auto& a : *agents) {
    if (!a.is_object()) continue;
    const auto it = a.find("id");
    if (it != a.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &a;
  }
  return nullptr;
}

// ---- read

Result<ReadMode> read_mode(bool turns, const std::map<std::string, std::string, std::less<>>& flags) {
  const auto turn = flags.find("turn");
  const auto last = flags.find("last");
  const auto grep = flags.find("grep");
  // Counts which flags are present, whatever their values, so `--last 5 --turns` is refused. After
  // this at most one is set, and the order of the branches below does not matter.
  const int chosen =
      int(turns) + int(turn != flags.end()) + int(last != flags.end()) + int(grep != flags.end());
  if (chosen >= 2)
    return error_text(fmt::format("pick one of --last, --turns, --turn, --grep\n{}", kReadUsage));
  if (turns) return ReadMode{.kind = ReadMode::Kind::turns};
  if (turn != flags.end()) {
    // Turns count from 1, and turn_view subtracts 1 without checking again, so 0 has to be refused
    // here. Whether the turn exists is known only once the transcript is fetched.
    const auto n = parse_count(turn->second);
    if (!n || *n < 1)
      return error_text(std::string("--turn takes a turn number from --turns, e.g. --turn 3"));
    return ReadMode{.kind = ReadMode::Kind::turn, .number = *n};
  }
  if (grep != flags.end()) {
    // An empty pattern would match every line. The test is on the trimmed text, but the pattern is
    // kept with its own spaces.
    if (text::trim(grep->second).empty()) return error_text(std::string("--grep needs a pattern"));
    return ReadMode{.kind = ReadMode::Kind::grep, .pattern = grep->second};
  }
  // A value that is no count is not an error here, unlike with `--turn`: `--last abc` shows the
  // default number of blocks.
  if (last != flags.end()) return ReadMode{.number = parse_count(last->second).value_or(kDefaultLast)};
  return ReadMode{};
}

std::optional<std::string> bubble(const Json& block) {
  std::string out;
  if (!append_bubble(out, block)) return std::nullopt;
  return out;
}

// A block with a `vesk` member is shown as that command, and others by their tool name. Keeping
// the first line and clipping it means a tool takes one line in the views and in grep hits.
std::string tool_what(const Json& block) {
  const std::string vesk = s(block, "vesk");
  const std::string what = vesk.empty() ? s(block, "name") : "vesk " + vesk;
  return clip(text::trim(first_line(what)), 160);
}

std::string last_view(std::string_view label, const std::vector<Json>& blocks) {
  // Sized ahead so that a long transcript is not moved again and again while it grows: the label
  // and its line feed, then for each block its text plus 3 bytes for "> " and a line feed.
  std::size_t size = label.size() + 1;
  for (const auto& b : blocks) size += text_member(b, "text").size() + 3;
  std::string out;
  out.reserve(size);
  out += label;
  out += '\n';
  for (const auto& b : blocks)
    if (append_bubble(out, b)) out += '\n';
  // Trailing white space is cut in place; going through finish would copy the whole text once
  // more.
  out.resize(text::trim_end(out).size());
  return out;
}

// Prints one numbered title per turn; the numbers are the ones `--turn` accepts.
std::string outline(std::string_view label, const std::vector<Json>& blocks) {
  const auto starts = turn_starts(blocks);
  if (starts.empty()) return fmt::format("{}\nNo turns yet.", label);
  std::string out = fmt::format("{}\n", label);
  for (std::size_t n = 0; n < starts.size(); ++n) {
    // Trimmed again after the sender tag is off, because what follows it may begin with blank
    // lines and the first line would then give an empty title.
    const std::string stripped = text::strip_sender_tag(text::trim(s(blocks[starts[n]], "text")));
    std::string title = clip(text::trim(first_line(text::trim(stripped))), 80);
    if (title.empty()) title = "(attachments only)";
    out += fmt::format("#{}  {}\n", n + 1, title);
  }
  return finish(out);
}

// `turn` must be at least 1, which read_mode ensures. A number past the last turn is an error that
// names the count, and this also covers a transcript without turns.
Out turn_view(std::string_view label, const std::vector<Json>& blocks, std::uint64_t turn) {
  const auto starts = turn_starts(blocks);
  if (turn > starts.size())
    return error_text(fmt::format("no turn {} · this agent has {} turns", turn, starts.size()));
  std::vector<std::string> lines{fmt::format("{} · turn {} of {}", label, turn, starts.size())};
  const std::size_t begin = starts[turn - 1];
  // The turn ends before the next user block, or at the end of the transcript for the last one.
  // With turns starting at 0, 4 and 9 in 12 blocks, turn 2 covers blocks 4 to 8 and turn 3 covers
  // 9 to 11.
  const std::size_t end = turn < starts.size() ? starts[turn] : blocks.size();
  for (std::size_t i = begin; i < end; ++i) {
    if (auto line = bubble(blocks[i]))
      lines.push_back(std::move(*line));
    else if (kind_of(blocks[i]) == "tool")
      lines.push_back("· tool: " + tool_what(blocks[i]));
  }
  return finish(join(lines, "\n"));
}

// Looks for the pattern as plain text, one line at a time: a line gives one hit however often it
// matches, and a pattern with a line feed in it finds nothing. Tools are searched by the clipped
// line tool_what gives, so a hit shows what was matched.
std::string grep_view(std::string_view label, const std::vector<Json>& blocks, std::string_view pattern) {
  // Lower-casing is ASCII only: the client has no Unicode case tables, and ASCII keeps the byte
  // offsets of the lower-case form equal to those of the line, which the snippet relies on.
  const std::string needle = text::ascii_lower(pattern);
  std::vector<std::string> hits;
  std::uint64_t turn = 0;
  for (const auto& b : blocks) {
    const auto kind = kind_of(b);
    if (kind == "user") ++turn;
    // Before the first user block there is no turn number a hit could name, so such blocks are
    // left out.
    if (turn == 0) continue;
    if (kind == "tool") {
      const std::string what = tool_what(b);
      if (text::ascii_lower(what).find(needle) != std::string::npos)
        hits.push_back(fmt::format("[turn {}] · tool: {}", turn, what));
    } else if (kind == "user" || kind == "assistant") {
      const std::string body = s(b, "text");
      for (const auto line : lines_of(body))
        if (text::ascii_lower(line).find(needle) != std::string::npos)
          hits.push_back(fmt::format("[turn {}] {}", turn, snippet(line, needle)));
    }
  }
  if (hits.empty()) return fmt::format("{}\nNo match for \"{}\" in {} turns.", label, pattern, turn);
  std::string out = fmt::format("{}\n", label);
  // All hits are collected although 40 are printed, so the rest can be counted: 57 hits print 40
  // lines and then report 17 more.
  for (std::size_t i = 0; i < hits.size() && i < 40; ++i) out += hits[i] + "\n";
  if (hits.size() > 40)
    out += fmt::format("… {} more hits not shown: narrow the pattern, or read one turn with --turn N\n",
                       hits.size() - 40);
  return finish(out);
}

// ---- send and wait

std::string send_receipt(std::string_view label, std::string_view agent_id, const Json& answer) {
  // An answer without a true `queued` reads as delivered. For a queued message, an agent still
  // starting is reported as such; otherwise the queue length is given as the position, or 1 if the
  // answer has none.
  if (!is_true(answer, "queued")) return fmt::format("sent   · agent={} · delivered", label);
  // The key is checked first because reading a missing key with [] from a const JSON object is
  // undefined.
  if (answer.is_object() && answer.contains("snapshot")) {
    const Json* agent = agent_by_id(answer["snapshot"], agent_id);
    if (agent && is_true(*agent, "starting")) return fmt::format("queued · agent={} · starting", label);
  }
  return fmt::format("queued · agent={} · position={}", label, count_member(answer, "queue_len").value_or(1));
}

// Takes the agents that have stopped out of `waiting` and appends one line for each to `report`.
// As they leave the list, repeated passes over newer snapshots report an entry once.
void wait_pass(const Json& snapshot, std::vector<Waiting>& waiting, std::string& report) {
  std::vector<Waiting> stay;
  for (auto& w : waiting) {
    const Json* a = agent_by_id(snapshot, w.id);
    if (!a) {
      report += fmt::format("gone   · agent={} · closed\n", w.label);
      continue;
    }
    // Starting and queued messages are tested ahead of the final states: an agent that looks idle
    // with 2 messages queued still has turns to run, and would otherwise be reported as done.
    const bool queued = count_member(*a, "queue_len").value_or(0) > 0;
    const std::string status = s(*a, "status");
    if (is_true(*a, "starting") || queued || status == "running")
      stay.push_back(std::move(w));
    else if (status == "needs")
      report += fmt::format("needs  · agent={} · waiting for the user to answer\n", w.label);
    else if (status == "error")
      report += fmt::format("error  · agent={} · the turn didn't finish\n", w.label);
    else
      report += fmt::format("done   · agent={} · idle\n", w.label);
  }
  waiting = std::move(stay);
}

// `report` holds the lines of agents that finished in time, each ending in a line feed, so the
// time-out text begins on a line of its own.
std::string wait_timeout(std::string_view report, std::uint64_t limit, const std::vector<Waiting>& waiting) {
  std::vector<std::string> labels;
  for (const auto& w : waiting) labels.push_back(w.label);
  return fmt::format("{}still running after {}s · {} · wait again, or vesk read to see progress", report,
                     limit, join(labels, ", "));
}

// ---- spawn

Json spawn_params(const SpawnOptions& o, const Json& worktree, std::string_view caller) {
  // Unset model, effort and mode go out as null and an unset backend as empty text, while
  // `skip_permissions` is left out entirely unless a value was given.
  const auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json p = {
      {"worktree_id", s(worktree, "id")},
      {"backend", o.backend.value_or("")},
      {"from_agent", caller},
      {"caller_agent_id", caller},
      {"config", {{"model", or_null(o.model)}, {"effort", or_null(o.effort)}, {"mode", or_null(o.mode)}}},
      {"wait", true},
  };
  if (o.skip_permissions) p["skip_permissions"] = *o.skip_permissions;
  return p;
}

// Builds the error text from a refused create_agent. If `data` names the agent, its short id is
// included so the user can find it. A time-out leads with the runtime's message and points to the
// workbench; other codes read as a failed start.
std::string spawn_failure(std::string_view code, std::string_view message, const Json& data,
                          bool with_prompt) {
  std::string prefix;
  if (data.is_object()) {
    const auto it = data.find("agent_id");
    if (it != data.end() && it->is_string()) prefix = short_id(it->get<std::string>()) + " · ";
  }
  std::string out = code == "spawn_timeout"
                        ? fmt::format("{} · {}check the workbench", message, prefix)
                        : fmt::format("failed to start · {}{}: {}", prefix, code, message);
  // The prompt goes out in a second request after the agent exists, so a failure here means it was
  // never sent.
  if (with_prompt) out += "\nthe prompt was not sent";
  return out;
}

// Options the runtime lists under `config_skipped` are named in the line, so a model or effort
// that did not take effect is noticed. Without any, the note stays empty.
std::string spawn_line(std::string_view short_id, std::string_view backend, std::string_view worktree_name,
                       const Json& result) {
  std::vector<std::string> skipped;
  if (result.is_object()) {
    const auto it = result.find("config_skipped");
    if (it != result.end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) skipped.push_back(e.get<std::string>());
  }
  std::string note;
  if (!skipped.empty())
    note = fmt::format(" · not applied: {} (this backend has no such option yet)", join(skipped, ", "));
  return fmt::format("{} · ready · {} ({}){}", short_id, backend, worktree_name, note);
}

}  // namespace talvo::cli::converse

namespace talvo::cli {

namespace converse {
namespace {

using Clock = std::chrono::steady_clock;

// The calling agent's id exactly as set, or the empty text outside an agent.
std::string caller() { return me().value_or(""); }

std::uint64_t unsigned_member(const Json& v, std::string_view key, std::uint64_t fallback) {
  return count_member(v, key).value_or(fallback);
}

// Moves the array out of the answer so that a large transcript is not copied. An answer without a
// `blocks` array gives an empty list, which read treats as no conversation.
std::vector<Json> blocks_of(Json&& answer) {
  if (!answer.is_object()) return {};
  const auto it = answer.find("blocks");
  if (it == answer.end() || !it->is_array()) return {};
  return std::move(it->get_ref<Json::array_t&>());
}

// Limit 0 asks for no blocks, as just `total` is read from the answer. A missing total counts as
// 0.
Result<std::uint64_t> block_count(Conn& conn, const std::string& id) {
  auto answer = conn.call("agent_transcript", Json{{"agent_id", id}, {"limit", 0}});
  if (!answer) return std::unexpected(answer.error());
  return unsigned_member(*answer, "total", 0);
}

// With a count, the last `count` blocks in one request; without, the whole transcript, paged
// backwards from its end so that each answer stays bounded.
Result<std::vector<Json>> fetch(Conn& conn, const std::string& id, std::optional<std::uint64_t> count) {
  if (count) {
    auto answer = conn.call("agent_transcript", Json{{"agent_id", id}, {"limit", *count}});
    if (!answer) return std::unexpected(answer.error());
    return blocks_of(std::move(*answer));
  }
  auto total = block_count(conn, id);
  if (!total) return std::unexpected(total.error());
  std::vector<std::vector<Json>> pages;
  // `before` is the end of the page being asked for. If a transcript of 250 blocks comes back in
  // pages starting at 150, 50 and 0, the requests carry 250, 150 and 50, and then the loop ends.
  // An empty transcript sends no page request.
  for (std::uint64_t before = *total; before > 0;) {
    auto answer = conn.call(
        "agent_history", Json{{"agent_id", id}, {"before", before}, {"limit", kPageSize}, {"detail_max", 0}});
    if (!answer) return std::unexpected(answer.error());
    // Has to be read before the next line moves the blocks out of the answer.
    const std::uint64_t start = unsigned_member(*answer, "start", 0);
    pages.push_back(blocks_of(std::move(*answer)));
    // A runtime that does not move back would page forever; an answer that does not is the start.
    before = start < before ? start : 0;
  }
  std::vector<Json> out;
  // Pages were collected newest first, so they are joined in reverse to restore the order of the
  // conversation.
  for (auto page = pages.rbegin(); page != pages.rend(); ++page)
    out.insert(out.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
  return out;
}

// Wakes a sleeping agent and waits until its backend has replayed its history: the agent no
// longer starts and two counts in a row agree.
Result<void> wake_and_settle(Conn& conn, const std::string& id) {
  if (auto woke = conn.call("wake_agent", Json{{"agent_id", id}}); !woke)
    return error_text("No conversation to read, and waking the agent failed: " + woke.error().fmt());
  const auto deadline = Clock::now() + kWakeDeadline;
  std::optional<std::uint64_t> previous;
  while (true) {
    // Sleeping first gives the replay time before each count. `previous` starts without a value,
    // so the first count can never settle and at least two polls are made.
    std::this_thread::sleep_for(kSettlePoll);
    auto snap = conn.snapshot();
    if (!snap) return std::unexpected(snap.error());
    const Json* agent = agent_by_id(*snap, id);
    const bool starting = agent && is_true(*agent, "starting");
    auto count = block_count(conn, id);
    if (!count) return std::unexpected(count.error());
    // Two counts of 0 settle as well: a backend with nothing to replay ends the wait here, and
    // read then explains the empty transcript. The deadline is tested afterwards, so a count that
    // settles on the last poll still succeeds.
    if (!starting && previous == *count) return {};
    previous = *count;
    if (Clock::now() >= deadline)
      return error_text("Still waking the agent after 30s. Run the read again in a moment.");
  }
}

}  // namespace
}  // namespace converse

// Shows an agent's transcript in one of four views. An agent is woken only if its transcript is
// empty and it is not alive.
Out read(Conn& conn, const Args& words) {
  Args rest = words;
  const bool turns = take_switch(rest, "turns");
  const Flags f = parse_flags(rest, {"last", "turn", "grep"});
  if (f.positional.empty()) return error_text(std::string(converse::kReadUsage));
  if (f.positional.size() > 1) return unexpected_argument(f.positional[1], converse::kReadUsage);
  auto mode = converse::read_mode(turns, f.flags);
  if (!mode) return std::unexpected(mode.error());

  auto snap = conn.snapshot();
  if (!snap) return std::unexpected(snap.error());
  const auto agent = find_agent(*snap, f.positional[0]);
  if (!agent) return error_text("no such agent: " + f.positional[0]);
  const std::string id = s(*agent, "id");
  const std::string lbl = label(*snap, *agent);

  // The default view can ask for just the last blocks. The others need the whole transcript,
  // because turn numbers count from its beginning.
  const std::optional<std::uint64_t> count =
      mode->kind == converse::ReadMode::Kind::last ? std::optional(mode->number) : std::nullopt;
  auto blocks = converse::fetch(conn, id, count);
  if (!blocks) return std::unexpected(blocks.error());
  if (blocks->empty()) {
    // A live agent has nothing left to replay, so an empty transcript is a plain answer here and
    // not an error.
    if (converse::is_true(*agent, "alive")) return fmt::format("{}\nNo conversation yet.", lbl);
    if (auto settled = converse::wake_and_settle(conn, id); !settled) return std::unexpected(settled.error());
    blocks = converse::fetch(conn, id, count);
    if (!blocks) return std::unexpected(blocks.error());
    if (blocks->empty()) {
      // The first snapshot was taken before the agent was woken, so `can_reload` is looked up in a
      // new one to choose the explanation.
      auto fresh = conn.snapshot();
      if (!fresh) return std::unexpected(fresh.error());
      const Json* again = converse::agent_by_id(*fresh, id);
      if (again && converse::is_true(*again, "can_reload"))
        return error_text("No conversation to read. Its backend had nothing to replay.");
      return error_text("No conversation to read. This agent's backend can't replay it.");
    }
  }
  switch (mode->kind) {
    case converse::ReadMode::Kind::last: return converse::last_view(lbl, *blocks);
    case converse::ReadMode::Kind::turns: return converse::outline(lbl, *blocks);
    case converse::ReadMode::Kind::turn: return converse::turn_view(lbl, *blocks, mode->number);
    case converse::ReadMode::Kind::grep: return converse::grep_view(lbl, *blocks, mode->pattern);
  }
  return converse::last_view(lbl, *blocks);
}

Out send(Conn& conn, const Args& words) {
  Args rest = words;
  const bool notify = take_switch(rest, "notify");
  if (rest.size() < 2) return error_text(std::string(converse::kSendUsage));
  // The words after the agent are joined with single spaces, so a message need not be quoted, but
  // runs of spaces between unquoted words are lost.
  std::string message;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (i > 1) message += ' ';
    message += rest[i];
  }
  if (text::trim(message).empty()) return error_text("nothing to send");

  auto snap = conn.snapshot();
  if (!snap) return std::unexpected(snap.error());
  const auto agent = find_agent(*snap, rest[0]);
  if (!agent) return error_text("no such agent: " + rest[0]);
  const std::string id = s(*agent, "id");
  const std::string lbl = label(*snap, *agent);
  // Decided from the snapshot, before anything is sent, so the message is not left in a queue.
  if (s(*agent, "status") == "error")
    return error_text(fmt::format("agent is in error state, message not queued · agent={}", lbl));
  const auto tree = find_worktree(*snap, s(*agent, "worktree_id"));
  const std::string tree_path = tree ? s(*tree, "path") : std::string();
  if (tree && converse::is_true(*tree, "lost")) return error_text("worktree is missing: " + tree_path);

  auto answer = conn.call(
      "send",
      Json{{"agent_id", id}, {"text", message}, {"from_agent", converse::caller()}, {"notify", notify}});
  if (!answer) {
    // The worktree can disappear between the snapshot and the send. The runtime's error is
    // recognised by its wording, so this phrase has to match the runtime's text for the user to
    // see the same message as above.
    if (answer.error().fmt().find("worktree path is gone") != std::string::npos)
      return error_text("worktree is missing: " + tree_path);
    return std::unexpected(answer.error());
  }
  return converse::send_receipt(lbl, id, *answer);
}

Out wait(Conn& conn, const Args& words) {
  const Flags f = parse_flags(words, {"timeout"});
  if (f.positional.empty()) return error_text(std::string(converse::kWaitUsage));
  const auto given = f.get("timeout");
  // A missing `--timeout` and one that is no count both give the default.
  const std::uint64_t limit =
      (given ? converse::parse_count(*given) : std::nullopt).value_or(converse::kDefaultWaitSeconds);

  auto snap = conn.snapshot();
  if (!snap) return std::unexpected(snap.error());
  std::vector<converse::Waiting> waiting;
  // All names are resolved before the waiting starts, so one unknown name ends the command at
  // once. Ids and labels are kept because a later snapshot may no longer hold the agent, and its
  // "gone" line still needs the label.
  for (const auto& word : f.positional) {
    const auto agent = find_agent(*snap, word);
    if (!agent) return error_text("no such agent: " + word);
    waiting.push_back({s(*agent, "id"), label(*snap, *agent)});
  }

  const auto deadline = converse::wait_deadline(limit);
  std::string report;
  while (true) {
    auto now_snap = conn.snapshot();
    if (!now_snap) return std::unexpected(now_snap.error());
    // The pass runs before the deadline is tested, so `--timeout 0` still checks once and agents
    // that stopped by the last poll are reported. The time-out is returned as an error that
    // includes those lines.
    converse::wait_pass(*now_snap, waiting, report);
    if (waiting.empty()) return converse::finish(report);
    if (converse::Clock::now() >= deadline) return error_text(converse::wait_timeout(report, limit, waiting));
    std::this_thread::sleep_for(converse::kWaitPoll);
  }
}

Out spawn(Conn& conn, const Args& words) {
  Args rest = words;
  converse::SpawnOptions o;
  o.notify = take_switch(rest, "notify");
  auto skip = take_bool_flag(rest, {"--skip-permissions", "--dangerously-skip-permissions"},
                             {"--no-skip-permissions"});
  if (!skip) return std::unexpected(skip.error());
  o.skip_permissions = skip->value;
  const Flags f =
      parse_flags(skip->rest, {"backend", "worktree", "workspace", "prompt", "model", "effort", "mode"});
  o.backend = f.get("backend");
  o.worktree = f.get("worktree");
  o.workspace = f.get("workspace");
  o.prompt = f.get("prompt");
  o.model = f.get("model");
  o.effort = f.get("effort");
  o.mode = f.get("mode");

  auto snap = conn.snapshot();
  if (!snap) return std::unexpected(snap.error());
  Json tree;
  // `--worktree` wins over `--workspace`, and the caller's own worktree is used when neither is
  // given. A named worktree that cannot be picked is an error and never falls back to the caller's
  // own.
  if (const auto& named = o.worktree ? o.worktree : o.workspace) {
    auto picked = pick_worktree(*snap, *named);
    if (!picked) return std::unexpected(picked.error());
    tree = std::move(*picked);
  } else if (auto own = own_worktree(*snap)) {
    tree = std::move(*own);
  } else {
    return error_text("no worktree: pass --worktree, or run this inside a Vesk agent");
  }

  const std::string from = converse::caller();
  // call would reduce a refusal to its message; call_raw keeps the whole frame, whose code and
  // data spawn_failure needs.
  auto frame = conn.call_raw("create_agent", converse::spawn_params(o, tree, from));
  if (!frame) return std::unexpected(frame.error());
  if (const auto* err = frame->as_err())
    return error_text(
        converse::spawn_failure(err->code, err->message, err->data.value_or(Json()), o.prompt.has_value()));
  const auto* res = frame->as_res();
  if (!res) return error_text("bad answer from the runtime");
  const Json created = res->body.is_object() ? res->body.value("agent", Json()) : Json();
  const std::string id = s(created, "id");

  // The agent already exists at this point. If sending the prompt fails, that error is returned
  // and the agent is left in place.
  if (o.prompt) {
    auto sent = conn.call(
        "send", Json{{"agent_id", id}, {"text", *o.prompt}, {"from_agent", from}, {"notify", o.notify}});
    if (!sent) return std::unexpected(sent.error());
  }
  return converse::spawn_line(short_id(id), s(created, "backend"), s(tree, "name"), res->body);
}

}  // namespace talvo::cli

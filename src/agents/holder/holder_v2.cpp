// Sessions that speak ACP protocol version 2 report more than version 1: the agent's own turn
// state, a list of background work with what can be cancelled, subagent sessions, and the output
// of terminals the agent runs itself. Everything here runs on the child message loop's thread.
#include <array>
#include <cstdint>
#include <utility>

#include "agents/acp/acp_updates.h"
#include "agents/holder/holder.h"
#include "base/common/base64.h"
#include "base/common/text.h"
#include "core/config/config.h"
#include "workspace/files.h"

namespace talvo::holder {

namespace {

constexpr std::size_t kMaxSubagentChain = 16;

// The pointer leads into v itself, so it holds only while v lives and that member is left alone. A
// v that is not an object, a missing key and a value that is not a string all give nullptr, which
// lets callers pass unchecked JSON.
const std::string* str_of(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

Json text_content(std::string text) {
  return Json{{"type", "content"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
}

// Gives nothing until inline_item has tied the terminal to a tool call, or while there is no text.
// The output stays in the V2Term meanwhile, so inline_item can render it once the tool call refers
// to it.
V2Terminals::Shown shown_of(const V2Term& t) {
  if (!t.tool_call) return std::nullopt;
  std::string text = t.render();
  if (text.empty()) return std::nullopt;
  return std::make_pair(*t.tool_call, std::move(text));
}

// Reads titles and the cancellable set, so the caller holds the state lock. An element without a
// text "type" is skipped; one of an unknown type is kept, with that type as its label and an empty
// id.
std::vector<protocol::BgItem> background_items(const HoldState& s, const V2Terminals& terms,
                                               const Json& list) {
  std::vector<protocol::BgItem> items;
  for (const Json& element : list) {
    const std::string* type = str_of(element, "type");
    if (type == nullptr) continue;
    protocol::BgItem item;
    item.kind = *type;
    const char* id_member = *type == "tool_call"  ? "toolCallId"
                            : *type == "terminal" ? "terminalId"
                            : *type == "subagent" ? "sessionId"
                                                  : nullptr;
    if (id_member != nullptr) {
      if (const std::string* id = str_of(element, id_member)) item.id = *id;
    }
    if (*type == "tool_call") {
      const auto it = s.tool_titles.find(item.id);
      item.label = it != s.tool_titles.end() ? it->second : item.id;
    } else if (*type == "terminal") {
      const V2Term* t = terms.find(item.id);
      item.label = t != nullptr && t->command ? *t->command : item.id;
    } else if (*type == "subagent") {
      const auto it = s.subagent_titles.find(item.id);
      item.label = it != s.subagent_titles.end() ? it->second : std::string("Subagent");
    } else {
      item.label = *type;
    }
    // The same "kind:id" key that v2_prehandle writes, such as "terminal:t1", so a capability
    // reported before its item was listed still counts.
    item.cancellable = s.cancellable.contains(item.kind + ":" + item.id);
    items.push_back(std::move(item));
  }
  return items;
}

// The turn of a protocol-2 session ends through the agent's own state "idle".
void v2_turn_end(const std::shared_ptr<Session>& session, const Json& update, HoldState& s,
                 std::optional<TurnEnd>& end) {
  std::string stop = "end_turn";
  if (const std::string* r = str_of(update, "stopReason")) stop = *r;
  std::optional<std::string> error;
  if (stop == "error") {
    // For an "error" stop the update's own error comes first, then the last one kept in the state,
    // then a fixed sentence, so such a turn never ends without an error text.
    if (update.is_object() && update.contains("error") && !update["error"].is_null()) {
      error = turn_failure::error_text(update["error"]);
    }
    // Taking the error out of the state keeps a later turn from reporting it again.
    if (!error) error = std::exchange(s.last_error, std::nullopt);
    if (!error) error = "The agent ended the turn with an error.";
  } else if (stop != "cancelled") {
    // A cancelled turn skips this branch and carries no error. Any other stop, the default
    // "end_turn" included, can still fail through its metadata, a kept error or a missing reply,
    // in that order.
    error = turn_failure::metadata_error(update);
    if (!error) error = std::exchange(s.last_error, std::nullopt);
    if (!error && s.no_reply) error = std::string(kNoResponseText);
  }
  TurnEnd e;
  // The caller must have checked that a turn is open, since the optional is dereferenced
  // unchecked. The exchange also closes the turn, so a repeated "idle" takes the other branch in
  // handle_v2_state_update.
  e.turn = *std::exchange(s.turn, std::nullopt);
  e.stop_reason = std::move(stop);
  e.error = std::move(error);
  // These flags are the evidence handle_v2_state_update wants before it ends a turn. Left set,
  // they would let an early "idle" end the next turn.
  s.prompt_answered = false;
  s.running_seen = false;
  s.echo_seen = false;
  s.message_id.reset();
  s.status = e.error ? "error" : "idle";
  e.base = std::exchange(s.changes_base, std::nullopt);
  recompute_offturn(s, session->agent_id, BusyMode::clear);
  end = std::move(e);
}

}  // namespace

// Keeps the newest kV2TermBytes bytes. With a cap of 10, 8 bytes held and 5 arriving make 13, so
// the oldest 3 go. The cut counts bytes and may split a character, which is why the buffer stays
// raw and only render turns it into text.
void V2Term::append_bytes(std::string_view bytes) {
  if (bytes.size() >= kV2TermBytes) {
    output.assign(bytes.substr(bytes.size() - kV2TermBytes));
    return;
  }
  output.append(bytes);
  if (output.size() > kV2TermBytes) output.erase(0, output.size() - kV2TermBytes);
}

// A signal wins over an exit code, and exit code 0 adds nothing. Output "done" with exit code 2
// gives "done", a line break and "[exit 2]"; no output with exit code 0 gives an empty text, which
// callers take as nothing to show.
std::string V2Term::render() const {
  std::string text = text::lossy_utf8(output);
  std::string tail;
  if (signal && !signal->empty()) {
    tail = "[signal " + *signal + "]";
  } else if (exit_code && *exit_code != 0) {
    tail = "[exit " + std::to_string(*exit_code) + "]";
  }
  if (tail.empty()) return text;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text + tail;
}

V2Terminals::Shown V2Terminals::on_terminal_chunk(const Json& update) {
  const std::string* id = str_of(update, "terminalId");
  const std::string* data = str_of(update, "data");
  if (id == nullptr || data == nullptr) return std::nullopt;
  // Creates the entry for a new id, so output that arrives before a tool call names the terminal
  // is not lost.
  V2Term& t = terms_[*id];
  if (auto bytes = base64::decode(*data)) t.append_bytes(*bytes);
  return shown_of(t);
}

// A member that is absent leaves its field alone, while null clears it. Output given here replaces
// what was gathered, unlike a chunk, which is appended.
V2Terminals::Shown V2Terminals::on_terminal_update(const Json& update) {
  const std::string* id = str_of(update, "terminalId");
  if (id == nullptr) return std::nullopt;
  V2Term& t = terms_[*id];
  if (const auto it = update.find("command"); it != update.end()) {
    t.command = it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  }
  const auto output = update.find("output");
  if (output != update.end()) {
    if (output->is_null()) {
      t.output.clear();
    } else if (const std::string* data = str_of(*output, "data")) {
      t.output.clear();
      if (auto bytes = base64::decode(*data)) t.append_bytes(*bytes);
    }
  }
  const auto exit = update.find("exitStatus");
  if (exit != update.end()) {
    // A new exit status replaces the old one whole: code and signal are both dropped first, so a
    // signal from before cannot stay beside a new code.
    t.exit_code.reset();
    t.signal.reset();
    if (!exit->is_null()) {
      if (const auto code = exit->find("exitCode"); exit->is_object() && code != exit->end()) {
        // The JSON library keeps parsed non-negative integers as unsigned and negative ones as
        // signed. An unsigned value above INT64_MAX does not fit exit_code and leaves it empty.
        if (code->is_number_unsigned()) {
          if (code->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) t.exit_code = code->get<std::int64_t>();
        } else if (code->is_number_integer()) {
          t.exit_code = code->get<std::int64_t>();
        }
      }
      if (const std::string* sig = str_of(*exit, "signal")) t.signal = *sig;
    }
  }
  // A change of command alone does not alter the rendered text, so there is nothing to show again.
  if (output == update.end() && exit == update.end()) return std::nullopt;
  return shown_of(t);
}

// Rewrites params in place: terminal references in a tool call's content become the text gathered
// so far. A tool call carries an array of items, a content chunk a single one. Without a
// toolCallId the text is still put in, but no link to a call is made.
void V2Terminals::inline_tool_terminals(Json& params) {
  if (!params.is_object()) return;
  const auto u = params.find("update");
  if (u == params.end() || !u->is_object()) return;
  const std::string* kind = str_of(*u, "sessionUpdate");
  if (kind == nullptr) return;
  const std::string* call = str_of(*u, "toolCallId");
  const std::string tool_call = call != nullptr ? *call : std::string();
  if (*kind == "tool_call" || *kind == "tool_call_update") {
    const auto content = u->find("content");
    if (content != u->end() && content->is_array()) {
      for (Json& item : *content) inline_item(tool_call, item);
    }
  } else if (*kind == "tool_call_content_chunk") {
    const auto content = u->find("content");
    if (content != u->end()) inline_item(tool_call, *content);
  }
}

// Also records which tool call shows the terminal; from then on shown_of can turn later terminal
// output into updates of that call.
void V2Terminals::inline_item(std::string_view tool_call_id, Json& item) {
  const std::string* type = str_of(item, "type");
  const std::string* id = str_of(item, "terminalId");
  if (type == nullptr || *type != "terminal" || id == nullptr) return;
  V2Term& t = terms_[*id];
  if (!tool_call_id.empty()) t.tool_call = std::string(tool_call_id);
  std::string text = t.render();
  // type and id point into item, so they must not be used after this assignment. An empty
  // rendering leaves the terminal reference as it is.
  if (!text.empty()) item = text_content(std::move(text));
}

const V2Term* V2Terminals::find(std::string_view id) const {
  const auto it = terms_.find(id);
  return it == terms_.end() ? nullptr : &it->second;
}

// Climbs from id through the recorded parents to the main session, then reverses the steps so the
// outermost subagent comes first. With c under b and b under the main session, c gives [b, c]. The
// main session itself gives an empty path; a chain with an unrecorded parent gives nullopt.
std::optional<std::vector<std::string>> subagent_path(const HoldState& s, std::string_view id) {
  std::vector<std::string> path;
  std::string at(id);
  while (at != s.session_id) {
    // Stops a walk through parents that form a loop. The test comes before the push, so a path of
    // 17 ids still resolves and an 18th step gives up.
    if (path.size() > kMaxSubagentChain) return std::nullopt;
    path.push_back(at);
    const auto parent = s.subagent_parents.find(at);
    if (parent == s.subagent_parents.end()) return std::nullopt;
    at = parent->second;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Takes in what an update says about cancelling, subagents, terminals and turn state. The result
// is nullopt when nothing is left to pass on, a tool_call_update built from terminal output, or
// params as they came. Updates to the tables come before the early returns that depend on them.
std::optional<Json> v2_prehandle(const std::shared_ptr<Session>& session, LoopState& loop, Json params) {
  const std::string* sid_p = str_of(params, "sessionId");
  const std::optional<std::string> sid = sid_p != nullptr ? std::optional(*sid_p) : std::nullopt;
  const bool has_update = params.is_object() && params.contains("update");
  const Json no_update;
  const Json& update = has_update ? params["update"] : no_update;
  const std::string* kind_p = str_of(update, "sessionUpdate");
  const std::optional<std::string> kind = kind_p != nullptr ? std::optional(*kind_p) : std::nullopt;

  // Which items can be cancelled.
  if ((!sid || *sid == session->session_id) && kind && update.is_object() &&
      update.contains("capabilities")) {
    // Item kinds and id members must match those in background_items, or the keys and the listed
    // items would not meet.
    const char* item_kind = nullptr;
    const char* id_member = nullptr;
    if (*kind == "tool_call_update") {
      item_kind = "tool_call";
      id_member = "toolCallId";
    } else if (*kind == "terminal_update") {
      item_kind = "terminal";
      id_member = "terminalId";
    } else if (*kind == "subagent_update") {
      item_kind = "subagent";
      id_member = "sessionId";
    }
    const std::string* item_id = id_member != nullptr ? str_of(update, id_member) : nullptr;
    if (item_id != nullptr) {
      const Json& caps = update["capabilities"];
      // Any cancel member that is not null counts, an empty object included. Capabilities without
      // one withdraw the permission.
      const bool can_cancel = caps.is_object() && caps.contains("cancel") && !caps["cancel"].is_null();
      auto s = session->state.lock();
      const std::string key = std::string(item_kind) + ":" + *item_id;
      const bool changed = can_cancel ? s->cancellable.insert(key).second : s->cancellable.erase(key) > 0;
      bool matched = false;
      for (auto& item : s->items) {
        if (item.kind == item_kind && item.id == *item_id) {
          item.cancellable = can_cancel;
          matched = true;
        }
      }
      // An item not listed yet needs no message: background_items reads the key when the item
      // appears. A repeated capability changes nothing and sends nothing.
      if (matched && changed) {
        recompute_offturn(*s, session->agent_id, BusyMode::keep);
        session->send_line(msg::Background{});
      }
    }
  }

  // Subagent sessions, so their updates can be routed to the main session.
  if (kind == "subagent_update") {
    if (const std::string* child = str_of(update, "sessionId")) {
      session->state.with([&](HoldState& s) {
        // The parent is the session that sent the update. This comes before the unknown-session
        // check below, so a child announced by a session not recorded yet is kept, and
        // subagent_path resolves it once that session has a parent too.
        s.subagent_parents.insert_or_assign(*child, sid.value_or(s.session_id));
        if (const std::string* title = str_of(update, "title"); title != nullptr && !title->empty()) {
          s.subagent_titles.insert_or_assign(*child, *title);
        }
      });
    }
  }

  if (sid && *sid != session->session_id) {
    const bool known = session->state.with([&](HoldState& s) { return s.subagent_parents.contains(*sid); });
    if (!known) return std::nullopt;
    // A subagent going idle or finishing its replay must not end the main session's turn or
    // replay.
    if (kind == "state_update" || kind == "replay_complete") return std::nullopt;
  }

  if (kind == "replay_complete") {
    session->state.with([](HoldState& s) { s.replaying = false; });
    return std::nullopt;
  }
  if (kind == "terminal_update" || kind == "terminal_output_chunk") {
    if (!has_update) return std::nullopt;
    // The terminal's state is stored even when nothing can be shown. What is shown is the whole
    // rendered text as a tool call's content, not just the new piece.
    auto shown = *kind == "terminal_update" ? loop.v2_terms.on_terminal_update(update)
                                            : loop.v2_terms.on_terminal_chunk(update);
    if (!shown) return std::nullopt;
    return Json{{"sessionId", sid.value_or(session->session_id)},
                {"update",
                 {{"sessionUpdate", "tool_call_update"},
                  {"toolCallId", shown->first},
                  {"content", Json::array({text_content(std::move(shown->second))})}}}};
  }
  if (kind == "state_update") {
    if (has_update) handle_v2_state_update(session, update, loop.v2_terms);
    return std::nullopt;
  }
  return params;
}

// Works out the new state under the lock and leaves the status, settled and turn-end steps until
// the lock is released; end, status_line and settled carry the results across.
void handle_v2_state_update(const std::shared_ptr<Session>& session, const Json& update,
                            const V2Terminals& terms) {
  std::optional<TurnEnd> end;
  std::optional<std::string> status_line;
  bool settled = false;
  {
    auto s = session->state.lock();
    if (const auto bg = update.find("background");
        update.is_object() && bg != update.end() && bg->is_array()) {
      auto items = background_items(*s, terms, *bg);
      s->tasks.clear();
      for (const auto& item : items) s->tasks.push_back(item.label);
      // tasks is rebuilt in any case, but only a list that differs from the stored one is
      // announced. An empty array clears the items; an absent list leaves them.
      if (items != s->items) {
        s->items = std::move(items);
        recompute_offturn(*s, session->agent_id, BusyMode::keep);
        session->send_line(msg::Background{});
      }
    }
    const std::string* state = str_of(update, "state");
    if (state == nullptr) {
      recompute_offturn(*s, session->agent_id, BusyMode::keep);
    } else if (*state == "idle") {
      const bool in_turn = s->turn.has_value();
      // "idle" ends the turn only with a sign that it belongs to this prompt: the prompt was
      // answered, its echo was seen, or the agent ran and does not echo user messages. For an
      // agent that does echo, "running" then "idle" without echo or answer leaves the turn open.
      if (in_turn && (s->prompt_answered || s->echo_seen || (s->running_seen && !s->echoes_user))) {
        v2_turn_end(session, update, *s, end);
      } else {
        // Read before the clear below, so that the end of work outside a turn is reported only
        // when there was such work.
        const bool was_busy = offturn(session->agent_id).busy;
        recompute_offturn(*s, session->agent_id, BusyMode::clear);
        settled = !in_turn && was_busy;
      }
    } else if (*state == "running" || *state == "requires_action") {
      if (s->turn) {
        s->running_seen = true;
        const std::string next = *state == "running" ? "running" : "needs";
        if (s->status != next) status_line = next;
        s->status = next;
        recompute_offturn(*s, session->agent_id, BusyMode::clear);
      } else {
        // Running without an open turn is work the agent does by itself, so it counts as off-turn
        // activity, and a later "idle" can report it settled.
        recompute_offturn(*s, session->agent_id, BusyMode::set);
      }
    } else {
      recompute_offturn(*s, session->agent_id, BusyMode::keep);
    }
  }
  if (status_line) session->send_line(msg::Status{.status = *status_line});
  if (settled) session->send_line(msg::Settled{.finished = false});
  if (end) {
    if (!session->unattended) prefetch_context(session);
    finish_turn(*session, *end);
  }
}

// The flag is true when the result is a subagent's update wrapped for the main session and false
// for the main session's own. nullopt means the update goes no further.
std::optional<std::pair<Json, bool>> v2_route(const std::shared_ptr<Session>& session, LoopState& loop,
                                              Json params) {
  // Must run before update and sid are taken, since it changes params and they point into it.
  loop.v2_terms.inline_tool_terminals(params);
  const Json no_update;
  const Json& update = params.is_object() && params.contains("update") ? params["update"] : no_update;
  const std::string* sid = str_of(params, "sessionId");
  auto path = session->state.with([&](HoldState& s) -> std::optional<std::vector<std::string>> {
    // These titles become the labels in background_items, and they are recorded even when the
    // session cannot be resolved below.
    if (str_of(update, "sessionUpdate") != nullptr &&
        *str_of(update, "sessionUpdate") == "tool_call_update") {
      const std::string* call = str_of(update, "toolCallId");
      const std::string* title = str_of(update, "title");
      if (call != nullptr && title != nullptr && !title->empty())
        s.tool_titles.insert_or_assign(*call, *title);
    }
    if (sid == nullptr) return std::nullopt;
    return subagent_path(s, *sid);
  });
  if (!path) return std::nullopt;
  if (path->empty()) return std::make_pair(std::move(params), false);
  // A subagent's settings and command list are dropped here, as they would otherwise pass for the
  // main session's.
  if (config::is_config_update(params) || acp::available_commands(params)) return std::nullopt;
  Json path_json = Json::array();
  for (auto& p : *path) path_json.push_back(std::move(p));
  // For subagent c under b, the main session receives path ["b", "c"] with the original update
  // nested inside.
  Json wrapped = {
      {"sessionId", session->session_id},
      {"update", {{"sessionUpdate", "vesk_subagent"}, {"path", std::move(path_json)}, {"update", update}}}};
  return std::make_pair(std::move(wrapped), true);
}

}  // namespace talvo::holder

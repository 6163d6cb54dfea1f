// Replies to the holder's own requests (steering prompts, context-usage queries, option switches,
// prompts), told apart by id, and the turn ends they bring.
#include <chrono>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents/holder/holder.h"
#include "agents/transcript/transcript_user.h"
#include "base/common/log.h"
#include "core/config/config.h"

namespace talvo::holder {

namespace {

// Limits for the polling in backend_turn_error. At one look every 20 ms, a Kimi turn gets up to
// about 50 looks and a hermes turn about 5.
constexpr auto kKimiWait = std::chrono::seconds(1);
constexpr auto kHermesWait = std::chrono::milliseconds(100);
constexpr auto kFailurePoll = std::chrono::milliseconds(20);
constexpr std::int64_t kMethodNotFound = -32601;

// The id as an unsigned number: only a JSON integer that is not negative counts.
std::optional<std::uint64_t> unsigned_id(const std::optional<Json>& id) {
  if (!id) return std::nullopt;
  // Unsigned values go first because is_number_integer is true for them too, and one above the
  // int64 range would read as negative and be dropped. So 7 gives 7, while -1, 7.0 and "7" give
  // nothing.
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id->get<std::int64_t>());
  return std::nullopt;
}

// False without an id and also when no turn is running, so a late or repeated reply to a finished
// turn matches nothing.
bool matches_turn(const HoldState& s, std::optional<std::uint64_t> id) { return id && s.turn == id; }

// The returned pointer looks into `v`, so `v` must outlive it. A value that is no object, a
// missing path and a non-string all give null.
const std::string* text_at(const Json& v, const char* pointer) {
  if (!v.is_object()) return nullptr;
  const Json::json_pointer p(pointer);
  if (!v.contains(p)) return nullptr;
  const Json& found = v.at(p);
  return found.is_string() ? found.get_ptr<const std::string*>() : nullptr;
}

// False means the id is no waiting steer, and handle_reply tries the next kind. The entry is
// erased under the state lock, so a second reply with the same id is not taken as a steer again.
bool steer_reply(Session& session, std::uint64_t id, const acp::Rpc& reply) {
  auto steer = session.state.with([&](HoldState& s) -> std::optional<SteerEntry> {
    const auto it = s.steers.find(id);
    if (it == s.steers.end()) return std::nullopt;
    SteerEntry entry = std::move(it->second);
    s.steers.erase(it);
    if (reply.result) {
      transcript::push_user_with_attachments(s.transcript, entry.text, entry.files, entry.attachments);
    }
    return entry;
  });
  if (!steer) return false;
  // A reply with neither result nor error also counts as not injected, just without a log line.
  const bool injected = reply.result.has_value();
  if (!injected && reply.error) {
    log::write_stderr(fmt::format("holder: steer {} not inserted: {}\n", steer->id,
                                  turn_failure::error_text(*reply.error)));
  }
  session.send_line(msg::Steered{.id = steer->id, .injected = injected});
  return true;
}

// Several prefetches can be open at once, and only the newest may fill the usage. With 4 and 5
// open, a reply to 4 is claimed and erased, but its result is dropped because prefetch_id is 5.
bool prefetch_reply(Session& session, std::uint64_t id, const acp::Rpc& reply) {
  bool unsupported = false;
  const bool ours = session.state.with([&](HoldState& s) {
    if (s.prefetches.erase(id) == 0) return false;
    // `value` throws on anything but an object, hence the check before it. A missing code becomes
    // null, which is no integer, so such an error leaves prefetching on.
    if (reply.error && reply.error->is_object() && reply.error->value("code", Json()).is_number_integer() &&
        (*reply.error)["code"].get<std::int64_t>() == kMethodNotFound) {
      s.prefetch_on = false;
      unsupported = true;
    } else if (s.prefetch_id == id && !reply.error && reply.result) {
      s.context_usage = *reply.result;
    }
    return true;
  });
  if (unsupported) {
    log::write_stderr(
        "holder: backend has no _vesk/context_usage; not prefetching the context breakdown again\n");
  }
  return ours;
}

bool switch_reply(Session& session, std::uint64_t id, const acp::Rpc& reply) {
  auto done = session.state.with([&](HoldState& s) -> std::optional<msg::ConfigDone> {
    const auto it = s.pending.find(id);
    if (it == s.pending.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's element.
    const PendingSet pending = std::move(it->second);
    s.pending.erase(it);
    std::optional<std::string> message;
    if (reply.error) {
      const Json& e = *reply.error;
      // The most specific text wins: data.message, then data as a plain string, then message. An
      // error {"message":"Bad","data":{"message":"No such model"}} reports "No such model".
      const std::string* text = text_at(e, "/data/message");
      if (text == nullptr) text = text_at(e, "/data");
      if (text == nullptr) text = text_at(e, "/message");
      message = text != nullptr ? *text : std::string("switch failed");
    } else if (s.grok_models) {
      // These options are rebuilt from the catalog kept in the state, not read from the reply; a
      // switch without a model leaves them unchanged.
      if (pending.model)
        s.options = config::grok_options_from_catalog(s.grok_catalog, *pending.model, pending.effort);
    } else if (reply.result && reply.result->is_object()) {
      const auto opts = reply.result->find("configOptions");
      if (opts != reply.result->end() && opts->is_array()) s.options = config::normalize_options(*opts);
    }
    // The config goes out after a failed switch too, and then shows the options still in force.
    return msg::ConfigDone{.id = pending.id,
                           .ok = !reply.error.has_value(),
                           .message = std::move(message),
                           .config = config::state(s.options, s.usage)};
  });
  if (!done) return false;
  session.send_line(std::move(*done));
  return true;
}

// What the backend's own traces say about a failed turn: the Kimi log, the hermes stderr.
std::optional<std::string> backend_turn_error(Session& session, std::optional<std::uint64_t> id) {
  std::optional<turn_failure::KimiTurn> kimi;
  bool hermes = false;
  std::string session_id;
  if (!session.state.with([&](HoldState& s) {
        if (!matches_turn(s, id)) return false;
        // Taken out of the state so that it can be polled without holding the lock; a reply that
        // does not match the turn leaves it there.
        kimi = std::exchange(s.kimi_turn, std::nullopt);
        hermes = s.backend == "hermes";
        session_id = s.session_id;
        return true;
      })) {
    return std::nullopt;
  }
  if (!kimi && !hermes) return std::nullopt;
  const auto deadline = sync::deadline_after(kimi ? sync::Clock::duration(kKimiWait) : kHermesWait);
  for (;;) {
    // The lock is free between rounds, so the turn may end meanwhile; the wait then stops without
    // a text.
    if (!session.state.with([&](HoldState& s) { return matches_turn(s, id); })) return std::nullopt;
    if (kimi) {
      auto outcome = kimi->poll();
      if (auto* failed = std::get_if<turn_failure::KimiTurn::Failed>(&outcome))
        return std::move(failed->text);
    }
    if (hermes) {
      const auto lines = session.stderr_tail ? session.stderr_tail() : std::vector<std::string>{};
      if (auto text = turn_failure::hermes_error(lines, session_id)) return text;
    }
    // Checked after the look at the traces, so they are read at least once however short the wait.
    if (sync::Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kFailurePoll);
  }
}

// Looser than matches_turn: an error without a usable id ends whatever turn is running, while an
// id of another turn is ignored.
void error_end(Session& session, std::optional<std::uint64_t> id, std::string text) {
  TurnEnd end;
  const bool ended = session.state.with([&](HoldState& s) {
    if (!s.turn || (id && *id != *s.turn)) return false;
    // Emptying the turn under the lock lets only one reply end it; a later one finds no turn and
    // sends nothing.
    end.turn = *std::exchange(s.turn, std::nullopt);
    if (session.speaks_v2) {
      s.prompt_answered = false;
      s.running_seen = false;
      s.echo_seen = false;
      s.message_id.reset();
    }
    s.status = "error";
    end.base = std::exchange(s.changes_base, std::nullopt);
    // Must follow the emptying of `turn`, which recompute_offturn counts as busy.
    recompute_offturn(s, session.agent_id, BusyMode::keep);
    return true;
  });
  if (!ended) return;
  end.error = std::move(text);
  finish_turn(session, end);
}

void result_end(Session& session, std::optional<std::uint64_t> id, const Json& result) {
  std::string stop = "end_turn";
  if (result.is_object()) {
    if (const auto it = result.find("stopReason"); it != result.end() && it->is_string())
      stop = it->get<std::string>();
  }
  const bool cancelled = stop == "cancelled";
  std::optional<std::string> failure;
  if (!cancelled) {
    failure = turn_failure::metadata_error(result);
    // This can block the calling thread for about a second, so it runs outside the lock and the
    // turn is matched again below.
    if (!failure) failure = backend_turn_error(session, id);
  }
  TurnEnd end;
  const bool ended = session.state.with([&](HoldState& s) {
    if (!matches_turn(s, id)) return false;
    if (!cancelled) {
      // Taken even when a failure is already known, so it cannot be blamed on the next turn. The
      // order is reply metadata, backend traces, last_error, then the fixed text: a bare "failed"
      // stop ends up with kNoResponseText.
      auto taken = std::exchange(s.last_error, std::nullopt);
      if (!failure) failure = std::move(taken);
      if (!failure && (s.no_reply || stop == "failed" || stop == "error"))
        failure = std::string(kNoResponseText);
    }
    end.turn = *std::exchange(s.turn, std::nullopt);
    s.status = failure ? "error" : "idle";
    end.base = std::exchange(s.changes_base, std::nullopt);
    recompute_offturn(s, session.agent_id, BusyMode::keep);
    return true;
  });
  if (!ended) return;
  end.stop_reason = std::move(stop);
  end.error = std::move(failure);
  finish_turn(session, end);
}

}  // namespace

// Changes go out before the closing lines. A failed turn closes with the error alone, without
// PromptDone or the idle status.
void finish_turn(Session& session, const TurnEnd& end) {
  if (end.base) emit_changes(end.base->second, end.base->first, session);
  if (end.error) {
    session.send_line(msg::Error{.message = *end.error, .turn = end.turn});
    return;
  }
  session.send_line(msg::PromptDone{.id = end.turn, .stop_reason = end.stop_reason});
  session.send_line(msg::Status{.status = "idle"});
}

void handle_reply(const std::shared_ptr<Session>& session, const acp::Rpc& reply) {
  const auto id = unsigned_id(reply.id);
  if (id) {
    // Each helper claims a reply only if its id is waiting in that helper's own table; what nobody
    // claims is treated as the prompt's answer.
    if (steer_reply(*session, *id, reply)) return;
    if (prefetch_reply(*session, *id, reply)) return;
    if (switch_reply(*session, *id, reply)) return;
  }
  // Here a result only marks the prompt as answered and leaves the turn running; an error ends it
  // at once.
  if (session->speaks_v2) {
    if (reply.result) {
      session->state.with([&](HoldState& s) {
        if (!matches_turn(s, id)) return;
        s.prompt_answered = true;
        // Cleared first, so a result without a messageId does not keep an earlier one.
        s.message_id.reset();
        if (reply.result->is_object()) {
          if (const auto it = reply.result->find("messageId"); it != reply.result->end() && it->is_string()) {
            s.message_id = it->get<std::string>();
          }
        }
      });
    } else if (reply.error) {
      error_end(*session, id, turn_failure::error_text(*reply.error));
    }
    return;
  }
  // Replies to prefetches have returned above, so one prefetch does not set off another. The
  // request leaves before result_end, which may wait on the backend's traces.
  if (!session->unattended) prefetch_context(session);
  if (reply.result) {
    result_end(*session, id, *reply.result);
  } else if (reply.error) {
    error_end(*session, id, turn_failure::error_text(*reply.error));
  }
}

}  // namespace talvo::holder

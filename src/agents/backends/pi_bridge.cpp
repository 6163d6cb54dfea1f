/*
 * Lets the runtime talk to pi as if it were an ACP agent, by translating the runtime's JSON-RPC
 * messages into pi's line commands and pi's events and responses back. Bridge is the translator
 * and does no input or output: it keeps the open requests and returns effects, which apply puts on
 * queues. spawn starts pi and three threads: one writes pi's input, one runs bridge_loop, one
 * reads its error output. The Bridge object lives on the bridge thread alone, so it needs no lock.
 * When pi's output ends, that thread closes the queues, which ends the writer and tells the
 * runtime.
 */
#include "agents/backends/pi_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "agents/acp/acp_names.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/task_group.h"

namespace talvo::pi {
namespace {
namespace bridge_local {

using error::Error;

// The error text for a request whose place was taken by a newer one of the same kind.
constexpr std::string_view kSuperseded = "superseded";

// Read once for each spawn, so a change through set_max_line_bytes affects only children started
// afterwards. Atomic because the setter and spawn may run on different threads.
std::atomic<std::size_t> g_max_line{acp::kMaxLineBytes};

// The pointer refers into `v` and is valid only as long as `v` is. A value that is not an object
// has no members and gives null instead of an exception.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Returns a copy, with JSON null for a missing member, so a missing member and one that is null
// look the same to the caller.
Json member_or_null(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m ? *m : Json();
}

bool is_assistant(const Json& message) { return s(message, "role") == "assistant"; }

// These helpers fill only the field that goes with the target: the line for pi, the message for
// the two runtime queues.
Effect to_pi(std::string line) { return Effect{Effect::To::pi, std::move(line), {}}; }
Effect to_incoming(acp::Rpc msg) { return Effect{Effect::To::incoming, {}, std::move(msg)}; }
Effect to_replies(acp::Rpc msg) { return Effect{Effect::To::replies, {}, std::move(msg)}; }

// The answer a displaced request gets at once.
Effect superseded(const Json& id) { return to_replies(acp::Rpc::err(id, kSuperseded)); }

}  // namespace bridge_local
}  // namespace

// A member of another type counts as missing, so callers can put a default behind it with value_or
// and compare the result directly with a text.
std::optional<std::string> s(const Json& v, std::string_view key) {
  const Json* m = bridge_local::member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

Json chunk(std::string_view kind, std::string_view text) {
  return Json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}

// Turns one pi event into results for deliver and changes nothing but `turn`. An event without a
// text "type", or of a type not handled here, gives no result.
std::vector<Out> on_event(const Json& event, TurnState& turn) {
  using bridge_local::member_or_null;
  const auto type = s(event, "type");
  if (!type) return {};
  std::vector<Out> out;
  if (*type == "message_start") {
    // Each assistant message starts as not streamed. message_end relies on this to decide whether
    // its full text still has to be sent.
    if (bridge_local::is_assistant(member_or_null(event, "message"))) turn.streamed = false;
  } else if (*type == "message_update") {
    const Json update = member_or_null(event, "assistantMessageEvent");
    if (!update.is_object()) return out;
    // "delta" is preferred and "text" is the fallback; an update with neither, or with an empty
    // one, is dropped.
    auto text = s(update, "delta");
    if (!text) text = s(update, "text");
    if (!text || text->empty()) return out;
    const std::string kind = s(update, "type").value_or("");
    // Tested before "text" so that a type naming both counts as a thought. "thinking_delta"
    // becomes a thought chunk and "text_delta" a message chunk; a type with none of these words
    // sends nothing.
    if (kind.find("thinking") != std::string::npos || kind.find("reasoning") != std::string::npos) {
      out.push_back({Out::Update{chunk("agent_thought_chunk", *text)}});
    } else if (kind.find("text") != std::string::npos) {
      // Only answer text sets this. A message that streamed nothing but thoughts still gets its
      // text from message_end.
      turn.streamed = true;
      out.push_back({Out::Update{chunk("agent_message_chunk", *text)}});
    }
  } else if (*type == "message_end") {
    const Json message = member_or_null(event, "message");
    if (!bridge_local::is_assistant(message)) return out;
    if (s(message, "stopReason") == "error") {
      // The error is kept, not sent, because a prompt request gets a single answer and that is
      // given on agent_settled.
      turn.error = s(message, "errorMessage").value_or("pi provider error");
      return out;
    }
    const Json content = member_or_null(message, "content");
    // Text that was streamed must not be sent a second time. Otherwise the text parts are joined
    // without a separator, so "ab" and "cd" become one chunk "abcd".
    if (turn.streamed || !content.is_array()) return out;
    std::string text;
    for (const auto& part : content) {
      if (s(part, "type") != "text") continue;
      if (auto t = s(part, "text")) text += *t;
    }
    if (!text.empty()) out.push_back({Out::Update{chunk("agent_message_chunk", text)}});
  } else if (*type == "tool_execution_start") {
    // The tool call id is passed on unchanged, whatever its JSON type, so that the later
    // tool_call_update names the same call.
    out.push_back({Out::Update{Json{{"sessionUpdate", "tool_call"},
                                    {"toolCallId", member_or_null(event, "toolCallId")},
                                    {"title", s(event, "toolName").value_or("tool")},
                                    {"status", "in_progress"},
                                    {"rawInput", member_or_null(event, "args")}}}});
  } else if (*type == "tool_execution_end") {
    // Only a literal true means failure; a missing "isError" or one of another type counts as
    // completed.
    const bool failed = member_or_null(event, "isError") == Json(true);
    out.push_back({Out::Update{Json{{"sessionUpdate", "tool_call_update"},
                                    {"toolCallId", member_or_null(event, "toolCallId")},
                                    {"status", failed ? "failed" : "completed"},
                                    {"rawOutput", member_or_null(event, "result")}}}});
  } else if (*type == "agent_settled") {
    // A stored error wins over a cancel. Taking it with exchange also empties the slot, so it is
    // reported once.
    if (auto error = std::exchange(turn.error, std::nullopt)) {
      out.push_back({Out::Fail{std::move(*error)}});
    } else {
      out.push_back({Out::Stop{turn.cancelled ? "cancelled" : "end_turn"}});
    }
  } else if (*type == "extension_ui_request") {
    if (auto question = ui_request_to_ask(event)) out.push_back({Out::Ask{std::move(*question)}});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The translation

Effects Bridge::from_runtime(std::string_view text) {
  Effects out;
  auto msg = acp::Rpc::parse(text);
  if (!msg) return out;
  // A message with a method is a request or notification from the runtime. One without is the
  // answer to a question that deliver sent out earlier.
  if (msg->method) {
    on_request(*msg, out);
  } else {
    on_answer(*msg, out);
  }
  return out;
}

Effects Bridge::from_pi(std::string_view line) {
  Effects out;
  // Parsing without exceptions: a line that is not JSON comes back as discarded and is ignored, so
  // stray output from pi does not end the bridge.
  const Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded()) return out;
  // Responses answer commands the bridge sent and are matched to open requests; everything else is
  // treated as an event of the running turn.
  if (value.is_object() && s(value, "type") == "response") {
    on_response(value, out);
  } else {
    deliver(on_event(value, turn_), out);
  }
  return out;
}

void Bridge::on_request(const acp::Rpc& msg, Effects& out) {
  const std::string& method = *msg.method;
  const Json id = msg.id.value_or(Json());
  const Json params = msg.params.value_or(Json());
  if (method == "initialize") {
    out.push_back(bridge_local::to_replies(acp::Rpc::with_result(id, initialize_result())));
  } else if (method == "session/new") {
    // There is one slot for each kind of request. The older request is answered before its id is
    // overwritten, since afterwards nothing would remember that it is owed a reply.
    if (pending_new_) out.push_back(bridge_local::superseded(*pending_new_));
    pending_new_ = id;
    out.push_back(bridge_local::to_pi(std::string(kNewStateLine)));
  } else if (method == "session/load" || method == "session/resume") {
    if (pending_open_) out.push_back(bridge_local::superseded(pending_open_->id));
    // The wanted session id is kept because on_response compares it with the one pi reports.
    pending_open_ = Open{id, s(params, "sessionId").value_or("")};
    out.push_back(bridge_local::to_pi(std::string(kOpenStateLine)));
  } else if (method == "session/prompt") {
    // A fresh turn state keeps a cancel or an error of the previous turn from deciding how this
    // one ends.
    turn_ = TurnState{};
    // A displaced prompt ends with a normal result whose stop reason is "cancelled", unlike the
    // other displaced requests, which get an error.
    if (pending_prompt_) {
      out.push_back(bridge_local::to_replies(
          acp::Rpc::with_result(*pending_prompt_, Json{{"stopReason", "cancelled"}})));
    }
    pending_prompt_ = id;
    const Json blocks = bridge_local::member_or_null(params, "prompt");
    // A "prompt" that is missing or not an array is sent on as an empty list of blocks.
    out.push_back(bridge_local::to_pi(json::dump(prompt_cmd(blocks.is_array() ? blocks : Json::array()))));
  } else if (method == "session/cancel") {
    // The cancel itself gets no reply. The flag makes the coming agent_settled finish the open
    // prompt with "cancelled" instead of "end_turn".
    turn_.cancelled = true;
    out.push_back(bridge_local::to_pi(std::string(kAbortLine)));
  } else if (method == "session/set_config_option") {
    on_option_change(id, params, out);
  }
}

void Bridge::on_answer(const acp::Rpc& msg, Effects& out) {
  const Json id = msg.id.value_or(Json());
  // Question ids are stored as text. A string id is used as it is, because dumping it would add
  // quotes; any other id is dumped, so 7 looks up "7".
  const std::string key = id.is_string() ? id.get<std::string>() : json::dump(id);
  const auto open = questions_.find(key);
  // An unknown id is ignored. The entry is erased below, so a second answer to the same question
  // ends here too.
  if (open == questions_.end()) return;
  // The kind is moved out before the erase, which destroys the entry that holds it.
  const std::string kind = std::move(open->second);
  questions_.erase(open);
  // An answer without a result, such as an error, is passed on as an empty object, so pi still
  // gets a response to its question.
  const Json answer = msg.result.value_or(Json::object());
  out.push_back(bridge_local::to_pi(json::dump(answer_to_response(kind, key, answer))));
}

void Bridge::on_option_change(const Json& id, const Json& params, Effects& out) {
  const auto config_id = s(params, "configId");
  const std::string value = s(params, "value").value_or("");
  std::optional<std::string> command;
  if (config_id == "model") {
    const auto choice = split_model_value(value);
    // A bad value is refused before pending_change_ is touched, so it neither displaces a change
    // already under way nor reaches pi.
    if (!choice) {
      out.push_back(bridge_local::to_replies(acp::Rpc::err(id, "bad model value")));
      return;
    }
    command = json::dump(set_model_cmd(*choice));
  } else if (config_id == "effort") {
    // The level is not checked here; if pi refuses it, on_option_answer reports that.
    command = json::dump(set_level_cmd(value));
  } else {
    out.push_back(bridge_local::to_replies(acp::Rpc::err(id, "unknown config option")));
    return;
  }
  if (pending_change_) out.push_back(bridge_local::superseded(pending_change_->id));
  // The value is remembered because it becomes the current level only once pi has agreed to it.
  pending_change_ = OptionChange{id, *config_id, value};
  out.push_back(bridge_local::to_pi(std::move(*command)));
}

// The two fields treat missing data differently: without a model object the current model is
// cleared, but without a "thinkingLevel" the earlier level stays.
void Bridge::adopt_state(const Json& data) {
  const Json* model = bridge_local::member(data, "model");
  current_model_ = model && model->is_object() ? std::optional<Json>(*model) : std::nullopt;
  if (auto level = s(data, "thinkingLevel")) level_ = std::move(*level);
}

// Opening a session takes two exchanges with pi: first its state, then its list of models. The
// reply is parked here in between, because its configOptions need both.
void Bridge::await_options(OptionReply reply, Effects& out) {
  if (pending_options_) out.push_back(bridge_local::superseded(pending_options_->id));
  pending_options_ = std::move(reply);
  out.push_back(bridge_local::to_pi(std::string(kModelsLine)));
}

void Bridge::on_response(const Json& response, Effects& out) {
  const Json data = bridge_local::member_or_null(response, "data");
  const auto id = s(response, "id");
  if (id == "bridge-new") {
    if (!pending_new_) return;
    // Taking the request also empties the slot, so a repeated response finds nothing open and is
    // ignored. The other branches follow the same pattern.
    const Json request = *std::exchange(pending_new_, std::nullopt);
    adopt_state(data);
    // For session/new the reply carries pi's session id, with "pi" as the fallback when the state
    // names none.
    await_options(OptionReply{request, s(data, "sessionId").value_or("pi")}, out);
  } else if (id == "bridge-open") {
    if (!pending_open_) return;
    const Open request = *std::exchange(pending_open_, std::nullopt);
    // If the runtime asked for "abc" and pi's state says "xyz", the load fails here. State and
    // options are left as they were.
    if (s(data, "sessionId").value_or("") != request.session_id) {
      out.push_back(bridge_local::to_replies(acp::Rpc::err(request.id, "couldn't load that session")));
      return;
    }
    adopt_state(data);
    // No session id is set for a load or resume, so the reply holds only configOptions; the
    // runtime already knows the id.
    await_options(OptionReply{request.id, std::nullopt}, out);
  } else if (id == "bridge-models") {
    // The list is stored even when no reply is waiting, and a response without an array keeps the
    // earlier list.
    if (const Json* models = bridge_local::member(data, "models"); models && models->is_array())
      models_ = *models;
    if (!pending_options_) return;
    const OptionReply reply = *std::exchange(pending_options_, std::nullopt);
    Json result{{"configOptions", config_options(models_, current_model_, level_)}};
    if (reply.session_id) result["sessionId"] = *reply.session_id;
    out.push_back(bridge_local::to_replies(acp::Rpc::with_result(reply.id, std::move(result))));
  } else if (id == kSetModelId || id == kSetLevelId) {
    // Either option command leads here; the id tells on_option_answer whether the model or the
    // level was set.
    on_option_answer(*id, response, out);
  } else if (s(response, "command") == "prompt" &&
             bridge_local::member_or_null(response, "success") == Json(false)) {
    // Only a refused prompt is answered here. An accepted one stays open until agent_settled,
    // because its reply has to state how the turn ended.
    if (!pending_prompt_) return;
    const Json request = *std::exchange(pending_prompt_, std::nullopt);
    out.push_back(bridge_local::to_replies(
        acp::Rpc::err(request, s(response, "error").value_or("pi rejected the prompt"))));
  }
}

void Bridge::on_option_answer(std::string_view which, const Json& response, Effects& out) {
  if (!pending_change_) return;
  const OptionChange change = *std::exchange(pending_change_, std::nullopt);
  const bool model = which == kSetModelId;
  // Only a literal true is success; a response that lacks the field counts as a refusal. The
  // prompt check in on_response is the other way round and needs a literal false.
  if (bridge_local::member_or_null(response, "success") != Json(true)) {
    const auto error = s(response, "error");
    out.push_back(bridge_local::to_replies(acp::Rpc::err(change.id, error   ? *error
                                                                    : model ? "pi rejected the model"
                                                                            : "pi rejected the level")));
    return;
  }
  if (model) {
    // pi's own description of the model is stored, not the value asked for. If the response
    // carries no object, the previous model stays.
    if (const Json* data = bridge_local::member(response, "data"); data && data->is_object())
      current_model_ = *data;
  } else {
    level_ = change.value;
  }
  // The reply carries the whole option list, rebuilt from the state just updated, for a model
  // change as well as a level change.
  out.push_back(bridge_local::to_replies(acp::Rpc::with_result(
      change.id, Json{{"configOptions", config_options(models_, current_model_, level_)}})));
}

void Bridge::deliver(std::vector<Out> items, Effects& out) {
  for (auto& item : items) {
    if (auto* update = std::get_if<Out::Update>(&item.item)) {
      out.push_back(bridge_local::to_incoming(
          acp::Rpc::notify("session/update", Json{{"update", std::move(update->update)}})));
    } else if (auto* ask = std::get_if<Out::Ask>(&item.item)) {
      // The kind is recorded before the question goes out, because the runtime's answer does not
      // carry it and answer_to_response needs it.
      questions_[ask->question.id] = ask->question.kind;
      out.push_back(bridge_local::to_incoming(acp::Rpc::req_with_id(
          Json(ask->question.id), std::string(acp::kAskUserQuestion), std::move(ask->question.params))));
    } else if (auto* stop = std::get_if<Out::Stop>(&item.item)) {
      // Without an open prompt, for instance after pi refused it, the end of a turn has nobody to
      // answer and is skipped. The items after it are still delivered.
      if (!pending_prompt_) continue;
      const Json request = *std::exchange(pending_prompt_, std::nullopt);
      out.push_back(bridge_local::to_replies(
          acp::Rpc::with_result(request, Json{{"stopReason", std::move(stop->reason)}})));
    } else if (auto* failed = std::get_if<Out::Fail>(&item.item)) {
      if (!pending_prompt_) continue;
      const Json request = *std::exchange(pending_prompt_, std::nullopt);
      out.push_back(bridge_local::to_replies(acp::Rpc::err(request, failed->message)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The child and its threads

namespace {
namespace bridge_io {

using error::Error;

// Reads of pi's stdout.
constexpr std::size_t kReadChunk = 8192;
// The storage the line buffer may keep between lines; a longer line gives it back once taken.
constexpr std::size_t kKeptLineBuffer = std::size_t{1} << 20;

// pi's stdout split into lines without ever blocking on a partial one, so the bridge can wait for
// pi and for the runtime at once. A line longer than the cap is dropped as it arrives.
class PiLines {
 public:
  // The descriptor is borrowed: this class does not close it, so the caller has to keep it open
  // for as long as it is read.
  PiLines(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  int fd() const { return fd_; }
  bool ended() const { return ended_; }

  // The next whole line already read; at the end of pi's output also its last unterminated line.
  std::optional<std::string> take() {
    // A long line arrives in many reads; what was searched before is not searched again.
    const auto newline = buf_.find('\n', std::max(start_, scanned_));
    if (newline == std::string::npos) {
      scanned_ = buf_.size();
      // An unterminated rest is held back while pi may still add to it. Once the output has ended
      // it is handed out one time, and the buffer is emptied so the next call gives none.
      if (!ended_ || start_ >= buf_.size()) return std::nullopt;
      std::string last = buf_.substr(start_);
      buf_.clear();
      start_ = 0;
      scanned_ = 0;
      return last;
    }
    std::string line = buf_.substr(start_, newline - start_);
    // Taking a line only moves the start forward. Erasing here would shift the rest of the buffer
    // for each short line; fill does it once for all lines taken.
    start_ = newline + 1;
    scanned_ = start_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Reads what is there; a read error counts as the end.
  void fill() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      // Positions shift with the erased front; the min keeps the unsigned value from wrapping
      // below zero.
      scanned_ -= std::min(scanned_, start_);
      start_ = 0;
      text::release_spare(buf_, kKeptLineBuffer);
    }
    std::array<char, kReadChunk> got;
    for (;;) {
      // At most one successful read for each call; the loop repeats only for an interrupted one.
      // The caller thus gets back to the runtime's messages after 8192 bytes at most.
      const ssize_t n = ::read(fd_, got.data(), got.size());
      if (n < 0 && errno == EINTR) continue;
      // Nothing to read just now is not the end of the output; the caller polls again.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        ended_ = true;
        return;
      }
      append(std::string_view(got.data(), static_cast<std::size_t>(n)));
      return;
    }
  }

 private:
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto newline = bytes.find('\n');
      const bool ends = newline != std::string_view::npos;
      // A piece runs up to and including the next line feed, or to the end of the bytes when there
      // is none.
      const std::size_t piece = ends ? newline + 1 : bytes.size();
      // Inside a line already given up, bytes are thrown away up to its line feed; normal reading
      // resumes right after it.
      if (skipping_) {
        bytes.remove_prefix(piece);
        skipping_ = !ends;
        continue;
      }
      buf_.append(bytes.substr(0, piece));
      bytes.remove_prefix(piece);
      // The line feed does not count towards the cap. With a cap of 5, "hello\n" is a piece of 6
      // and measures 5, so it is kept, while "hello!" measures 6 and is dropped before its end has
      // even arrived.
      if (open_ + piece - (ends ? 1 : 0) > max_line_) {
        log::write_stderr(fmt::format("pi: dropped a stdout line longer than {} bytes\n", max_line_));
        buf_.resize(buf_.size() - open_ - piece);
        open_ = 0;
        skipping_ = !ends;
        continue;
      }
      open_ = ends ? 0 : open_ + piece;
    }
  }

  int fd_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // buf_ before this holds no line feed at or after start_
  std::size_t open_ = 0;     // bytes of the unterminated line at the end of buf_
  bool ended_ = false;
  // True from the moment a line is dropped until its line feed is seen, which also means each
  // dropped line is logged only once.
  bool skipping_ = false;
};

// Where the bridge's effects go. Commands for pi are queued for pi's stdin writer, so the bridge
// never waits for pi to read and keeps reading pi's output meanwhile; a command pi can no longer
// take is lost.
struct Queues {
  sync::Sender<std::string> to_pi;
  sync::Sender<acp::Rpc> incoming;
  sync::Sender<acp::Rpc> replies;
};

// Effects are sent in the order the bridge produced them, so the order within each queue is kept.
// Results of send are ignored because a closed queue only means that the other side has gone.
void apply(const Queues& queues, Effects effects) {
  for (auto& e : effects) {
    switch (e.to) {
      case Effect::To::pi: (void)queues.to_pi.send(std::move(e.line)); break;
      case Effect::To::incoming: (void)queues.incoming.send(std::move(e.msg)); break;
      case Effect::To::replies: (void)queues.replies.send(std::move(e.msg)); break;
    }
  }
}

void bridge_loop(int out_fd, std::size_t max_line, sync::Receiver<std::string>& from_runtime,
                 const Queues& queues) {
  const int flags = ::fcntl(out_fd, F_GETFL);
  // Without O_NONBLOCK a read with nothing waiting could hold the thread and leave the runtime's
  // messages lying.
  if (flags >= 0) (void)::fcntl(out_fd, F_SETFL, flags | O_NONBLOCK);
  auto wake = std::make_shared<sync::Signal>();
  from_runtime.set_waker(wake);
  const int wake_fd = wake->pollable();
  PiLines pi(out_fd, max_line);
  Bridge bridge;
  bool runtime_open = true;
  std::minstd_rand coin(static_cast<unsigned>(std::random_device{}()));

  const auto from_pi = [&] {
    auto line = pi.take();
    if (!line) return false;
    apply(queues, bridge.from_pi(*line));
    return true;
  };
  const auto from_rt = [&] {
    if (!runtime_open) return false;
    auto text = from_runtime.try_recv();
    if (!text) {
      // A closed queue is not asked again, but pi's output is still read until it ends.
      if (text.error() == sync::RecvError::closed) runtime_open = false;
      return false;
    }
    apply(queues, bridge.from_runtime(*text));
    return true;
  };

  for (;;) {
    // A random order on each pass keeps a busy source from starving the other.
    const bool pi_first = (coin() & 1U) != 0;
    // One item from one source is handled in each pass, and poll is reached only when both have
    // nothing. That matters because lines already in the buffer do not make the descriptor
    // readable, so waiting earlier could leave them stuck.
    if (pi_first ? (from_pi() || from_rt()) : (from_rt() || from_pi())) continue;
    // Checked only after take has found nothing more, so the lines read before the end are still
    // translated.
    if (pi.ended()) return;
    // poll ignores an entry whose descriptor is -1, which switches the second one off once the
    // runtime has closed its queue or when there is no wake-up descriptor.
    std::array<pollfd, 2> fds{pollfd{pi.fd(), POLLIN, 0}, pollfd{-1, POLLIN, 0}};
    if (runtime_open && wake_fd >= 0) fds[1].fd = wake_fd;
    // Without a descriptor for the wake-up the runtime's queue is looked at every 50 ms.
    const int timeout = runtime_open && wake_fd < 0 ? 50 : -1;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    // An interrupted poll is not a failure: both revents are still 0 from the set-up, so the loop
    // simply starts again.
    if (ready < 0 && errno != EINTR) {
      log::write_stderr(fmt::format("pi: bridge poll failed: {}\n", Error::last_os_error().fmt()));
      return;
    }
    // The wake-up is taken before the queue is looked at again in the next pass. The other order
    // could swallow the signal for a message that arrived in between.
    if (fds[1].revents != 0) (void)wake->take();
    // Any event counts, not just POLLIN: a hang-up or an error has to reach the read in fill,
    // which then marks the end.
    if (fds[0].revents != 0) pi.fill();
  }
}

}  // namespace bridge_io
}  // namespace

// The session option goes after the configured arguments, and only when a session is to be
// reopened.
std::vector<std::string> spawn_args(const std::vector<std::string>& args,
                                    const std::optional<std::string>& session_id) {
  std::vector<std::string> out = args;
  if (session_id) {
    out.emplace_back("--session");
    out.push_back(*session_id);
  }
  return out;
}

// Starts pi and hands back a child that the runtime can use like a native ACP agent. After the
// process has started, each failure has to go through one of the give_up helpers, or pi would be
// left running.
Result<acp::AcpChild> spawn(std::string_view program, const std::vector<std::string>& args,
                            const acp::EnvPairs& env, const std::filesystem::path& cwd,
                            const std::optional<std::string>& session_id, proc::AtExit at_exit) {
  proc::Command cmd;
  cmd.program = std::string(program);
  cmd.args = spawn_args(args, session_id);
  cmd.cwd = cwd;
  cmd.at_exit = at_exit;
  for (const auto& [key, value] : env) cmd.set_env(key, value);
  auto started = proc::Child::spawn(cmd);
  if (!started) return fail(started.error());
  auto child = std::make_shared<proc::Child>(std::move(*started));
  // Kills pi's whole process group and then waits for pi, so that a failed start leaves no zombie
  // behind.
  const auto give_up = [&](error::Error e) -> Result<acp::AcpChild> {
    child->kill_group(SIGKILL);
    (void)child->wait();
    return fail(std::move(e));
  };
  // The reading threads get descriptors of their own, so how long these stay open does not depend
  // on the Child object.
  auto out = proc::dup_fd(child->stdout_fd());
  if (!out) return give_up(out.error());
  auto err = proc::dup_fd(child->stderr_fd());
  if (!err) return give_up(err.error());

  // Four queues: runtime text to the bridge, lines to pi, and two back to the runtime, for pi's
  // own messages and for replies. They are unbounded, so a slow reader does not hold up a sender.
  auto [out_tx, out_rx] = sync::Channel<std::string>::unbounded();
  auto [pi_tx, pi_rx] = sync::Channel<std::string>::unbounded();
  auto [in_tx, in_rx] = sync::Channel<acp::Rpc>::unbounded();
  auto [rep_tx, rep_rx] = sync::Channel<acp::Rpc>::unbounded();
  auto tail = std::make_shared<acp::StderrTail>();
  const pid_t pid = child->pid();
  const std::size_t max_line = bridge_local::g_max_line.load();
  // Stopping the threads (the exit path stops every group) ends pi itself, and with it its output.
  const std::weak_ptr<proc::Child> weak_child = child;
  // Holds pi only weakly, so a stop callback does not keep the Child alive; once it is gone the
  // call does nothing.
  const auto kill_child = [weak_child] {
    if (auto c = weak_child.lock()) c->kill_group(SIGKILL);
  };

  auto group = std::make_unique<sync::TaskGroup>(fmt::format("pi-{}", pid));
  // The threads that have started end once pi is gone and the queues are closed; the group joins
  // them on the way out.
  const auto give_up_started = [&](error::Error e) {
    out_tx.close();
    pi_tx.close();
    return give_up(std::move(e));
  };
  auto writer_started = group->start(fmt::format("pi-in-{}", pid), [child, rx = std::move(pi_rx), kill_child,
                                                                    pid](std::stop_token token) mutable {
    // Ends pi when a stop is requested, even while this thread is blocked writing. If the stop
    // came before this line, the callback runs at once.
    const std::stop_callback end_child(token, kill_child);
    if (auto why = sync::contain([&] { acp::write_lines(*child, rx); })) {
      log::write_stderr(fmt::format("pi: agent {}: stdin writer failed: {}; ending it\n", pid, *why));
      kill_child();
    }
    // pi sees the end of its input; later commands are dropped.
    rx.close();
    // Reached after a normal end as well as after a failure, so pi is not left waiting for more
    // input.
    child->close_stdin();
  });
  if (!writer_started) return give_up_started(writer_started.error());
  // The senders are copied into the bridge's Queues. spawn keeps its own pi_tx, which
  // give_up_started needs if a later thread fails to start.
  auto bridge_started = group->start(
      fmt::format("pi-bridge-{}", pid),
      [fd = std::move(*out), rx = std::move(out_rx), queues = bridge_io::Queues{pi_tx, in_tx, rep_tx},
       kill_child, pid, max_line](std::stop_token token) mutable {
        const std::stop_callback end_child(token, kill_child);
        if (auto why = sync::contain([&] { bridge_io::bridge_loop(fd.get(), max_line, rx, queues); })) {
          log::write_stderr(fmt::format("pi: agent {}: bridge failed: {}; ending it\n", pid, *why));
          kill_child();
        }
        // The runtime sees both queues end and every later write fail; the stdin writer ends once
        // it has written what was queued.
        rx.close();
        queues.incoming.close();
        queues.replies.close();
        queues.to_pi.close();
      });
  if (!bridge_started) return give_up_started(bridge_started.error());
  // pi's stderr is kept like any child's, for the reason of an early end.
  auto err_started = group->start(fmt::format("pi-err-{}", pid),
                                  [fd = std::move(*err), tail, kill_child](std::stop_token token) mutable {
                                    const std::stop_callback end_child(token, kill_child);
                                    acp::read_stderr(fd.get(), *tail);
                                  });
  if (!err_started) return give_up_started(err_started.error());
  // The child, the runtime's ends of the queues, the threads and the kept error output pass
  // together to the AcpChild.
  return acp::AcpChild::from_parts(std::move(child), std::move(out_tx), std::move(in_rx), std::move(rep_rx),
                                   std::move(group), std::move(tail));
}

namespace detail {

void set_max_line_bytes(std::size_t bytes) {
  // Zero puts the default cap back instead of setting a cap under which every non-empty line would
  // be dropped.
  bridge_local::g_max_line.store(bytes == 0 ? acp::kMaxLineBytes : bytes);
}

}  // namespace detail

}  // namespace talvo::pi

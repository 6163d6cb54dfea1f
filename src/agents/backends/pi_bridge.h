// The pi agent presented as an ACP agent. pi does not speak ACP: started in its RPC mode it reads
// one JSON command a line on stdin and writes responses and events, one JSON object a line, on
// stdout. `spawn` starts it and returns an ordinary acp::AcpChild whose three queues a bridge
// thread serves: what the runtime writes (initialize, session/new, load or resume, prompts,
// cancels, option changes, answers to questions) becomes pi commands, and pi's responses and
// events become ACP replies, session/update notifications and question requests. The holder and
// the option probe therefore drive pi like any ACP agent.
//
// The translation itself is `Bridge`, a state machine with no I/O, so each exchange can be checked
// line by line; the thread around it only moves lines. Each request kind the bridge answers later
// (a new or opened session, a prompt, an option change) has one waiting slot: a newer request of
// the same kind answers the displaced one at once (a prompt with stop reason "cancelled", anything
// else with the error "superseded"), so no caller waits for a reply that will never come.
//
// Threads: two per pi child, owned by the AcpChild (the bridge, and a drain that reads and
// discards pi's stderr). The bridge is the only writer of pi's stdin and the only owner of its
// state. It ends when pi's stdout ends; both inbound queues then end and a waiting prompt gets no
// reply. Dropping the AcpChild kills pi's process group, which ends the bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/acp/acp.h"
#include "agents/acp/acp_child.h"
#include "agents/backends/pi_prompt.h"
#include "agents/backends/pi_requests.h"
#include "base/json/json.h"

namespace talvo::pi {

// The commands whose text never changes, written exactly so.
inline constexpr std::string_view kNewStateLine = R"({"type":"get_state","id":"bridge-new"})";
inline constexpr std::string_view kOpenStateLine = R"({"type":"get_state","id":"bridge-open"})";
inline constexpr std::string_view kModelsLine = R"({"type":"get_available_models","id":"bridge-models"})";
inline constexpr std::string_view kAbortLine = R"({"type":"abort"})";

// The key's value when it is a JSON string.
std::optional<std::string> s(const Json& v, std::string_view key);

// {"sessionUpdate": kind, "content": {"type": "text", "text": text}}; kind is
// "agent_message_chunk" or "agent_thought_chunk".
Json chunk(std::string_view kind, std::string_view text);

// What the current turn has seen: a provider error that ends it, whether it was cancelled, and
// whether the assistant's text of the current message was streamed (so its final copy is not sent
// again).
struct TurnState {
  std::optional<std::string> error;
  bool cancelled = false;
  bool streamed = false;
};

// One result of an event of pi's.
struct Out {
  struct Update {  // the `update` of a session/update notification
    Json update;
  };
  struct Ask {
    Question question;
  };
  struct Stop {  // the turn ended with this stop reason
    std::string reason;
  };
  struct Fail {  // the turn ended with this error
    std::string message;
  };
  std::variant<Update, Ask, Stop, Fail> item;
};

// Translates one event object of pi's, updating the turn state.
std::vector<Out> on_event(const Json& event, TurnState& turn);

// Something the bridge sends: a line to pi, or a message to the runtime's incoming or replies queue.
struct Effect {
  enum class To : std::uint8_t { pi, incoming, replies };
  To to = To::pi;
  std::string line;  // To::pi: one command, without its line end
  acp::Rpc msg;      // otherwise

  friend bool operator==(const Effect&, const Effect&) = default;
};
using Effects = std::vector<Effect>;

// The translation between the runtime and one pi child. Not thread-safe: one bridge thread owns it.
class Bridge {
 public:
  // One line the runtime wrote to the child (a text that is not a JSON-RPC message is dropped).
  Effects from_runtime(std::string_view text);
  // One line pi wrote (a line that is not JSON is dropped).
  Effects from_pi(std::string_view line);

  // What the bridge knows of pi's session options.
  const Json& models() const { return models_; }
  const std::optional<Json>& current_model() const { return current_model_; }
  const std::string& thinking_level() const { return level_; }

 private:
  struct Open {
    Json id;
    std::string session_id;
  };
  struct OptionReply {
    Json id;
    std::optional<std::string> session_id;  // reported for a new session only
  };
  struct OptionChange {
    Json id;
    std::string option;
    std::string value;
  };

  void on_request(const acp::Rpc& msg, Effects& out);
  void on_answer(const acp::Rpc& msg, Effects& out);
  void on_response(const Json& response, Effects& out);
  void on_option_change(const Json& id, const Json& params, Effects& out);
  void on_option_answer(std::string_view which, const Json& response, Effects& out);
  void adopt_state(const Json& data);
  void await_options(OptionReply reply, Effects& out);
  void deliver(std::vector<Out> items, Effects& out);

  std::optional<Json> pending_new_;
  std::optional<Open> pending_open_;
  std::optional<OptionReply> pending_options_;
  std::optional<Json> pending_prompt_;
  std::optional<OptionChange> pending_change_;
  Json models_ = Json::array();
  std::optional<Json> current_model_;
  std::string level_{kDefaultThinkingLevel};
  std::map<std::string, std::string> questions_;  // pi's request id -> kind
  TurnState turn_;
};

// `args` followed by "--session" and the id when a session is resumed: the option pi's releases
// accept (they refuse any other and exit).
std::vector<std::string> spawn_args(const std::vector<std::string>& args,
                                    const std::optional<std::string>& session_id);

// Starts pi (`program` with spawn_args, `env` applied over this process's environment, in `cwd`,
// in a process group of its own) and the bridge serving the returned child's queues. Fails with
// the start's error, or with a thread that could not start (pi is then killed and reaped). The
// child's stderr tail stays empty: pi's stderr is drained and dropped. `at_exit`: who ends pi should
// it still run when the process exits (proc.h).
Result<acp::AcpChild> spawn(std::string_view program, const std::vector<std::string>& args,
                            const acp::EnvPairs& env, const std::filesystem::path& cwd,
                            const std::optional<std::string>& session_id = std::nullopt,
                            proc::AtExit at_exit = proc::AtExit::end);

namespace detail {
// Tests only: the stdout line cap of pi children started afterwards; 0 restores acp::kMaxLineBytes.
void set_max_line_bytes(std::size_t bytes);
}  // namespace detail

}  // namespace talvo::pi

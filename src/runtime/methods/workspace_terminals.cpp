/*
 * Carries the terminal requests from JSON to the terminal hub behind `rt.terms()`, which finds a
 * session by worktree id and terminal id. Each handler checks its parameters before it calls the
 * hub and returns the hub's error where the call reports one. The agent handlers first get the
 * agent's worktree from `rt.agent_wt`; listing and writing then build new parameters around that
 * id and run the ordinary handler, while reading asks the hub directly.
 */
#include "runtime/methods/workspace_handlers.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/common/base64.h"
#include "base/common/text.h"
#include "runtime/runtime.h"
#include "workspace/files.h"

namespace talvo::runtime {

namespace {

// The shared reply of the requests that have nothing to report but success.
Json ok() { return Json{{"ok", true}}; }

// The bytes to type: `text` as it is, else `data` decoded from base64.
Result<std::string> input_bytes(const Params& params) {
  // `text` wins when both members are given, and `data` is then not even decoded.
  if (auto text = params.any_text("text")) return std::move(*text);
  if (auto data = params.any_text("data")) {
    auto bytes = base64::decode(*data);
    // The decoder's error is turned into an io error that keeps its message.
    if (!bytes) return fail(error::Error::io(bytes.error().fmt()));
    return std::move(*bytes);
  }
  return fail(error::Error::msg("missing text or data"));
}

}  // namespace

Result<Reply> terminal_open(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  const std::string tid = term_id(params);
  std::filesystem::path folder;
  {
    // The inner block ends the lock before the hub starts a shell, so a slow start does not hold
    // up other users of the registry. The folder is copied out because `rec` may be used only
    // while the lock is held.
    auto reg = rt.shared().registry.lock();
    auto rec = reg->worktree(*worktree_id);
    if (!rec) return fail(std::move(rec.error()));
    std::error_code ec;
    (void)std::filesystem::status((*rec)->path, ec);
    // `status` reports a missing folder through `ec`, so this one test covers both a folder that
    // is gone and one that cannot be reached.
    if ((*rec)->lost || ec) return fail(error::Error::lost());
    folder = (*rec)->path;
  }
  const auto [cols, rows] = term_size(params);
  auto info = rt.terms().open(*worktree_id, tid, folder.string(), cols, rows, params.flag("restart"));
  if (!info) return fail(std::move(info.error()));
  return Reply(Json{{"busy", info->busy},
                    {"cwd", std::move(info->cwd)},
                    {"exited", info->exited},
                    {"gen", info->gen},
                    {"next_seq", info->next_seq},
                    {"replay", std::move(info->replay)},
                    {"shell", std::move(info->shell)}});
}

Result<Reply> terminal_write(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  // Decoded before the hub is called, so bad base64 types nothing, not even a part.
  auto bytes = input_bytes(params);
  if (!bytes) return fail(std::move(bytes.error()));
  if (auto written = rt.terms().write(*worktree_id, term_id(params), *bytes); !written) {
    return fail(std::move(written.error()));
  }
  return Reply(ok());
}

Result<Reply> terminal_resize(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  const auto [cols, rows] = term_size(params);
  if (auto resized = rt.terms().resize(*worktree_id, term_id(params), cols, rows); !resized) {
    return fail(std::move(resized.error()));
  }
  return Reply(ok());
}

Result<Reply> terminal_close(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  // No outcome is taken from the hub here, unlike in writing and resizing.
  rt.terms().kill(*worktree_id, term_id(params));
  return Reply(ok());
}

Result<Reply> terminal_states(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  Json terminals = Json::array();
  for (auto& [tid, busy] : rt.terms().states(*worktree_id)) {
    // The id is moved out of the list, so `tid` must not be read after this line.
    terminals.push_back(Json{{"busy", busy}, {"term_id", std::move(tid)}});
  }
  return Reply(Json{{"terminals", std::move(terminals)}});
}

Result<Reply> agent_terminals(Runtime& rt, const Params& params) {
  auto wt = rt.agent_wt(params);
  if (!wt) return fail(std::move(wt.error()));
  // Holds only the worktree id, the one member `terminal_states` reads.
  const Json own{{"worktree_id", std::move(wt->first)}};
  return terminal_states(rt, Params(own));
}

Result<Reply> agent_terminal_read(Runtime& rt, const Params& params) {
  auto wt = rt.agent_wt(params);
  if (!wt) return fail(std::move(wt.error()));
  auto peek = rt.terms().peek(wt->first, term_id(params));
  if (!peek) return fail(std::move(peek.error()));
  // Terminal output is raw bytes and may hold broken UTF-8, which a JSON string cannot carry.
  return Reply(Json{{"busy", peek->busy}, {"output", text::lossy_utf8(peek->tail)}});
}

Result<Reply> agent_terminal_write(Runtime& rt, const Params& params) {
  auto wt = rt.agent_wt(params);
  if (!wt) return fail(std::move(wt.error()));
  // The copy keeps `text`, `data` and `term_id` for the ordinary handler. Anything but an object
  // is replaced by an empty one, since setting a member by name on an array, say, would throw.
  Json own = params.value().is_object() ? params.value() : Json::object();
  // Must follow the copy so that it overrides the client's value: an agent of "w1" that sends
  // `worktree_id` "w2" still types into "w1".
  own["worktree_id"] = std::move(wt->first);
  return terminal_write(rt, Params(own));
}

}  // namespace talvo::runtime

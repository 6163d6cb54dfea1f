#include "agents/supervisor/read_loop.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents/acp/acp_chunk.h"
#include "agents/acp/acp_requests.h"
#include "agents/holder/holder_msg.h"
#include "agents/supervisor/to_holder.h"
#include "agents/transcript/transcript_cache.h"
#include "agents/transcript/transcript_fold.h"
#include "agents/transcript/transcript_need.h"
#include "agents/transcript/transcript_user.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/system/proc.h"
#include "core/config/config.h"
#include "wire/protocol.h"

namespace talvo::agent {
namespace {

// A holder line longer than this is dropped as it is read; reading goes on after it.
constexpr std::size_t kMaxHolderLine = std::size_t{64} << 20;
// The most text one "agent.update" event carries of a streamed chunk.
constexpr std::size_t kMaxChunkEvent = std::size_t{1} << 20;
// During a turn the update path saves the transcript at most this often.
constexpr auto kUpdateSaveEvery = std::chrono::seconds(10);

std::atomic<std::size_t> g_loop_threads{0};

// Whether the update's text is longer than one event carries, were it a chunk.
bool long_text_chunk(const Json& params) {
  const Json* at = &params;
  for (const char* key : {"update", "content", "text"}) {
    if (!at->is_object()) return false;
    const auto it = at->find(key);
    if (it == at->end()) return false;
    at = &*it;
  }
  return at->is_string() && at->get_ref<const std::string&>().size() > kMaxChunkEvent;
}

// What the two threads of one loop share. The connection closes when the last of them lets go.
struct LinkLoop {
  explicit LinkLoop(ReadLoopArgs a) : args(std::move(a)), greeted(args.greeted) {
    if (!args.clock) args.clock = [] { return sync::Clock::now(); };
    if (!args.save) args.save = save_transcript_later;
    last_save = args.clock();
  }

  ReadLoopArgs args;
  sync::Clock::time_point last_save;  // the update path's last save; only the reader touches it
  std::uint64_t greeted;              // the last greeting's number; only the reader touches it

  // Whether the change a line numbered `seq` carries is in the transcript already.
  bool held(std::uint64_t seq) const { return seq != 0 && seq <= greeted; }
  // Held while one holder line is handled and while the loop ends, so no frame of a line ever
  // follows "agent.holder_gone".
  sync::Mutex<sync::Unordered<"holder line handling">> handling;
  bool ended = false;  // guarded by `handling`

  Json frame(Json more = Json::object()) const {
    more["agent_id"] = args.agent_id;
    return more;
  }
  void send(std::string method, Json more = Json::object()) const {
    args.tables.events.send_event(std::move(method), frame(std::move(more)));
  }

  // The first side to stop ends the loop: later sends to the agent fail from now on, the
  // runtime learns that the holder is gone, and the other side wakes to the shut connection.
  void end() {
    std::lock_guard lock(handling);
    if (ended) return;
    ended = true;
    args.channel.close();
    send("agent.holder_gone");
    (void)::shutdown(args.conn.fd(), SHUT_RDWR);
  }

  void save() {
    if (args.cache.empty()) return;
    auto blocks = args.tables.live_transcripts.with(
        [&](const LiveTranscripts& live) { return blocks_of(live, args.agent_id); });
    if (blocks) args.save(args.cache, args.session_id, std::move(blocks));
  }

  void on(holder::msg::Hello& m) {
    // Every greeting goes in behind the blocks its holder never held, is tidied and keeps the
    // attachments the live list had, as the attach does.
    if (args.front) m.transcript.insert(m.transcript.begin(), args.front->begin(), args.front->end());
    transcript::tidy_user_blocks(m.transcript);
    args.tables.live_transcripts.with([&](LiveTranscripts& live) {
      if (const auto it = live.find(args.agent_id); it != live.end() && it->second)
        transcript::merge_cached_attachments(m.transcript, *it->second);
      live.insert_or_assign(args.agent_id, std::make_shared<Blocks>(std::move(m.transcript)));
    });
    greeted = m.seq;
    save();
    send("agent.resync");
  }

  void on(holder::msg::Update& m) {
    if (held(m.seq)) return;
    // A long text chunk whose line took the full decoder goes on in pieces all the same.
    if (long_text_chunk(m.update)) {
      if (const auto chunk = acp::read_text_chunk(json::dump(m.update))) return on_chunk(*chunk);
    }
    const std::uint64_t seq = fold_in([&](Blocks& blocks) { transcript::apply_update(blocks, m.update); });
    send("agent.update", Json{{"update", std::move(m.update)}, {"seq", seq}});
    save_now_and_then();
  }

  // An update line that carries a text chunk, read without the line's JSON tree. Its event line
  // is written straight from the chunk; the params stay for the runtime's own listeners. A long
  // chunk goes on as several, each folded and announced in turn, as if the agent had streamed it
  // so: one event line of tens of MiB would hold every answer to every client behind it.
  void on_chunk(const acp::TextChunk& chunk) {
    std::string_view rest = chunk.text;
    do {
      acp::TextChunk piece = chunk;
      piece.text = rest.size() > kMaxChunkEvent ? text::take_bytes(rest, kMaxChunkEvent) : rest;
      if (piece.text.empty()) piece.text = rest;  // not UTF-8 at the cut: never the case for a read line
      rest.remove_prefix(piece.text.size());
      const std::uint64_t seq = fold_in([&](Blocks& blocks) { transcript::apply_text_chunk(blocks, piece); });
      std::string line = chunk_event_line(args.agent_id, seq, piece);
      args.tables.events.send_event("agent.update", frame(Json{{"update", piece.to_json()}, {"seq", seq}}),
                                    std::move(line));
    } while (!rest.empty());
    save_now_and_then();
  }

  // Folds one update into the live transcript with `fold`; gives the update's place in the order
  // of updates.
  template <class Fold>
  std::uint64_t fold_in(Fold&& fold) {
    return args.tables.live_transcripts.with([&](LiveTranscripts& live) {
      if (Blocks* blocks = blocks_for_write(live, args.agent_id, false)) fold(*blocks);
      // Taken under the lock, so seq follows the order in which updates entered the list.
      return transcript::next_seq();
    });
  }

  // During a turn the transcript is saved every so often.
  void save_now_and_then() {
    const auto now = args.clock();
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_save) >= kUpdateSaveEvery) {
      last_save = now;
      save();
    }
  }

  void on(holder::msg::Need& m) {
    const std::string key = acp::request_id_key(m.id);
    if (!held(m.seq)) {
      args.tables.live_transcripts.with([&](LiveTranscripts& live) {
        transcript::apply_need(*blocks_for_write(live, args.agent_id, true), key, m.method, m.params);
      });
    }
    send("agent.need",
         Json{{"request_id", key}, {"method", std::move(m.method)}, {"params", std::move(m.params)}});
  }

  void on(holder::msg::NeedResolved& m) {
    const std::string key = acp::request_id_key(m.id);
    if (!held(m.seq)) {
      args.tables.live_transcripts.with([&](LiveTranscripts& live) {
        if (Blocks* blocks = blocks_for_write(live, args.agent_id, false))
          transcript::resolve_need(*blocks, key, m.status, "");
      });
    }
    send("agent.resync");
  }

  void on(holder::msg::Status& m) { send("agent.status", Json{{"status", std::move(m.status)}}); }
  void on(holder::msg::Steered& m) { send("agent.steered", Json{{"id", m.id}, {"injected", m.injected}}); }
  void on(holder::msg::PromptDone& m) {
    save();
    send("agent.turn_done", Json{{"turn", m.id}, {"stop_reason", std::move(m.stop_reason)}});
  }
  void on(holder::msg::Settled& m) {
    save();
    send("agent.settled", Json{{"finished", m.finished}});
  }
  void on(holder::msg::Error& m) {
    save();
    send("agent.error", Json{{"message", std::move(m.message)}, {"turn", m.turn ? Json(*m.turn) : Json()}});
  }
  void on(holder::msg::Background&) { send("agent.background"); }

  void on(holder::msg::ConfigState& m) {
    bool options_changed = false;
    bool models_changed = false;
    args.tables.config_states.with([&](ConfigStates& states) {
      std::optional<Json> previous;
      if (const auto it = states.find(args.agent_id); it != states.end()) previous = it->second;
      options_changed = config::options_catalog_changed(previous, m.config);
      models_changed = config::models_catalog_changed(previous, m.config);
      states.insert_or_assign(args.agent_id, m.config);
    });
    if (models_changed) {
      const std::uint64_t stamp = args.tables.stamp_counter.fetch_add(1);
      args.tables.catalog_stamps.with([&](CatalogStamps& s) { s.insert_or_assign(args.agent_id, stamp); });
    }
    send("agent.config", Json{{"catalog_changed", options_changed}});
  }

  void on(holder::msg::ConfigDone& m) {
    args.tables.config_states.with([&](ConfigStates& s) { s.insert_or_assign(args.agent_id, m.config); });
    send("agent.config_result", Json{{"id", m.id},
                                     {"ok", m.ok},
                                     {"message", m.message ? Json(*m.message) : Json()},
                                     {"config", std::move(m.config)}});
    send("agent.config", Json{{"catalog_changed", false}});
  }

  void on(holder::msg::ContextUsageDone& m) {
    std::optional<sync::Sender<Json>> waiter = args.tables.reply_waiters.with([&](ReplyWaiters& w) {
      std::optional<sync::Sender<Json>> out;
      if (auto node = w.extract(m.id)) out = std::move(node.mapped());
      return out;
    });
    // A requester that stopped waiting no longer takes the value.
    if (waiter) (void)waiter->try_send(std::move(m.result));
  }

  // The supervisor's own messages coming back mean nothing here.
  template <class T>
  void on(T&) {}
};

// Writes the whole text; false when the peer is gone, the connection was shut down or the system
// took nothing.
bool write_line(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void run_link_writer(LinkLoop& loop) {
  for (;;) {
    auto line = loop.args.channel.recv();
    if (!line) break;  // every sender is gone, or the loop ended
    line->push_back('\n');
    if (!write_line(loop.args.conn.fd(), *line)) break;
  }
  loop.end();
}

void run_link_reader(LinkLoop& loop) {
  proc::LineReader reader(loop.args.conn.fd(), kMaxHolderLine);
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) break;
    if ((*line)->truncated) {
      log::write_stderr(fmt::format("agent {}: dropped a holder line over 64 MiB\n", loop.args.agent_id));
      continue;
    }
    if (!text::is_utf8((*line)->text)) break;
    // Most lines carry a chunk of streamed text: those are read without a JSON tree.
    if (auto chunk = holder::decode_chunk_update((*line)->text)) {
      std::lock_guard lock(loop.handling);
      if (loop.ended) return;
      if (!loop.held(chunk->seq)) loop.on_chunk(chunk->chunk);
      continue;
    }
    auto message = holder::decode((*line)->text);
    if (!message) continue;
    std::lock_guard lock(loop.handling);
    if (loop.ended) return;
    std::visit([&](auto& m) { loop.on(m); }, *message);
  }
  loop.end();
}

// Starts one side on a thread of its own; false when the system refused the thread.
bool start_side(const char* name, std::shared_ptr<LinkLoop> loop, void (*side)(LinkLoop&)) {
  g_loop_threads.fetch_add(1);
  auto started = sync::try_spawn(name, [loop = std::move(loop), side]() mutable {
    side(*loop);
    loop.reset();
    g_loop_threads.fetch_sub(1);
  });
  if (!started) {
    g_loop_threads.fetch_sub(1);
    log::write_stderr(fmt::format("{}\n", started.error().fmt()));
  }
  return started.has_value();
}

}  // namespace

std::string chunk_event_line(std::string_view agent_id, std::uint64_t seq, const acp::TextChunk& chunk) {
  // The params' keys in sorted order, as the frame writes them.
  return protocol::event_line("agent.update", [&](std::string& out) {
    out += R"({"agent_id":")";
    json::escape_into(out, agent_id);
    out += R"(","seq":)";
    out += std::to_string(seq);
    out += R"(,"update":)";
    chunk.dump_into(out);
    out += '}';
  });
}

void start_read_loop(ReadLoopArgs args) {
  auto loop = std::make_shared<LinkLoop>(std::move(args));
  // Each direction has its own thread, so a long line each way at once cannot wedge the pair.
  if (!start_side("agent-link-rd", loop, run_link_reader) ||
      !start_side("agent-link-wr", loop, run_link_writer))
    loop->end();
}

std::size_t read_loop_threads() { return g_loop_threads.load(); }

}  // namespace talvo::agent

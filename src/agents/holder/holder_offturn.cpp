// The off-turn table: what keeps each running agent busy outside a prompt turn, readable by the
// rest of the runtime without asking the holder. Also the terminal watcher and the holder's
// working folder.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "agents/acp/acp_term.h"
#include "agents/holder/holder.h"
#include "base/sync/locks.h"

namespace talvo::holder {

namespace {

struct OffturnTable {
  sync::Mutex<sync::Unordered<"holder offturn table">> mu;
  std::map<std::string, Offturn, std::less<>> entries;
};

OffturnTable& offturn_table() {
  static auto* table = new OffturnTable();  // never destroyed: holders may outlive static teardown
  return *table;
}

constexpr auto kWatchPoll = std::chrono::milliseconds(500);
constexpr auto kWatchLinger = std::chrono::seconds(10);

// Sleeps `d` unless the holder stops first; true when it stopped.
bool stopped_during(const Session& session, sync::Clock::duration d) {
  if (!session.stop) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return session.stop->wait_until(sync::deadline_after(d));
}

}  // namespace

Offturn offturn(std::string_view agent_id) {
  auto& table = offturn_table();
  std::lock_guard lock(table.mu);
  const auto it = table.entries.find(agent_id);
  return it == table.entries.end() ? Offturn{} : it->second;
}

void recompute_offturn(const HoldState& state, std::string_view agent_id, BusyMode mode) {
  if (state.ended) return;
  const std::string agent(agent_id);
  Offturn next;
  for (auto& [id, command] : acp_term::terms().live(agent)) next.terminals.push_back(std::move(command));
  next.tasks = state.tasks;
  next.items = state.items;
  switch (mode) {
    case BusyMode::set: next.busy = true; break;
    case BusyMode::clear: next.busy = false; break;
    case BusyMode::keep: next.busy = offturn(agent).busy; break;
  }
  acp_term::terms().set_busy(agent, state.turn.has_value() || next.busy || !next.terminals.empty());
  auto& table = offturn_table();
  std::lock_guard lock(table.mu);
  table.entries.insert_or_assign(agent, std::move(next));
}

void forget_offturn(std::string_view agent_id) {
  auto& table = offturn_table();
  std::lock_guard lock(table.mu);
  if (const auto it = table.entries.find(agent_id); it != table.entries.end()) table.entries.erase(it);
}

void end_offturn(HoldState& state, std::string_view agent_id) {
  state.ended = true;
  forget_offturn(agent_id);
}

void watch_terminals(std::shared_ptr<Session> session, std::string terminal_id) {
  auto run = [session, terminal_id]() mutable {
    const auto listed = [&] {
      for (const auto& [id, command] : acp_term::terms().live(session->agent_id)) {
        if (id == terminal_id) return true;
      }
      return false;
    };
    while (listed()) {
      if (stopped_during(*session, kWatchPoll)) return;
    }
    if (stopped_during(*session, kWatchLinger)) return;
    bool in_turn = false;
    {
      auto s = session->state.lock();
      recompute_offturn(*s, session->agent_id, BusyMode::keep);
      in_turn = s->turn.has_value();
    }
    if (!in_turn) session->send_line(msg::Settled{.finished = true});
  };
  // Without a thread the terminal is still followed by the next recomputation; nothing is lost
  // but the "settled" line.
  (void)sync::try_spawn("hold-termwatch", std::move(run));
}

bool HolderWorkdir::set_cwd(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path next = std::filesystem::canonical(dir, ec);
  if (ec) next = dir;
  if (next.compare(cwd) == 0) return false;
  const std::string text = next.string();
  bool found = false;
  for (auto& [name, value] : env) {
    if (name == "VESK_WORKTREE") {
      value = text;
      found = true;
    }
  }
  if (!found) env.emplace_back("VESK_WORKTREE", text);
  cwd = std::move(next);
  return true;
}

}  // namespace talvo::holder

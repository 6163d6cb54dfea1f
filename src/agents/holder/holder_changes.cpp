// The turn's change summary: a tree id of the working copy when a turn starts, compared with one
// taken when it ends. Git runs on the calling thread, never under the state lock.
#include <utility>
#include <vector>

#include "agents/holder/holder.h"
#include "agents/transcript/transcript_fold.h"
#include "git/git.h"

namespace talvo::holder {

std::optional<std::string> snapshot(const std::filesystem::path& dir) {
  auto tree = git::snapshot_tree(dir);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

void emit_changes(const std::optional<std::string>& from, const std::filesystem::path& dir,
                  Session& session) {
  if (!from) return;
  const auto to = snapshot(dir);
  if (!to) return;
  std::vector<git::FileStat> files;
  if (auto stats = git::numstat(dir, *from, *to)) files = std::move(*stats);
  auto update = transcript::changes_update(*from, *to, files);
  if (!update) return;
  const std::uint64_t seq = session.state.with([&](HoldState& s) {
    transcript::apply_in(s.transcript, *update, std::nullopt);
    return s.next_seq();
  });
  session.send_line(msg::Update{.update = std::move(*update), .seq = seq});
}

}  // namespace talvo::holder

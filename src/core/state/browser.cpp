#include "core/state/browser.h"

#include <fmt/format.h>

#include "base/common/random.h"

namespace talvo::browser {

std::chrono::seconds wait_for(const Json& args) {
  if (args.is_object() && args.contains("timeout") && args["timeout"].is_number_unsigned()) {
    const std::uint64_t t = args["timeout"].get<std::uint64_t>();
    return std::chrono::seconds(std::min<std::uint64_t>(t > 595 ? 600 : t + 5, 600));
  }
  return std::chrono::seconds(60);
}

Result<Json> Broker::ask(state::EventSink& events, Json request, std::chrono::seconds wait,
                         std::stop_token withdrawn) {
  if (!has_gui()) {
    return fail(error::Error::msg(
        "The Vesk window isn't open, and pages live in it. Ask the user to open the workbench, then retry."));
  }
  const std::string req_id = random::uuid_v4();
  auto [tx, rx] = sync::Channel<Answer>::bounded(1);
  pending_.lock()->emplace(req_id, std::move(tx));
  // A withdrawn request leaves the table, which closes its channel and so ends the wait; the
  // workbench's reply to it is not taken.
  const std::stop_callback withdraw(withdrawn, [this, &req_id] { pending_.lock()->erase(req_id); });
  std::expected<Answer, sync::RecvError> answer = std::unexpected(sync::RecvError::closed);
  if (!withdrawn.stop_requested()) {
    request["req_id"] = req_id;
    events.send_event("browser.request", std::move(request));
    answer = rx.recv_for(wait);
  }
  // Giving up is decided under the lock `reply` delivers under: a reply that took the request
  // before has queued its answer, which is returned rather than dropped after the reply was told it
  // was taken; a reply after this finds nothing and is told it was not.
  if (pending_.lock()->erase(req_id) == 0 && !answer) answer = rx.try_recv();
  if (withdrawn.stop_requested()) return fail(error::Error::msg("The request was withdrawn."));
  if (!answer) {
    if (answer.error() == sync::RecvError::timeout) {
      return fail(error::Error::msg(fmt::format("The page didn't answer within {}s.", wait.count())));
    }
    return fail(error::Error::msg("The workbench dropped the request."));
  }
  if (!*answer) return fail(error::Error::msg(answer->error()));
  return std::move(**answer);
}

bool Broker::reply(const std::string& req_id, Answer answer) {
  auto pending = pending_.lock();
  const auto it = pending->find(req_id);
  if (it == pending->end()) return false;
  // Sent before the request leaves the table, so an ask that finds it gone finds the answer queued.
  const bool sent = it->second.try_send(std::move(answer)).has_value();
  pending->erase(it);
  return sent;
}

}  // namespace talvo::browser

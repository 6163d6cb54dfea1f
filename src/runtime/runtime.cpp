#include "runtime/runtime.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace talvo::runtime {

Runtime::Runtime(paths::Paths paths, paths::RuntimeConfig config, registry::Registry registry)
    : paths_(std::move(paths)), config_(std::move(config)), registry_(std::move(registry)) {}

Result<std::shared_ptr<Runtime>> Runtime::with_mac(paths::Paths paths, paths::RuntimeConfig config) {
  if (auto r = paths.ensure(); !r) return fail(r.error());
  paths.clean_previews();
  auto registry = registry::Registry::load(paths.registry());
  if (!registry) return fail(registry.error());
  // Nothing runs yet: every agent starts idle, with no unread marks and no child.
  registry->reset_agents_for_start();
  if (auto r = registry->save(paths.registry()); !r) return fail(r.error());
  return std::shared_ptr<Runtime>(new Runtime(std::move(paths), std::move(config), std::move(*registry)));
}

Result<protocol::HandshakeOk> Runtime::handshake(const protocol::Handshake& hello) {
  if (hello.protocol != config_.protocol) {
    return fail(error::Error::protocol_mismatch(
        hello.protocol, config_.protocol, protocol::mismatch_message(hello.protocol, config_.protocol)));
  }
  return protocol::HandshakeOk{config_.protocol, paths::own_build_id()};
}

Result<Json> Runtime::dispatch(const std::string& method, const Json& params) {
  if (method == "quit_runtime") return quit_runtime(params);
  return fail(error::Error::msg(fmt::format("unknown method {}", method)));
}

protocol::Frame Runtime::drive(const std::shared_ptr<server::DriveSlot>&, sync::Sender<protocol::Frame>,
                               const std::string& id, const std::string&, const Json&) {
  return protocol::Frame::from_error(
      id, error::Error::msg("Driving another Mac isn't available on this runtime."));
}

void Runtime::shutdown_agents() {}

void Runtime::quit_everything() {
  shutdown_agents();
  events_.send(protocol::Frame::event("quit.all", Json::object()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop();
}

Result<Json> Runtime::quit_runtime(const Json& params) {
  const bool agents = params.is_object() && params.contains("agents") && params["agents"].is_boolean() &&
                      params["agents"].get<bool>();
  server::life(fmt::format("quit_runtime (agents: {})", agents));
  if (agents) {
    quit_everything();
  } else {
    shutdown_agents();
    stop();
  }
  return Json{{"killed_agents", true}, {"ok", true}};
}

}  // namespace talvo::runtime

// The central runtime object: the data root's paths and the configuration, the event channel
// every client reads, the browser broker's workbench count, the stop notification, and the
// request dispatch. One instance per process, shared by reference counting between the main
// thread and every task; all members are safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "base/sync.h"
#include "store/paths.h"
#include "store/registry.h"
#include "wire/server.h"
#include "workspace/browser.h"

namespace talvo::runtime {

class Runtime : public server::Host {
 public:
  // Builds the runtime: lays out the data root and empties old previews. Fails with the first
  // error of laying out the data root.
  static Result<std::shared_ptr<Runtime>> with_mac(paths::Paths paths, paths::RuntimeConfig config);

  const paths::Paths& paths() const { return paths_; }
  const paths::RuntimeConfig& config() const { return config_; }
  browser::Broker& broker() { return broker_; }
  // The registry; its lock may be held across blocking work (lock order: registry before supervisor).
  sync::Synchronized<registry::Registry>& registry() { return registry_; }

  // Sets the stop flag and wakes every waiter of the stop notification.
  void stop() { stopping_.set(); }

  // server::Host
  Result<protocol::HandshakeOk> handshake(const protocol::Handshake& hello) override;
  Result<Json> dispatch(const std::string& method, const Json& params) override;
  protocol::Frame drive(const std::shared_ptr<server::DriveSlot>& slot, sync::Sender<protocol::Frame> replies,
                        const std::string& id, const std::string& method, const Json& params) override;
  server::EventChannel& events() override { return events_; }
  const sync::Latch& stopping() const override { return stopping_; }
  void workbench_joined() override { broker_.workbench_joined(); }
  void workbench_left() override { broker_.workbench_left(); }

  // Stops every agent (none run yet) and the user terminals, tells clients "quit.all", waits
  // 300 ms and fires the stop notification.
  void quit_everything();
  // Stops every agent; no result, no error.
  void shutdown_agents();

 private:
  Runtime(paths::Paths paths, paths::RuntimeConfig config, registry::Registry registry);
  Result<Json> quit_runtime(const Json& params);

  paths::Paths paths_;
  paths::RuntimeConfig config_;
  sync::Synchronized<registry::Registry> registry_;
  server::EventChannel events_{sync::Broadcast<protocol::Frame>::kDefaultCapacity};
  browser::Broker broker_;
  sync::Latch stopping_;
};

}  // namespace talvo::runtime

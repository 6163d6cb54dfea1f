// The browser request broker: agents' browser requests go to the workbench application as
// "browser.request" events. This is the part the socket server needs: the count of connected
// workbench clients. Requests and replies are added by the workspace handlers.
#pragma once

#include <atomic>
#include <cstdint>

namespace talvo::browser {

class Broker {
 public:
  // A connection that handshook as "gui" counts while it lives.
  void workbench_joined() { workbench_.fetch_add(1, std::memory_order_relaxed); }
  void workbench_left() { workbench_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t workbench_count() const { return workbench_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> workbench_{0};
};

}  // namespace talvo::browser

// Holds the place of the runtime's own delivery of turn reports to waiting agents until that
// delivery path lands beside it (runtime/deliver.h); it reports nothing. Remove this file when the
// real definition arrives.
#include <memory>
#include <string>
#include <vector>

#include "runtime/deliver.h"

namespace talvo::runtime {

void notify_waiters(std::shared_ptr<agent::Shared> /*shared*/, std::string /*agent_id*/,
                    std::string /*outcome*/, std::vector<std::string> /*waiters*/) {}

}  // namespace talvo::runtime

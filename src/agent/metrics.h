// MetricsCollector: where the agent's heartbeat and metadata records come from.
#pragma once

#include <map>
#include <string>

#include "common/context.h"
#include "messages/messages.h"

namespace ombrix::agent {

// Fills the heartbeat and metadata records. Neither call fails: what cannot
// be gathered is logged by the collector and left empty or zero. Heartbeat
// and Metadata may run at the same time on different threads.
class MetricsCollector {
 public:
  virtual ~MetricsCollector() = default;
  virtual messages::HeartbeatMetrics Heartbeat(const Context& ctx, const std::string& agent_id) = 0;
  virtual messages::AgentMetadata Metadata(const Context& ctx, const std::string& agent_id,
                                           const std::map<std::string, std::string>& labels) = 0;
};

}  // namespace ombrix::agent

#include "app/daemon.h"

#include "common/gotext.h"

namespace ombrix::app {

Error run(const Context&, const config::Config& cfg, logging::LoggerPtr) {
  if (cfg.Agent.ID.empty()) {
    return Error::New("agent: cfg.Agent.AgentID is required (set via config or bootstrap \xe2\x80\x94 Task 6)");
  }
  if (cfg.NATS.Mode != config::kNATSModeExternal) {
    return Error::New("agent: NATS mode must be external, got " + Quote(cfg.NATS.Mode));
  }
  return Error::New("agent: the daemon is not built yet");
}

}  // namespace ombrix::app

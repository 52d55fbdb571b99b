// Validate of the whole Config: every section in a fixed order, the first
// violation wins. Sections whose messages carry no key path of their own get
// the section name in front.
#include "config/config.h"

namespace ombrix::config {

Error Validate(const Config& c) {
  if (Error err = ValidateMode(c.Mode)) return err;
  if (Error err = Validate(c.Server)) return Wrap("server", err);
  if (Error err = Validate(c.Logging)) return Wrap("logging", err);
  if (Error err = Validate(c.Storage)) return Wrap("storage", err);
  if (Error err = Validate(c.Health)) return Wrap("health", err);
  if (Error err = Validate(c.NATS)) return Wrap("nats", err);
  if (Error err = Validate(c.Agent)) return Wrap("agent", err);
  if (Error err = Validate(c.Security)) return Wrap("security", err);
  if (Error err = Validate(c.Secrets)) return err;
  if (Error err = Validate(c.Identity)) return err;
  if (Error err = Validate(c.Events, c.NATS)) return err;
  if (Error err = Validate(c.Cluster)) return err;
  if (Error err = Validate(c.GitOps)) return err;
  if (Error err = Validate(c.Webhook)) return err;
  if (Error err = Validate(c.Metrics)) return Wrap("metrics", err);
  if (Error err = Validate(c.Tracing)) return Wrap("tracing", err);
  if (Error err = Validate(c.Profiling)) return Wrap("profiling", err);
  return {};
}

}  // namespace ombrix::config

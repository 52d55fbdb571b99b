// Runs the bootstrap wizard on this terminal and writes the answers to a
// file, for the tmux tests of the terminal form.
//
//   wizard_driver --out FILE [--pid-file FILE] [--no-detection] [--no-stop-signals]
//                 [--cluster NAME] [--agent-id ID]
//
// Like the bootstrap command, it turns SIGINT and SIGTERM into the end of the
// wizard's context, unless --no-stop-signals leaves them to the form.
//
// Exit status 0 with the answers written, 1 with "error: ..." on stderr.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "bootstrap/tui/wizard.h"
#include "cli/signals.h"
#include "logging/sink.h"

using namespace ombrix;

int main(int argc, char** argv) {
  std::string out;
  bool detection = true;
  bool stop_signals = true;
  bootstrap::tui::Defaults defaults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--out") out = value, ++i;
    else if (arg == "--pid-file") std::ofstream(value) << getpid() << "\n", ++i;
    else if (arg == "--no-detection") detection = false;
    else if (arg == "--no-stop-signals") stop_signals = false;
    else if (arg == "--cluster") defaults.ClusterName = value, ++i;
    else if (arg == "--agent-id") defaults.AgentID = value, ++i;
  }
  auto logger = logging::New("info", "text", std::make_shared<logging::FdSink>(2));
  if (!logger) return 2;
  std::optional<cli::StopSignals> signals;
  if (stop_signals) signals.emplace(Context::Background());
  const Context ctx = signals ? signals->context() : Context::Background();
  std::optional<bootstrap::DetectionResult> found;
  if (detection) {
    found = bootstrap::DetectionResult{"linux", "debian", "", "6.1.0-test", "amd64", "systemd", "apt", false, ""};
  }
  auto wizard = bootstrap::tui::NewConfigurer(*logger, defaults);
  auto cfg = wizard->Configure(ctx, found);
  if (!cfg) {
    std::fprintf(stderr, "error: %s\n", cfg.error().message().c_str());
    return 1;
  }
  std::ofstream f(out);
  const auto& c = **cfg;
  f << "mode=" << c.Mode << "\ncluster=" << c.ClusterName << "\nagent=" << c.AgentID << "\nrole=" << c.NodeRole
    << "\njoin=" << c.JoinURL << "\ntoken=" << c.JoinToken << "\npath=" << c.ConfigPath
    << "\ndry_run=" << (c.DryRun ? "true" : "false") << "\ntrusted_key=" << c.TrustedKeyID
    << "\nprincipal=" << c.TrustedPrincipal << "\nidentity=" << (c.CreateIdentity ? "true" : "false") << "\n";
  return f ? 0 : 1;
}

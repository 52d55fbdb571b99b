// Warnings about a configuration that loads and starts but may not mean what
// its author meant. "config check" prints them; none stops the daemon.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "config/inspect.h"

namespace ombrix::config {

// One line each, without a "warning: " prefix, in this order:
//   - an allow regex not anchored with ^ at its start and $ at its end:
//     "security.commandallowregexes[%d] %q is not anchored with ^...$: it
//     matches anywhere in the command line, arguments included";
//   - a list-valued key set from an OMBRIX_ variable whose value holds a
//     comma: "%s: %s takes the whole value as one entry, commas included
//     (%q); list the entries in the file" with the variable, the key path
//     and the value.
// trace is the one Load filled for cfg.
std::vector<std::string> Advice(const Config& cfg, const LoadTrace& trace);

}  // namespace ombrix::config

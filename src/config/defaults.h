// The built-in defaults of every configuration key.
//
// Load() starts from this tree, so a key missing from the file and the
// environment holds the value given here. The complete set passes Validate().
#pragma once

#include "config/config.h"

namespace ombrix::config {

// A new Config holding every default; the cluster section comes from
// applyClusterDefaults.
Config defaultConfig();

// Overwrites every field of c with the cluster defaults.
void applyClusterDefaults(ClusterConfig& c);

}  // namespace ombrix::config

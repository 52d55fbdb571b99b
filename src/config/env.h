// The environment layer of the loader: OMBRIX_ variables as a key tree.
// Internal to the config module (envKeyMapper itself is public, config.h).
#pragma once

#include "config/tree.h"

namespace ombrix::config {

inline constexpr std::string_view kEnvPrefix = "OMBRIX_";

// The tree set by the entries of envp (NAME=value, null-terminated array)
// whose name starts with OMBRIX_; later entries win over earlier ones. Each
// node's origin is the name of the variable that set it.
Node EnvTree(char** envp);

}  // namespace ombrix::config

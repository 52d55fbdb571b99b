// Conversion between Config and the key tree: the defaults layer is the
// encoded default record, and the merged tree decodes into a new Config with
// the loader's weak typing (text to numbers and booleans and back, duration
// texts, RFC 3339 timestamps, one value promoted to a one-element list).
// Internal to the config module.
#pragma once

#include "common/error.h"
#include "config/config.h"
#include "config/tree.h"

namespace ombrix::config {

// One mapping entry for every field, including empty, zero and false ones;
// an absent optional record is a null.
Node EncodeTree(Config cfg);

// Decodes into an all-zero Config. Fails as a whole when any value does not
// convert; the error lists every offending key path.
Result<Config> DecodeTree(const Node& root);

}  // namespace ombrix::config

// Whether a unit can start on this host as rendered: systemd refuses to start
// a unit whose account or environment file is missing, and the agent stops at
// once when its account cannot read the configuration. These checks say so
// at install time, with the command that mends each.
#pragma once

#include "common/error.h"
#include "systemd/unit.h"

namespace ombrix::systemd {

// The first reason p cannot start, or success. With User set (and not root):
// the user and group exist ("user %q does not exist: ...", "group %q does
// not exist: ..."), and the account, with its group and the user's
// supplementary groups, can enter every directory above ConfigPath and read
// the file, judged by the mode bits ("... cannot enter the directory %q
// ...", "... cannot read the configuration %q ..."; a missing file is
// refused too). Whatever the user: an EnvironmentFile without the "-" that
// makes it optional exists and is a regular file (systemd reads it itself,
// as root). Each message ends with the commands that mend it.
Error CheckCanStart(const Params& p);

}  // namespace ombrix::systemd

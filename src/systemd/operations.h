// Installing, removing and inspecting the agent's unit.
//
// Each operation fills the Options defaults on a copy, works on the unit file
// UnitDir/UnitName and addresses the unit by UnitName (never by path) in its
// systemctl calls, all made through Options::Runner one after another on the
// caller's thread. Ending the context kills a running systemctl and fails
// that step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "logging/logger.h"
#include "systemd/runner.h"
#include "systemd/unit.h"

namespace ombrix::systemd {

inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
inline constexpr const char* kDefaultUnitName = "ombrix-agent.service";

struct Options {
  std::string UnitDir;                      // default kDefaultUnitDir
  std::string UnitName;                     // default kDefaultUnitName
  std::shared_ptr<systemd::Runner> Runner;  // default defaultRunner()
  logging::LoggerPtr Logger;                // default logging::Default()
  bool Enable = false;                      // Install only
  bool Start = false;                       // Install only
  bool DryRun = false;                      // Install and Uninstall
};

// A copy of o with every empty field set to its default.
Options fillDefaults(Options o);

// UnitDir and UnitName joined and cleaned.
std::string unitPath(const Options& o);

struct InstallResult {
  std::string UnitPath;
  bool Created = false;
  bool Updated = false;
  bool Reloaded = false;
  bool Enabled = false;
  bool Started = false;
  int64_t BytesOnDisk = 0;
};

struct UninstallResult {
  std::string UnitPath;
  bool Stopped = false;
  bool Disabled = false;
  bool Removed = false;
  bool Reloaded = false;
  bool NoUnit = false;
};

struct StatusResult {
  std::string UnitName;
  std::string UnitPath;
  bool UnitPresent = false;
  bool Active = false;
  bool Enabled = false;
  std::string ActiveState;
  std::string EnabledState;
};

// An operation's result and its error. A failure before anything was done
// comes with no result; a failure after systemd was reloaded comes with the
// result so far, telling how far the operation got.
template <typename T>
struct Outcome {
  std::optional<T> result;
  Error err;
};

// Renders the unit (Render's error returned unchanged, also in a dry run)
// and, unless DryRun, creates each missing absolute ReadWritePaths directory
// (mode 0750 less the umask: systemd refuses to start a unit whose
// read-write path is missing) and writes the unit when its bytes differ from
// the file on disk (mode 0644 less the umask, its directory created 0750),
// then runs daemon-reload, and "enable --now", "enable" or "start" as Enable
// and Start say. Bytes equal to the file on disk are not written again and
// need no reload, but Enable and Start are still applied (a unit installed
// before without them gets them now). Errors: "systemd: read existing unit %q: %w",
// "systemd: create read-write path %q: %w", "systemd: write unit %q: %w",
// "systemd: daemon-reload: %w" (no result), "systemd: enable --now: %w",
// "systemd: enable: %w", "systemd: start: %w" (with the result).
Outcome<InstallResult> Install(const Context& ctx, const Params& params, const Options& options);

// Stops and disables the unit (failures only logged as warnings), moves the
// file aside (movedAsidePath), runs daemon-reload and then removes the moved
// file. No unit file: nothing happens (NoUnit), unless a moved-aside file
// tells of an earlier uninstall stopped before its reload: that reload is
// run now. An uninstall whose context ends during stop or disable returns
// before the file is touched, so that every interruption leaves a state
// the next uninstall finishes. A dry run stops after looking the file up.
// Errors: "systemd: stat %q: %w" (no result), "systemd: stop: %w" and
// "systemd: disable: %w" (interrupted), "systemd: remove %q: %w",
// "systemd: daemon-reload: %w" (with the result so far). Enable and Start
// are ignored.
Outcome<UninstallResult> Uninstall(const Context& ctx, const Options& options);

// Where Uninstall keeps the unit file between moving it away and systemd's
// reload: ".<UnitName>.uninstalled" in UnitDir, a name systemd ignores.
std::string movedAsidePath(const Options& o);

// Whether the unit file exists and, when it does, systemctl's is-active and
// is-enabled answers (their errors ignored: both exit non-zero for units
// that are not active or enabled). Enabled counts "enabled", "alias",
// "static" and "indirect". Error: "systemd: stat %q: %w". Enable, Start and
// DryRun are ignored.
Result<StatusResult> Status(const Context& ctx, const Options& options);

}  // namespace ombrix::systemd

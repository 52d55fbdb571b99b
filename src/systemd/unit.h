// The agent's systemd unit: its parameters, their rules and the rendered text.
//
// Render fills a fixed template line by line. Values go in verbatim, so
// validate refuses anything that could change the unit's structure: a line
// break (or any other control character) in a value would otherwise add
// directives of its author's choosing.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace ombrix::systemd {

inline constexpr const char* kDefaultBinaryPath = "/usr/bin/ombrix-agent";
inline constexpr const char* kDefaultConfigPath = "/etc/ombrix/agent.yaml";
inline constexpr const char* kDefaultDescription = "Ombrix Agent";
inline constexpr const char* kStateDir = "/var/lib/ombrix-agent";
inline constexpr const char* kLogDir = "/var/log/ombrix-agent";

// The unit's content. An empty field takes its default (fillDefaults).
struct Params {
  std::string BinaryPath;                   // default kDefaultBinaryPath; must be absolute
  std::string ConfigPath;                   // default kDefaultConfigPath; must be absolute
  std::string User;                         // empty: root; set together with Group
  std::string Group;                        // set together with User
  std::string Description;                  // default kDefaultDescription
  std::vector<std::string> ReadWritePaths;  // default kStateDir, kLogDir
  std::vector<std::string> ExtraEnv;        // KEY=VALUE entries, one Environment= line each
  std::string EnvironmentFile;              // empty: no EnvironmentFile= line
};

// A copy of p with every empty field that has a default set to it.
Params fillDefaults(Params p);

// The first broken rule of p (taken as it is, defaults not filled), in this
// order: "systemd: BinaryPath must be absolute (got %q)", the same for
// ConfigPath, "systemd: User and Group must be set together (or both empty
// for root)", "systemd: ExtraEnv entry %q must be KEY=VALUE"; then a control
// character in any value: "systemd: <Field> must not contain control
// characters (got %q)" or, for list entries, "systemd: <Field> entry %q must
// not contain control characters".
Error validate(const Params& p);

// The unit file's bytes for p after fillDefaults, or validate's error.
Result<std::string> Render(const Params& p);

// The address on the Documentation= line, set when the program is built.
const char* DocumentationURL();

}  // namespace ombrix::systemd

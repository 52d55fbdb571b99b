// The agent's systemd unit: its parameters, their rules and the rendered text.
//
// Render fills a fixed template line by line, each value spelt by systemd's
// rules for its line (unit_text.h), so that systemd reads back exactly the
// value given; an ordinary value is written as it is. validate refuses what
// no spelling can carry: a line break (or any other control character) would
// add directives of its author's choosing, and systemd refuses or changes
// some values whatever their spelling.
#pragma once

#include <string>
#include <string_view>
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
// for root)", "systemd: ExtraEnv entry %q must be KEY=VALUE" (also when KEY
// is not letters, digits and '_' beginning with a non-digit, which systemd
// ignores); then a control character in any value: "systemd: <Field> must
// not contain control characters (got %q)" or, for list entries, "systemd:
// <Field> entry %q must not contain control characters"; text that is not
// UTF-8: "systemd: <Field> must be UTF-8 text (got %q)" ("... entry %q must
// be UTF-8 text"); then what systemd would refuse or read otherwise: a
// backslash or quote in BinaryPath, a User or Group that is neither a
// numeric id nor a name by systemd's strict rule, an EnvironmentFile that
// is not absolute (a leading "-" allowed), white space at either end or a
// trailing backslash in Description or EnvironmentFile, and white space,
// quotes or backslashes in a ReadWritePaths entry.
Error validate(const Params& p);

// The unit file's bytes for p after fillDefaults, or validate's error.
Result<std::string> Render(const Params& p);

// Whether s is a KEY of KEY=VALUE that systemd accepts in Environment=:
// letters, digits and '_', not beginning with a digit.
bool IsEnvironmentName(std::string_view s);

// The address on the Documentation= line, set when the program is built.
const char* DocumentationURL();

}  // namespace ombrix::systemd

#include "systemd/unit.h"

#include <string_view>

#include "common/gotext.h"

#ifndef OMBRIX_DOCUMENTATION_URL
#error "OMBRIX_DOCUMENTATION_URL must be defined by the build"
#endif

namespace ombrix::systemd {
namespace {

bool HasControl(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

Error ControlInValue(std::string_view field, std::string_view value) {
  return Error::New("systemd: " + std::string(field) + " must not contain control characters (got " + Quote(value) +
                    ")");
}

Error ControlInEntry(std::string_view field, std::string_view entry) {
  return Error::New("systemd: " + std::string(field) + " entry " + Quote(entry) +
                    " must not contain control characters");
}

// A line break inside any value would start a directive of its own.
Error checkNoControlCharacters(const Params& p) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"BinaryPath", &p.BinaryPath}, {"ConfigPath", &p.ConfigPath},   {"User", &p.User},
      {"Group", &p.Group},           {"Description", &p.Description},
  };
  for (const auto& [name, value] : fields) {
    if (HasControl(*value)) return ControlInValue(name, *value);
  }
  for (const auto& path : p.ReadWritePaths) {
    if (HasControl(path)) return ControlInEntry("ReadWritePaths", path);
  }
  for (const auto& entry : p.ExtraEnv) {
    if (HasControl(entry)) return ControlInEntry("ExtraEnv", entry);
  }
  if (HasControl(p.EnvironmentFile)) return ControlInValue("EnvironmentFile", p.EnvironmentFile);
  return Error();
}

}  // namespace

const char* DocumentationURL() { return OMBRIX_DOCUMENTATION_URL; }

Params fillDefaults(Params p) {
  if (p.BinaryPath.empty()) p.BinaryPath = kDefaultBinaryPath;
  if (p.ConfigPath.empty()) p.ConfigPath = kDefaultConfigPath;
  if (p.Description.empty()) p.Description = kDefaultDescription;
  if (p.ReadWritePaths.empty()) p.ReadWritePaths = {kStateDir, kLogDir};
  return p;
}

Error validate(const Params& p) {
  if (p.BinaryPath.empty() || p.BinaryPath[0] != '/') {
    return Error::New("systemd: BinaryPath must be absolute (got " + Quote(p.BinaryPath) + ")");
  }
  if (p.ConfigPath.empty() || p.ConfigPath[0] != '/') {
    return Error::New("systemd: ConfigPath must be absolute (got " + Quote(p.ConfigPath) + ")");
  }
  if (p.User.empty() != p.Group.empty()) {
    return Error::New("systemd: User and Group must be set together (or both empty for root)");
  }
  for (const auto& entry : p.ExtraEnv) {
    if (entry.find('=') == std::string::npos) {
      return Error::New("systemd: ExtraEnv entry " + Quote(entry) + " must be KEY=VALUE");
    }
  }
  return checkNoControlCharacters(p);
}

Result<std::string> Render(const Params& params) {
  const Params p = fillDefaults(params);
  if (Error err = validate(p)) return Fail(err);

  std::string out;
  out.reserve(1024);
  auto line = [&out](std::string_view a, std::string_view b = {}) { out.append(a).append(b).push_back('\n'); };
  line("[Unit]");
  line("Description=", p.Description);
  line("Documentation=", DocumentationURL());
  line("After=network-online.target");
  line("Wants=network-online.target");
  line("");
  line("[Service]");
  line("Type=exec");
  line("ExecStart=", p.BinaryPath + " --config " + p.ConfigPath);
  line("Restart=on-failure");
  line("RestartSec=5s");
  if (!p.User.empty()) {
    line("User=", p.User);
    line("Group=", p.Group);
  }
  if (!p.EnvironmentFile.empty()) line("EnvironmentFile=", p.EnvironmentFile);
  for (const auto& entry : p.ExtraEnv) line("Environment=", entry);
  line("StateDirectory=ombrix-agent");
  line("WorkingDirectory=/var/lib/ombrix-agent");
  line("");
  line("# Hardening (v1.0 secure-by-default).");
  line("NoNewPrivileges=true");
  line("ProtectSystem=strict");
  line("ProtectHome=true");
  line("PrivateTmp=true");
  line("ProtectKernelTunables=true");
  line("ProtectKernelModules=true");
  line("ProtectControlGroups=true");
  if (!p.ReadWritePaths.empty()) {
    std::string joined;
    for (const auto& path : p.ReadWritePaths) {
      if (!joined.empty()) joined.push_back(' ');
      joined += path;
    }
    line("ReadWritePaths=", joined);
  }
  line("");
  line("[Install]");
  line("WantedBy=multi-user.target");
  return out;
}

}  // namespace ombrix::systemd

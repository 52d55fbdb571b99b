#include "systemd/unit.h"

#include <algorithm>
#include <string_view>

#include "common/gotext.h"
#include "common/utf8.h"
#include "systemd/unit_text.h"

#ifndef OMBRIX_DOCUMENTATION_URL
#error "OMBRIX_DOCUMENTATION_URL must be defined by the build"
#endif

namespace ombrix::systemd {
namespace {

// A name systemd takes for User= and Group= as it is, without a warning: a
// numeric id, or its strict name rule (a letter or '_' first, then letters,
// digits, '_' and '-', at most 31 characters).
bool IsUserOrGroupName(std::string_view s) {
  if (s.empty()) return false;
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (s.size() > 10) return false;
    const unsigned long long id = std::stoull(std::string(s));
    return id < 0xFFFFFFFFull && id != 0xFFFFull;  // systemd's invalid ids
  }
  if (s.size() > 31) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; });
}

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

// systemd ignores a setting whose text is not UTF-8.
Error checkUTF8(const Params& p) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"BinaryPath", &p.BinaryPath}, {"ConfigPath", &p.ConfigPath},   {"User", &p.User},
      {"Group", &p.Group},           {"Description", &p.Description}, {"EnvironmentFile", &p.EnvironmentFile},
  };
  for (const auto& [name, value] : fields) {
    if (!utf8::Valid(*value)) {
      return Error::New("systemd: " + std::string(name) + " must be UTF-8 text (got " + Quote(*value) + ")");
    }
  }
  for (const auto& [name, list] : {std::pair<std::string_view, const std::vector<std::string>*>{"ReadWritePaths",
                                                                                               &p.ReadWritePaths},
                                   {"ExtraEnv", &p.ExtraEnv}}) {
    for (const auto& entry : *list) {
      if (!utf8::Valid(entry)) {
        return Error::New("systemd: " + std::string(name) + " entry " + Quote(entry) + " must be UTF-8 text");
      }
    }
  }
  return Error();
}

// Values the unit cannot spell so that systemd reads them back as given.
Error checkExpressible(const Params& p) {
  if (!ProgramIsExpressible(p.BinaryPath)) {
    return Error::New("systemd: BinaryPath must not contain a backslash or a quote (got " + Quote(p.BinaryPath) +
                      ")");
  }
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string*>{"User", &p.User},
                                    {"Group", &p.Group}}) {
    if (!value->empty() && !IsUserOrGroupName(*value)) {
      return Error::New("systemd: " + std::string(name) +
                        " must be a numeric id or a name of letters, digits, '_' and '-' that begins with a letter "
                        "or '_', at most 31 characters (got " +
                        Quote(*value) + ")");
    }
  }
  const std::string_view env_file = p.EnvironmentFile.starts_with('-')
                                        ? std::string_view(p.EnvironmentFile).substr(1)
                                        : std::string_view(p.EnvironmentFile);
  if (!p.EnvironmentFile.empty() && !env_file.starts_with('/')) {
    return Error::New("systemd: EnvironmentFile must be absolute (got " + Quote(p.EnvironmentFile) + ")");
  }
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string*>{"Description", &p.Description},
                                    {"EnvironmentFile", &p.EnvironmentFile}}) {
    if (!LineValueIsExpressible(*value)) {
      return Error::New("systemd: " + std::string(name) +
                        " must not begin or end with white space or end with a backslash (got " + Quote(*value) + ")");
    }
  }
  for (const auto& path : p.ReadWritePaths) {
    if (path.empty() || path.find_first_of(" \"'\\") != std::string::npos) {
      return Error::New("systemd: ReadWritePaths entry " + Quote(path) +
                        " must not be empty or contain white space, a quote or a backslash");
    }
  }
  return Error();
}

}  // namespace

bool IsEnvironmentName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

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
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || !IsEnvironmentName(std::string_view(entry).substr(0, eq))) {
      return Error::New("systemd: ExtraEnv entry " + Quote(entry) + " must be KEY=VALUE");
    }
  }
  if (Error err = checkNoControlCharacters(p)) return err;
  if (Error err = checkUTF8(p)) return err;
  return checkExpressible(p);
}

Result<std::string> Render(const Params& params) {
  const Params p = fillDefaults(params);
  if (Error err = validate(p)) return Fail(err);

  std::string out;
  out.reserve(1024);
  auto line = [&out](std::string_view a, std::string_view b = {}) { out.append(a).append(b).push_back('\n'); };
  line("[Unit]");
  line("Description=", EscapeSpecifiers(p.Description));
  line("Documentation=", EscapeSpecifiers(DocumentationURL()));
  line("After=network-online.target");
  line("Wants=network-online.target");
  line("");
  line("[Service]");
  line("Type=exec");
  line("ExecStart=", ExecProgram(p.BinaryPath) + " --config " + ExecArgument(p.ConfigPath));
  line("Restart=on-failure");
  line("RestartSec=5s");
  if (!p.User.empty()) {
    line("User=", p.User);
    line("Group=", p.Group);
  }
  if (!p.EnvironmentFile.empty()) line("EnvironmentFile=", EscapeSpecifiers(p.EnvironmentFile));
  for (const auto& entry : p.ExtraEnv) line("Environment=", EnvironmentAssignment(entry));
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
      joined += EscapeSpecifiers(path);
    }
    line("ReadWritePaths=", joined);
  }
  line("");
  line("[Install]");
  line("WantedBy=multi-user.target");
  return out;
}

}  // namespace ombrix::systemd

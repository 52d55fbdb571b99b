#include "common/gotext.h"
#include "common/mkdir_all.h"
#include "systemd/files.h"
#include "systemd/operations.h"

namespace ombrix::systemd {
namespace {

// systemd refuses to start a unit whose read-write path is missing (status
// 226/NAMESPACE), so the paths the unit names are made ready beforehand.
// Entries that are not plain absolute paths (systemd's "-" and "+" prefixes)
// are left to systemd.
Error createReadWritePaths(const Params& p) {
  for (const auto& path : p.ReadWritePaths) {
    if (path.empty() || path[0] != '/') continue;
    if (Error err = MkdirAll(path, 0750)) {
      return Error::Wrapped("systemd: create read-write path " + Quote(path) + ": " + err.message(), err);
    }
  }
  return Error();
}

// Runs systemctl with args; its error wrapped as "systemd: <step>: %w".
Error systemctl(const Context& ctx, const Options& o, std::string_view step, const std::vector<std::string>& args) {
  RunOutput out = o.Runner->Run(ctx, "systemctl", args);
  if (out.err) return Wrap("systemd: " + std::string(step), out.err);
  return Error();
}

}  // namespace

Outcome<InstallResult> Install(const Context& ctx, const Params& params, const Options& options) {
  const Options o = fillDefaults(options);
  Result<std::string> unit = Render(params);
  if (!unit) return {std::nullopt, unit.error()};
  const std::string path = unitPath(o);
  InstallResult result;
  result.UnitPath = path;

  if (o.DryRun) {
    o.Logger->Info(ctx, "systemd: Install (dry run — no side effects)",
                   {{"unit_path", path}, {"would_enable", o.Enable}, {"would_start", o.Start}});
    result.BytesOnDisk = static_cast<int64_t>(unit->size());
    return {result, Error()};
  }

  if (Error err = createReadWritePaths(fillDefaults(params))) return {std::nullopt, err};

  // One byte more than the unit is enough to tell a longer file apart.
  Result<std::optional<std::string>> existing = readFilePrefix(path, unit->size() + 1);
  if (!existing) {
    return {std::nullopt,
            Error::Wrapped("systemd: read existing unit " + Quote(path) + ": " + existing.error().message(),
                           existing.error())};
  }
  const bool created = !existing->has_value();
  if (!created && **existing == *unit) {
    result.BytesOnDisk = static_cast<int64_t>((*existing)->size());
    if (!o.Enable && !o.Start) {
      o.Logger->Info(ctx, "systemd: Install (no-op; unit converged)", {{"unit_path", path}});
      return {result, Error()};
    }
    // The file is as asked; enabling and starting still are.
    o.Logger->Info(ctx, "systemd: unit converged", {{"unit_path", path}});
  } else {
    if (Error err = atomicWriteFile(path, *unit, 0644)) {
      return {std::nullopt, Error::Wrapped("systemd: write unit " + Quote(path) + ": " + err.message(), err)};
    }
    o.Logger->Info(ctx, "systemd: wrote unit",
                   {{"unit_path", path},
                    {"bytes", static_cast<int64_t>(unit->size())},
                    {"created", created},
                    {"updated", !created}});

    if (Error err = systemctl(ctx, o, "daemon-reload", {"daemon-reload"})) return {std::nullopt, err};
    result.Created = created;
    result.Updated = !created;
    result.Reloaded = true;
    result.BytesOnDisk = static_cast<int64_t>(unit->size());
  }

  if (o.Enable && o.Start) {
    if (Error err = systemctl(ctx, o, "enable --now", {"enable", "--now", o.UnitName})) return {result, err};
    result.Enabled = true;
    result.Started = true;
  } else if (o.Enable) {
    if (Error err = systemctl(ctx, o, "enable", {"enable", o.UnitName})) return {result, err};
    result.Enabled = true;
  } else if (o.Start) {
    if (Error err = systemctl(ctx, o, "start", {"start", o.UnitName})) return {result, err};
    result.Started = true;
  }
  return {result, Error()};
}

}  // namespace ombrix::systemd

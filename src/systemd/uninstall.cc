#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/gotext.h"
#include "systemd/operations.h"

namespace ombrix::systemd {

Outcome<UninstallResult> Uninstall(const Context& ctx, const Options& options) {
  const Options o = fillDefaults(options);
  UninstallResult result;
  result.UnitPath = unitPath(o);
  const std::string& path = result.UnitPath;

  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      o.Logger->Info(ctx, "systemd: Uninstall (no-op; unit not present)", {{"unit_path", path}});
      result.NoUnit = true;
      return {result, Error()};
    }
    return {std::nullopt,
            Error::New("systemd: stat " + Quote(path) + ": stat " + path + ": " + std::system_category().message(err))};
  }
  if (o.DryRun) {
    o.Logger->Info(ctx, "systemd: Uninstall (dry run — no side effects)", {{"unit_path", path}});
    return {result, Error()};
  }

  // A unit that will not stop or is not enabled must not keep its file.
  RunOutput stop = o.Runner->Run(ctx, "systemctl", {"stop", o.UnitName});
  if (stop.err) {
    o.Logger->Warn(ctx, "systemd: stop returned error (continuing)", {{"err", stop.err}});
  } else {
    result.Stopped = true;
  }
  RunOutput disable = o.Runner->Run(ctx, "systemctl", {"disable", o.UnitName});
  if (disable.err) {
    o.Logger->Warn(ctx, "systemd: disable returned error (continuing)", {{"err", disable.err}});
  } else {
    result.Disabled = true;
  }

  if (std::remove(path.c_str()) != 0) {
    const int err = errno;
    return {result, Error::New("systemd: remove " + Quote(path) + ": remove " + path + ": " +
                               std::system_category().message(err))};
  }
  result.Removed = true;

  RunOutput reload = o.Runner->Run(ctx, "systemctl", {"daemon-reload"});
  if (reload.err) return {result, Wrap("systemd: daemon-reload", reload.err)};
  result.Reloaded = true;
  o.Logger->Info(ctx, "systemd: uninstalled", {{"unit_path", path}});
  return {result, Error()};
}

}  // namespace ombrix::systemd

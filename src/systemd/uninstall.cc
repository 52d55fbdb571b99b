#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/gotext.h"
#include "common/path.h"
#include "systemd/operations.h"

namespace ombrix::systemd {
namespace {

std::string SystemText(int err) { return std::system_category().message(err); }

// Whether something is at path; errors other than "absent" are returned.
Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return Fail("systemd: stat " + Quote(path) + ": stat " + path + ": " + SystemText(err));
}

// Tells systemd the unit file is gone, then drops the moved-aside file.
Error ReloadAndForget(const Context& ctx, const Options& o, const std::string& moved, UninstallResult& result) {
  RunOutput reload = o.Runner->Run(ctx, "systemctl", {"daemon-reload"});
  if (reload.err) return Wrap("systemd: daemon-reload", reload.err);
  result.Reloaded = true;
  if (std::remove(moved.c_str()) != 0) {
    o.Logger->Warn(ctx, "systemd: could not remove the moved-aside unit file",
                   {{"path", moved}, {"err", SystemText(errno)}});
  }
  o.Logger->Info(ctx, "systemd: uninstalled", {{"unit_path", result.UnitPath}});
  return Error();
}

}  // namespace

std::string movedAsidePath(const Options& o) { return JoinPath(o.UnitDir, "." + o.UnitName + ".uninstalled"); }

Outcome<UninstallResult> Uninstall(const Context& ctx, const Options& options) {
  const Options o = fillDefaults(options);
  UninstallResult result;
  result.UnitPath = unitPath(o);
  const std::string& path = result.UnitPath;
  const std::string moved = movedAsidePath(o);

  auto present = Exists(path);
  if (!present) return {std::nullopt, present.error()};
  if (!*present) {
    // An earlier uninstall moved the file aside but was stopped before
    // systemd reloaded: finish it.
    auto pending = Exists(moved);
    if (!pending) return {std::nullopt, pending.error()};
    if (*pending && !o.DryRun) {
      o.Logger->Info(ctx, "systemd: Uninstall (finishing an interrupted one)", {{"unit_path", path}});
      if (Error err = ReloadAndForget(ctx, o, moved, result)) return {result, err};
      return {result, Error()};
    }
    o.Logger->Info(ctx, "systemd: Uninstall (no-op; unit not present)", {{"unit_path", path}});
    result.NoUnit = true;
    return {result, Error()};
  }
  if (o.DryRun) {
    o.Logger->Info(ctx, "systemd: Uninstall (dry run — no side effects)", {{"unit_path", path}});
    return {result, Error()};
  }

  // A unit that will not stop or is not enabled must not keep its file; an
  // uninstall that is interrupted keeps it, so that running it again redoes
  // every step. disable needs the file to find the unit's links.
  RunOutput stop = o.Runner->Run(ctx, "systemctl", {"stop", o.UnitName});
  if (stop.err) {
    if (ctx.Done()) return {result, Wrap("systemd: stop", stop.err)};
    o.Logger->Warn(ctx, "systemd: stop returned error (continuing)", {{"err", stop.err}});
  } else {
    result.Stopped = true;
  }
  RunOutput disable = o.Runner->Run(ctx, "systemctl", {"disable", o.UnitName});
  if (disable.err) {
    if (ctx.Done()) return {result, Wrap("systemd: disable", disable.err)};
    o.Logger->Warn(ctx, "systemd: disable returned error (continuing)", {{"err", disable.err}});
  } else {
    result.Disabled = true;
  }

  // Moved aside rather than removed until systemd has reloaded, so an
  // interrupted reload is finished by the next uninstall.
  if (std::rename(path.c_str(), moved.c_str()) != 0) {
    const int err = errno;
    return {result, Error::New("systemd: remove " + Quote(path) + ": rename " + path + " " + moved + ": " +
                               SystemText(err))};
  }
  result.Removed = true;
  if (Error err = ReloadAndForget(ctx, o, moved, result)) return {result, err};
  return {result, Error()};
}

}  // namespace ombrix::systemd

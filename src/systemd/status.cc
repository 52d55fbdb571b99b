#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "common/gotext.h"
#include "systemd/operations.h"

namespace ombrix::systemd {
namespace {

// The is-enabled answers that count as enabled: the unit is hooked into its
// targets (directly, by alias or through another unit) or needs no hooking.
bool countsAsEnabled(std::string_view state) {
  return state == "enabled" || state == "alias" || state == "static" || state == "indirect";
}

}  // namespace

Result<StatusResult> Status(const Context& ctx, const Options& options) {
  const Options o = fillDefaults(options);
  StatusResult result;
  result.UnitName = o.UnitName;
  result.UnitPath = unitPath(o);

  struct stat st {};
  if (stat(result.UnitPath.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return result;
    return Fail("systemd: stat " + Quote(result.UnitPath) + ": stat " + result.UnitPath + ": " +
                std::system_category().message(err));
  }
  result.UnitPresent = true;

  // Both exit non-zero for units that are not active or not enabled: the
  // answer is the output, the error is not news.
  result.ActiveState = trimSpace(o.Runner->Run(ctx, "systemctl", {"is-active", o.UnitName}).output);
  result.Active = result.ActiveState == "active";
  result.EnabledState = trimSpace(o.Runner->Run(ctx, "systemctl", {"is-enabled", o.UnitName}).output);
  result.Enabled = countsAsEnabled(result.EnabledState);
  return result;
}

}  // namespace ombrix::systemd

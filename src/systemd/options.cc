#include "common/path.h"
#include "systemd/operations.h"

namespace ombrix::systemd {

Options fillDefaults(Options o) {
  if (o.UnitDir.empty()) o.UnitDir = kDefaultUnitDir;
  if (o.UnitName.empty()) o.UnitName = kDefaultUnitName;
  if (!o.Runner) o.Runner = defaultRunner();
  o.Logger = logging::OrDefault(o.Logger);
  return o;
}

std::string unitPath(const Options& o) { return JoinPath(o.UnitDir, o.UnitName); }

}  // namespace ombrix::systemd

#include "version/version.h"

namespace ombrix::version {

const char* const Version = OMBRIX_VERSION;
const char* const GitCommit = OMBRIX_GIT_COMMIT;
const char* const BuildDate = OMBRIX_BUILD_DATE;

std::string Text(std::string_view program_name) {
  std::string out;
  out.append(program_name).append(" ").append(Version).append("\n");
  out.append("commit: ").append(GitCommit).append("\n");
  out.append("built:  ").append(BuildDate).append("\n");
  return out;
}

}  // namespace ombrix::version

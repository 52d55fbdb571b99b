#include "tests/support/tsan_tls.h"

#include <cstdlib>
#include <fstream>

namespace ombrix::testing {

ChildTLSRaceSuppression::ChildTLSRaceSuppression(const std::string& dir) {
  if (!UnderThreadSanitizer()) return;
  const std::string file = dir + "/tsan-tls.supp";
  std::ofstream(file) << kTLSRaceSuppressions;
  const char* options = std::getenv("TSAN_OPTIONS");
  had_options_ = options != nullptr;
  options_ = had_options_ ? options : "";
  const std::string value = options_ + (options_.empty() ? "" : ":") + "suppressions=" + file;
  setenv("TSAN_OPTIONS", value.c_str(), 1);
  active_ = true;
}

ChildTLSRaceSuppression::~ChildTLSRaceSuppression() {
  if (!active_) return;
  if (had_options_) {
    setenv("TSAN_OPTIONS", options_.c_str(), 1);
  } else {
    unsetenv("TSAN_OPTIONS");
  }
}

}  // namespace ombrix::testing

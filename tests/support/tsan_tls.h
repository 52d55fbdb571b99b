// TLS connections under the thread sanitizer.
//
// nats.c 3.4.1 drives one OpenSSL connection from two threads at once: its
// reader thread reads while a publishing thread writes, and the sanitizer
// reports the two inside OpenSSL (never in our code; OpenSSL frames only).
// Tests that connect over TLS suppress those reports, for their own
// process (the binary defines __tsan_default_suppressions to return
// kTLSRaceSuppressions) and for the agents and clients they start
// (TSAN_OPTIONS names a suppressions file).
#pragma once

#include <string>

#if defined(__SANITIZE_THREAD__)
#define OMBRIX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OMBRIX_TEST_TSAN 1
#endif
#endif

namespace ombrix::testing {

inline constexpr const char* kTLSRaceSuppressions = "race:libssl.so\nrace:libcrypto.so\n";

// Whether this binary was built with the thread sanitizer.
constexpr bool UnderThreadSanitizer() {
#ifdef OMBRIX_TEST_TSAN
  return true;
#else
  return false;
#endif
}

// Under the thread sanitizer, writes kTLSRaceSuppressions to dir and adds the
// file to TSAN_OPTIONS, which the processes started meanwhile inherit, until
// the object goes away (dir must outlive it). Does nothing otherwise.
class ChildTLSRaceSuppression {
 public:
  explicit ChildTLSRaceSuppression(const std::string& dir);
  ~ChildTLSRaceSuppression();
  ChildTLSRaceSuppression(const ChildTLSRaceSuppression&) = delete;
  ChildTLSRaceSuppression& operator=(const ChildTLSRaceSuppression&) = delete;

 private:
  bool active_ = false;
  bool had_options_ = false;
  std::string options_;
};

}  // namespace ombrix::testing

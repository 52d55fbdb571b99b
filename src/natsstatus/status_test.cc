#include "natsstatus/status.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ombrix::natsstatus {
namespace {

TEST(EndpointSnapshotTest, FreshSnapshotOmitsOptionalKeys) {
  EndpointSnapshot s;
  s.URL = "nats://a:4222";
  s.Status = "unknown";
  s.Circuit = "closed";
  EXPECT_EQ(MarshalJSON(s),
            R"({"url":"nats://a:4222","status":"unknown","circuit":"closed","failure_count":0,)"
            R"("success_count":0,"latency_p50_ms":0,"latency_p99_ms":0})");
}

TEST(EndpointSnapshotTest, TimesCarryFractionAndOffset) {
  // A fixed zone with a non-zero offset shows the offset form.
  setenv("TZ", "UTC-2", 1);
  tzset();
  const EndpointSnapshot s{"u", "connected", "half-open", Time::FromUnix(1767225600, 500'000'000),
                           Time::FromUnix(1767225601, 0), "rtt probe \"timeout\"", 3, 9, 1, 12};
  EXPECT_EQ(MarshalJSON(s),
            R"({"url":"u","status":"connected","circuit":"half-open",)"
            R"("last_connected":"2026-01-01T02:00:00.5+02:00","last_disconnect":"2026-01-01T02:00:01+02:00",)"
            R"("last_error":"rtt probe \"timeout\"","failure_count":3,"success_count":9,)"
            R"("latency_p50_ms":1,"latency_p99_ms":12})");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace ombrix::natsstatus

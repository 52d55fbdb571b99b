// Points in time and durations.
//
// Durations are signed 64-bit nanosecond counts (std::chrono::nanoseconds).
// Time is an instant with nanosecond precision over the whole civil range; its
// zero value is 0001-01-01T00:00:00Z, the "unset" instant that configuration
// records and status snapshots test for. Clocks are plain functions so that
// components whose behaviour depends on time can be driven by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Time {
 public:
  constexpr Time() = default;  // the zero instant, 0001-01-01T00:00:00Z

  static constexpr Time FromUnix(int64_t sec, int64_t nsec) {
    Time t;
    sec += nsec / 1'000'000'000;
    nsec %= 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      --sec;
    }
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  static constexpr Time FromUnixNanos(int64_t ns) { return FromUnix(0, ns); }
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  constexpr int64_t UnixSeconds() const { return sec_; }
  constexpr int32_t Nanos() const { return nsec_; }
  // Nanoseconds since 1970, saturated to the int64 range.
  int64_t UnixNanos() const;
  constexpr bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  Time Add(Duration d) const;
  // The duration a - b, saturated to the int64 range.
  friend Duration operator-(const Time& a, const Time& b);
  friend constexpr bool operator==(const Time&, const Time&) = default;
  friend constexpr auto operator<=>(const Time&, const Time&) = default;

  // Seconds from 1970 back to 0001-01-01.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
};

using Clock = std::function<Time()>;

// The system's wall clock.
Time SystemNow();
// The wall clock read once at process start and advanced by the monotonic
// clock since then: immune to clock steps, for measuring elapsed time.
Time MonotonicNow();

// RFC 3339 in UTC with the fraction trimmed of trailing zeros (none when the
// nanoseconds are zero): 2026-01-02T03:04:05.5Z.
std::string FormatRFC3339NanoUTC(Time t);
// The same in the local time zone with its offset (Z when the offset is 0).
std::string FormatRFC3339NanoLocal(Time t);
// Local time with exactly three fraction digits, truncated.
std::string FormatRFC3339MillisLocal(Time t);
// UTC with whole seconds: 2026-01-02T03:04:05Z.
std::string FormatRFC3339SecondsUTC(Time t);
// Whole seconds in the local zone.
std::string FormatRFC3339SecondsLocal(Time t);

// Parses RFC 3339 date-time text: date, "T", time with optional fraction of
// up to nine digits, and "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace ombrix

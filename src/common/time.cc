#include "common/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace ombrix {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d, static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

int LocalOffsetSeconds(int64_t unix_seconds) {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm_local {};
  if (localtime_r(&tt, &tm_local) == nullptr) return 0;
  return static_cast<int>(tm_local.tm_gmtoff);
}

enum class Fraction { kTrimmed, kMillis, kNone };

std::string Format(Time t, int offset_seconds, Fraction frac) {
  const Civil c = CivilFromSeconds(t.UnixSeconds() + offset_seconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (frac == Fraction::kMillis) {
    out += fmt::format(".{:03}", t.Nanos() / 1'000'000);
  } else if (frac == Fraction::kTrimmed && t.Nanos() != 0) {
    std::string digits = fmt::format("{:09}", t.Nanos());
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    const char sign = offset_seconds < 0 ? '-' : '+';
    const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02}:{:02}", sign, abs / 3600, abs % 3600 / 60);
  }
  return out;
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  if (sec_ > kMaxSec) return std::numeric_limits<int64_t>::max();
  if (sec_ < -kMaxSec) return std::numeric_limits<int64_t>::min();
  return sec_ * kNanosPerSecond + nsec_;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  return FromUnix(sec_ + ns / kNanosPerSecond, nsec_ + ns % kNanosPerSecond);
}

Duration operator-(const Time& a, const Time& b) {
  const __int128 diff = (static_cast<__int128>(a.sec_) - b.sec_) * kNanosPerSecond + (a.nsec_ - b.nsec_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(diff));
}

Time SystemNow() { return Time::FromSystem(std::chrono::system_clock::now()); }

Time MonotonicNow() {
  static const auto base_wall = SystemNow();
  static const auto base_mono = std::chrono::steady_clock::now();
  return base_wall.Add(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - base_mono));
}

std::string FormatRFC3339NanoUTC(Time t) { return Format(t, 0, Fraction::kTrimmed); }
std::string FormatRFC3339NanoLocal(Time t) {
  return Format(t, LocalOffsetSeconds(t.UnixSeconds()), Fraction::kTrimmed);
}
std::string FormatRFC3339MillisLocal(Time t) {
  return Format(t, LocalOffsetSeconds(t.UnixSeconds()), Fraction::kMillis);
}
std::string FormatRFC3339SecondsUTC(Time t) { return Format(t, 0, Fraction::kNone); }
std::string FormatRFC3339SecondsLocal(Time t) {
  return Format(t, LocalOffsetSeconds(t.UnixSeconds()), Fraction::kNone);
}

Result<Time> ParseRFC3339(std::string_view s) {
  const std::string original(s);
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("parsing time \"{}\": {}", original, why));
  };
  size_t pos = 0;
  auto digits = [&](size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  auto literal = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day)) {
    return bad("want a date of the form YYYY-MM-DD");
  }
  if (!(literal('T') || literal('t'))) return bad("want a time after the date (YYYY-MM-DDTHH:MM:SS)");
  if (!digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second)) {
    return bad("want a time of the form HH:MM:SS");
  }
  int64_t nanos = 0;
  if (literal('.') || literal(',')) {
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return bad("want fraction digits after the decimal point");
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (literal('Z') || literal('z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !literal(':') || !digits(2, om) || oh > 23 || om > 59) {
      return bad("want a zone offset of the form +HH:MM");
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("want a zone (Z or +HH:MM) after the time");
  }
  if (pos != s.size()) return bad("extra text after the time");
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  return Time::FromUnix(secs, nanos);
}

}  // namespace ombrix

// Text conventions shared by every message of the system.
//
// Error and log texts follow printf-style templates: %q is Quote, %v of a
// duration is FormatDuration, %v of a float is FormatFloat, %f is
// FormatFloatFixed, %v of a list is FormatList. Configuration values are read
// with the parsers below, which accept exactly the forms operators write in
// files and environment variables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace ombrix {

// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, other
// control and non-printable characters as \xHH, \uHHHH or \UHHHHHHHH, and
// bytes that are not valid UTF-8 as \xHH. Printable UTF-8 stays as it is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Hours, minutes and seconds with zero leading units left out and the
// seconds' fraction trimmed (1h0m0s, 1m30s, 2.5s, -1s); below one second a
// single smaller unit (500ms, 1.5ms, 1µs, 100ns); zero is 0s.
std::string FormatDuration(Duration d);

// The shortest text that reads back to the same value; exponent form when the
// decimal exponent is below -4 or at least 21 is NOT used: the switch is at 6
// (0.2, 2, 123456, 1e+06, 1e-05, NaN, +Inf).
std::string FormatFloat(double v);
// Six decimals (0.600000).
std::string FormatFloatFixed(double v);

// "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Duration syntax: an optional sign, then one or more decimal numbers with
// optional fractions, each followed by a unit (ns, us, µs, μs, ms, s, m, h);
// the single text "0" needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// Integer text with an optional sign; a 0x, 0o or 0b prefix selects base 16,
// 8 or 2 and a leading 0 base 8; single underscores may separate digits.
Result<int64_t> ParseInt(std::string_view s);
Result<uint64_t> ParseUint(std::string_view s);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);
// Decimal text, exponent notation allowed; also inf, infinity and nan.
Result<double> ParseFloat(std::string_view s);

}  // namespace ombrix

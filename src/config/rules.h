// Small helpers shared by the validation rules. Internal to the config module.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::config {

template <size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// lo <= v <= hi; NaN is in no range.
inline bool InRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

inline Error Errf(std::string message) { return Error::New(std::move(message)); }

}  // namespace ombrix::config

// Log record attributes: an ordered list of key/value pairs.
//
// Attr values view their data (strings, lists) for the duration of one log
// call, so building a record costs no allocation; handlers format at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace ombrix::logging {

class Value {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration, kError, kTime, kStrings };

  Value(const char* s) : kind_(Kind::kString), str_(s) {}
  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Value(const std::string& s) : kind_(Kind::kString), str_(s) {}
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Value(T v) : kind_(Kind::kInt), int_(v) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  Value(T v) : kind_(Kind::kUint), uint_(v) {}
  Value(double v) : kind_(Kind::kFloat), float_(v) {}
  Value(Duration d) : kind_(Kind::kDuration), int_(d.count()) {}
  Value(const Error& e) : kind_(Kind::kError), str_(e.message()) {}
  Value(Time t) : kind_(Kind::kTime), time_(t) {}
  Value(const std::vector<std::string>& list) : kind_(Kind::kStrings), list_(list) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }  // kString, kError
  int64_t int_value() const { return int_; }      // kInt, kDuration (nanoseconds)
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  bool bool_value() const { return bool_; }
  Time time() const { return time_; }
  std::span<const std::string> strings() const { return list_; }

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t int_ = 0;
    uint64_t uint_;
    double float_;
    bool bool_;
  };
  Time time_;
  std::span<const std::string> list_;
};

struct Attr {
  template <typename T>
  Attr(std::string_view k, const T& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  std::string_view key;
  Value value;
};

}  // namespace ombrix::logging

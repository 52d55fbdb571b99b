// Record handlers: they decide whether a level is wanted and format a record
// into one line on their sink.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "common/context.h"
#include "common/time.h"
#include "logging/attr.h"
#include "logging/level.h"
#include "logging/sink.h"

namespace ombrix::logging {

struct Record {
  Time time;
  Level level;
  std::string_view msg;
  std::span<const Attr> attrs;
  // One attribute added after attrs by a wrapping handler (correlation_id);
  // empty key when none.
  std::string_view extra_key;
  std::string_view extra_value;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Context& ctx, const Record& record) = 0;
};

// One JSON object per line: "time" (RFC 3339, up to nine fraction digits,
// local zone), "level", "msg", then the attributes in order. Durations are
// integer nanoseconds, errors their message.
class JSONHandler : public Handler {
 public:
  JSONHandler(Level min, std::shared_ptr<Sink> sink) : min_(min), sink_(std::move(sink)) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Context& ctx, const Record& record) override;

 private:
  Level min_;
  std::shared_ptr<Sink> sink_;
};

// key=value pairs separated by spaces: time, level, msg, then the attributes.
// Values are bare unless empty or holding a space, "=", a double quote or a
// non-printable character; then they are quoted with backslash escapes.
// The time is local with milliseconds (logfmt) or, with utc_seconds_time,
// UTC with whole seconds (text).
class TextHandler : public Handler {
 public:
  TextHandler(Level min, std::shared_ptr<Sink> sink, bool utc_seconds_time)
      : min_(min), sink_(std::move(sink)), utc_seconds_time_(utc_seconds_time) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Context& ctx, const Record& record) override;

 private:
  Level min_;
  std::shared_ptr<Sink> sink_;
  bool utc_seconds_time_;
};

// Appends correlation_id, taken from the record's context, after the
// record's own attributes, then hands the record on.
class CorrelationHandler : public Handler {
 public:
  explicit CorrelationHandler(std::unique_ptr<Handler> inner) : inner_(std::move(inner)) {}
  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  void Handle(const Context& ctx, const Record& record) override;

 private:
  std::unique_ptr<Handler> inner_;
};

}  // namespace ombrix::logging

// The structured logger every component writes through.
//
// A record is a level, a fixed message and ordered key/value attributes:
//   log->Info("agent: started", {{"agent_id", id}, {"heartbeat_interval", hb}});
//   log->Warn(ctx, "agent: response publish", {{"err", err}});
// Records logged with a context that carries a correlation id get
// correlation_id as their last attribute. Safe for use from any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "logging/attr.h"
#include "logging/handler.h"
#include "logging/level.h"
#include "logging/sink.h"

namespace ombrix::logging {

using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  Logger(std::unique_ptr<Handler> handler, Clock clock = nullptr);

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  void Log(const Context& ctx, Level level, std::string_view msg, Attrs attrs = {}) const;

  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Context(), Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Context(), Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Context(), Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Context(), Level::kError, msg, attrs); }
  void Debug(const Context& c, std::string_view msg, Attrs attrs = {}) const { Log(c, Level::kDebug, msg, attrs); }
  void Info(const Context& c, std::string_view msg, Attrs attrs = {}) const { Log(c, Level::kInfo, msg, attrs); }
  void Warn(const Context& c, std::string_view msg, Attrs attrs = {}) const { Log(c, Level::kWarn, msg, attrs); }
  void Error(const Context& c, std::string_view msg, Attrs attrs = {}) const { Log(c, Level::kError, msg, attrs); }

 private:
  std::unique_ptr<Handler> handler_;
  Clock clock_;
};

using LoggerPtr = std::shared_ptr<const Logger>;

// Builds a logger from the configuration's level and format texts (any
// letter case), writing to sink (standard output when null). The level is
// checked first; a bad format fails with
// "format: %q (must be json, logfmt, or text)" quoting the text as given.
// clock supplies record times (the system clock when null).
Result<LoggerPtr> New(std::string_view level, std::string_view format, std::shared_ptr<Sink> sink = nullptr,
                      Clock clock = nullptr);

// The process-wide logger for components given none: text to standard error
// at info level until SetDefault replaces it.
LoggerPtr Default();
void SetDefault(LoggerPtr logger);
// logger, or the default when it is null.
inline LoggerPtr OrDefault(LoggerPtr logger) { return logger ? logger : Default(); }

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string NewCorrelationID();
using ombrix::WithCorrelationID;  // the context carries the id for the handlers
std::string CorrelationIDFromContext(const Context& ctx);

}  // namespace ombrix::logging

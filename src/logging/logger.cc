#include "logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cctype>

#include "common/encoding.h"
#include "common/gotext.h"
#include "common/random.h"

namespace ombrix::logging {

Logger::Logger(std::unique_ptr<Handler> handler, Clock clock)
    : handler_(std::move(handler)), clock_(clock ? std::move(clock) : Clock(SystemNow)) {}

void Logger::Log(const Context& ctx, Level level, std::string_view msg, Attrs attrs) const {
  if (!handler_->Enabled(level)) return;
  Record record{clock_(), level, msg, std::span<const Attr>(attrs.begin(), attrs.size()), {}, {}};
  handler_->Handle(ctx, record);
}

Result<LoggerPtr> New(std::string_view level, std::string_view format, std::shared_ptr<Sink> sink, Clock clock) {
  auto min = parseLevel(level);
  if (!min) return Fail(min.error());
  if (!sink) {
    static const auto stdout_sink = std::make_shared<FdSink>(STDOUT_FILENO);
    sink = stdout_sink;
  }
  std::string lower(format);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::unique_ptr<Handler> handler;
  if (lower == "json") {
    handler = std::make_unique<JSONHandler>(*min, sink);
  } else if (lower == "text") {
    handler = std::make_unique<TextHandler>(*min, sink, /*utc_seconds_time=*/true);
  } else if (lower == "logfmt") {
    handler = std::make_unique<TextHandler>(*min, sink, /*utc_seconds_time=*/false);
  } else {
    return Fail("format: " + Quote(format) + " (must be json, logfmt, or text)");
  }
  return std::make_shared<const Logger>(std::make_unique<CorrelationHandler>(std::move(handler)), std::move(clock));
}

namespace {

LoggerPtr MakeInitialDefault() {
  return std::make_shared<const Logger>(std::make_unique<CorrelationHandler>(std::make_unique<TextHandler>(
      Level::kInfo, std::make_shared<FdSink>(STDERR_FILENO), /*utc_seconds_time=*/false)));
}

std::atomic<std::shared_ptr<const Logger>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<const Logger>> slot{MakeInitialDefault()};
  return slot;
}

}  // namespace

LoggerPtr Default() { return DefaultSlot().load(); }
void SetDefault(LoggerPtr logger) {
  if (logger) DefaultSlot().store(std::move(logger));
}

std::string NewCorrelationID() { return HexEncode(RandomBytes(16)); }

std::string CorrelationIDFromContext(const Context& ctx) { return ctx.CorrelationID(); }

}  // namespace ombrix::logging

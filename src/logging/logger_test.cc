#include "logging/logger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

namespace ombrix::logging {
namespace {

using namespace std::chrono_literals;

// 2026-01-02T03:04:05.678Z plus a few nanoseconds.
const Time kFixed = Time::FromUnix(1767323045, 678000900);

// Runs the test body with the local zone two hours east of UTC.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "XXX-2", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::pair<LoggerPtr, std::shared_ptr<MemorySink>> Make(std::string_view format, std::string_view level = "debug") {
    auto sink = std::make_shared<MemorySink>();
    auto log = New(level, format, sink, [] { return kFixed; });
    EXPECT_TRUE(log.has_value());
    return {*log, sink};
  }
  std::optional<std::string> saved_tz_;
};

void LogSample(const Logger& log, const Context& ctx) {
  const std::vector<std::string> urls = {"nats://a:4222", "nats://b:4222"};
  log.Warn(ctx, "agent: response publish",
           {{"agent_id", "web-01"}, {"err", Error::New("nats: publish \"x\": timeout")}, {"attempt", 3},
            {"interval", 90s}, {"ok", true}, {"ratio", 0.25}, {"empty", ""}, {"urls", urls}});
}

TEST_F(LoggerTest, JSONFormatByteForByte) {
  auto [log, sink] = Make("json");
  LogSample(*log, Context());
  EXPECT_EQ(sink->Contents(),
            R"({"time":"2026-01-02T05:04:05.6780009+02:00","level":"WARN","msg":"agent: response publish",)"
            R"("agent_id":"web-01","err":"nats: publish \"x\": timeout","attempt":3,"interval":90000000000,)"
            R"("ok":true,"ratio":0.25,"empty":"","urls":["nats://a:4222","nats://b:4222"]})"
            "\n");
}

TEST_F(LoggerTest, LogfmtFormatByteForByte) {
  auto [log, sink] = Make("logfmt");
  LogSample(*log, Context());
  EXPECT_EQ(sink->Contents(),
            "time=2026-01-02T05:04:05.678+02:00 level=WARN msg=\"agent: response publish\" agent_id=web-01 "
            "err=\"nats: publish \\\"x\\\": timeout\" attempt=3 interval=1m30s ok=true ratio=0.25 empty=\"\" "
            "urls=\"[nats://a:4222 nats://b:4222]\"\n");
}

TEST_F(LoggerTest, TextFormatRewritesTimeToUTCSeconds) {
  auto [log, sink] = Make("TEXT");
  log->Info("started", {{"tab", "a\tb"}, {"eq", "a=b"}, {"bs", "a\\b"}});
  EXPECT_EQ(sink->Contents(),
            "time=2026-01-02T03:04:05Z level=INFO msg=started tab=\"a\\tb\" eq=\"a=b\" bs=a\\b\n");
}

TEST_F(LoggerTest, CorrelationIDOnlyFromAContextThatCarriesOne) {
  auto [log, sink] = Make("json");
  const Context ctx = WithCorrelationID(Context(), "0123456789abcdef0123456789abcdef");
  log->Info(ctx, "starting", {{"binary", "ombrix-agent"}});
  log->Info("stopped");
  EXPECT_EQ(sink->Contents(),
            R"({"time":"2026-01-02T05:04:05.6780009+02:00","level":"INFO","msg":"starting","binary":"ombrix-agent",)"
            R"("correlation_id":"0123456789abcdef0123456789abcdef"})"
            "\n"
            R"({"time":"2026-01-02T05:04:05.6780009+02:00","level":"INFO","msg":"stopped"})"
            "\n");
  EXPECT_EQ(CorrelationIDFromContext(ctx), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(CorrelationIDFromContext(Context()), "");
}

TEST_F(LoggerTest, LevelsFilterAndParse) {
  auto [log, sink] = Make("logfmt", "Warn");
  log->Debug("d");
  log->Info("i");
  log->Warn("w");
  log->Error("e");
  const std::string out = sink->Contents();
  EXPECT_EQ(out.find("msg=d"), std::string::npos);
  EXPECT_EQ(out.find("msg=i"), std::string::npos);
  EXPECT_NE(out.find("level=WARN msg=w"), std::string::npos);
  EXPECT_NE(out.find("level=ERROR msg=e"), std::string::npos);

  for (const char* name : {"WARN", "Warn", "warn"}) EXPECT_EQ(*parseLevel(name), Level::kWarn) << name;
  EXPECT_EQ(*parseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(parseLevel("warning").error().message(),
            "level: \"warning\" (must be debug, info, warn, or error)");
  EXPECT_EQ(New("info", "yaml").error().message(), "format: \"yaml\" (must be json, logfmt, or text)");
  EXPECT_EQ(New("Verbose", "yaml").error().message(),
            "level: \"Verbose\" (must be debug, info, warn, or error)");
  EXPECT_TRUE(New("info", "JSON").has_value());
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  auto [log, sink] = Make("json");
  const std::string big(4096, 'x');
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log->Info("record", {{"thread", t}, {"i", i}, {"pad", big}});
    });
  }
  threads.clear();
  std::istringstream lines(sink->Contents());
  const RE2 shape(R"(\{"time":"[^"]+","level":"INFO","msg":"record","thread":\d,"i":\d+,"pad":")" +
                  std::string(4096, 'x') + R"("\})");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) ASSERT_TRUE(RE2::FullMatch(line, shape)) << line;
  EXPECT_EQ(count, 1600);
}

TEST(CorrelationIDTest, ThirtyTwoLowerHexDigitsAndFresh) {
  const std::string a = NewCorrelationID(), b = NewCorrelationID();
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{32}"));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ombrix::logging

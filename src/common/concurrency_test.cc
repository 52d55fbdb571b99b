// Context, WaitGroup and Ticker.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/context.h"
#include "common/ticker.h"
#include "common/waitgroup.h"

namespace ombrix {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> fired{0};
  CancelRegistration reg = child.OnCancel([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_EQ(fired.load(), 1);
  cancel();  // idempotent
  EXPECT_EQ(fired.load(), 1);
  // Registering on an ended context runs the callback at once.
  CancelRegistration late = child.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(ContextTest, ChildCancelDoesNotEndParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, DeadlineEndsWaitsAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, child_cancel] = WithTimeout(ctx, std::chrono::hours(1));
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(10)));
  EXPECT_GE(steady_clock::now(), *ctx.Deadline());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(ContextTest, CorrelationIDTravelsWithCancellation) {
  auto [base, cancel] = WithCancel(Context::Background());
  Context tagged = WithCorrelationID(base, "abc");
  auto [child, child_cancel] = WithCancel(tagged);
  EXPECT_EQ(child.CorrelationID(), "abc");
  EXPECT_EQ(Context::Background().CorrelationID(), "");
  cancel();
  EXPECT_TRUE(tagged.Done());
  EXPECT_TRUE(child.Done());
}

TEST(WaitGroupTest, WaitForReturnsOnZeroOrContextEnd) {
  WaitGroup wg;
  wg.Add(2);
  std::jthread a([&] { wg.Done(); });
  std::jthread b([&] {
    std::this_thread::sleep_for(5ms);
    wg.Done();
  });
  EXPECT_TRUE(wg.WaitFor(Context::Background()));

  wg.Add(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(wg.WaitFor(ctx));
  wg.Done();
  wg.Wait();
}

// The ticker's clock for the schedule test: an hour behind the real one, so
// every real wait for a tick time ends at once, and moved by hand.
SteadyTime fake_now;
SteadyTime FakeNow() { return fake_now; }

TEST(TickerTest, MissedTicksDoNotPileUp) {
  const SteadyTime start = fake_now = steady_clock::now() - 1h;
  Ticker ticker(20ms, &FakeNow);
  EXPECT_EQ(ticker.next(), start + 20ms);
  fake_now = start + 20ms;
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_EQ(ticker.next(), start + 40ms);
  fake_now = start + 95ms;  // busy while three tick times passed
  ASSERT_TRUE(ticker.Wait(Context::Background()));  // one pending tick...
  EXPECT_EQ(ticker.next(), start + 100ms) << "...and the next one in the future";
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
}

TEST(TickerTest, WaitsForTheTickTime) {
  Ticker ticker(20ms);
  const SteadyTime due = ticker.next();
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_GE(steady_clock::now(), due);
}

}  // namespace
}  // namespace ombrix

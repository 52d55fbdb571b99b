#include "agent/command_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace ombrix::agent {
namespace {

using namespace std::chrono_literals;

// Records what happened to each job; jobs run until their context ends or
// they are released.
class Jobs {
 public:
  CommandJob Make(const std::string& id, const std::string& principal = "ops") {
    CommandJob job;
    job.message_id = id;
    job.principal = principal;
    job.run = [this, id](Running& r) {
      {
        MutexLock lock(mu_);
        started_.push_back(id);
        cv_.NotifyAll();
        while (!released_ && !r.ctx().Done()) cv_.WaitUntil(lock, std::chrono::steady_clock::now() + 5ms);
      }
      // As the agent does: ended, then answered.
      const std::string by = r.Ended();
      Record(id + (by.empty() ? " ran" : " cancelled by " + by));
    };
    job.cancelled = [this, id](const std::string& by) { Record(id + " dequeued by " + by); };
    return job;
  }
  void Record(const std::string& what) {
    MutexLock lock(mu_);
    done_.push_back(what);
    cv_.NotifyAll();
  }
  void Release() {
    MutexLock lock(mu_);
    released_ = true;
    cv_.NotifyAll();
  }
  bool WaitStarted(size_t n) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (started_.size() < n) {
      if (!cv_.WaitUntil(lock, until) && std::chrono::steady_clock::now() >= until) return false;
    }
    return true;
  }
  bool WaitDone(size_t n) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (done_.size() < n) {
      if (!cv_.WaitUntil(lock, until) && std::chrono::steady_clock::now() >= until) return false;
    }
    return true;
  }
  std::vector<std::string> started() {
    MutexLock lock(mu_);
    return started_;
  }
  std::vector<std::string> done() {
    MutexLock lock(mu_);
    return done_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool released_ GUARDED_BY(mu_) = false;
  std::vector<std::string> started_ GUARDED_BY(mu_);
  std::vector<std::string> done_ GUARDED_BY(mu_);
};

bool Submit(CommandQueue& q, CommandJob job) {
  auto r = q.Reserve();
  if (!std::holds_alternative<CommandQueue::Reservation>(r)) return false;
  return q.Submit(std::move(std::get<CommandQueue::Reservation>(r)), std::move(job));
}

TEST(CommandQueueTest, SerialRunsOnTheCallersThreadInOrder) {
  CommandQueue q(1, 0, Context::Background());
  EXPECT_TRUE(q.serial());
  Jobs jobs;
  jobs.Release();
  const auto caller = std::this_thread::get_id();
  CommandJob job = jobs.Make("a");
  auto run = job.run;
  job.run = [&, run](Running& r) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    run(r);
  };
  EXPECT_TRUE(Submit(q, std::move(job)));
  EXPECT_TRUE(Submit(q, jobs.Make("b")));
  EXPECT_EQ(jobs.done(), (std::vector<std::string>{"a ran", "b ran"}));
}

TEST(CommandQueueTest, SlotsAndPlacesBoundWhatIsAcceptedAndTheRestIsRefusedBusy) {
  Jobs jobs;  // outlives the queue's workers
  CommandQueue q(2, 2, Context::Background());
    int accepted = 0;
  int busy = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = q.Reserve();
    if (auto* refusal = std::get_if<CommandQueue::Refusal>(&r)) {
      EXPECT_EQ(*refusal, CommandQueue::Refusal::kBusy);
      ++busy;
      continue;
    }
    ASSERT_TRUE(q.Submit(std::move(std::get<CommandQueue::Reservation>(r)), jobs.Make("c" + std::to_string(i))));
    ++accepted;
  }
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(busy, 6);
  ASSERT_TRUE(jobs.WaitStarted(2));
  // The first two hold the two slots; their workers may record in any order.
  std::vector<std::string> first = jobs.started();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"c0", "c1"}));
  jobs.Release();
  ASSERT_TRUE(jobs.WaitDone(4));
  // A place frees as soon as a command finishes.
  EXPECT_TRUE(Submit(q, jobs.Make("later")));
  ASSERT_TRUE(jobs.WaitDone(5));
}

TEST(CommandQueueTest, ADroppedReservationFreesItsPlace) {
  CommandQueue q(1, 1, Context::Background());
  {
    auto a = q.Reserve();
    auto b = q.Reserve();
    ASSERT_TRUE(std::holds_alternative<CommandQueue::Reservation>(a));
    ASSERT_TRUE(std::holds_alternative<CommandQueue::Reservation>(b));
    EXPECT_TRUE(std::holds_alternative<CommandQueue::Refusal>(q.Reserve()));
  }
  EXPECT_TRUE(std::holds_alternative<CommandQueue::Reservation>(q.Reserve()));
}

TEST(CommandQueueTest, CancelEndsARunningCommandAndDequeuesAWaitingOne) {
  Jobs jobs;  // outlives the queue's workers
  CommandQueue q(1, 5, Context::Background());
    ASSERT_TRUE(Submit(q, jobs.Make("run", "ops")));
  ASSERT_TRUE(jobs.WaitStarted(1));
  ASSERT_TRUE(Submit(q, jobs.Make("wait", "deploy")));
  EXPECT_EQ(*q.Principal("wait"), "deploy");
  EXPECT_EQ(q.Principal("none").error().message(), "agent: no running or queued command with this message id");

  EXPECT_TRUE(q.Cancel("wait", "admin"));
  EXPECT_TRUE(q.Cancel("run", "ops"));
  EXPECT_FALSE(q.Cancel("none", "ops"));
  ASSERT_TRUE(jobs.WaitDone(2));
  EXPECT_EQ(jobs.done(), (std::vector<std::string>{"wait dequeued by admin", "run cancelled by ops"}));
  EXPECT_EQ(jobs.started(), (std::vector<std::string>{"run"}));
  EXPECT_FALSE(q.Cancel("run", "ops")) << "a finished command is no longer known";
}

TEST(CommandQueueTest, ACommandBeingAnsweredCanNoLongerBeCancelled) {
  Jobs jobs;  // outlives the queue's worker
  CommandQueue q(1, 1, Context::Background());
  CommandJob job = jobs.Make("a");
  job.run = [&](Running& r) {
    EXPECT_EQ(r.Ended(), "");
    jobs.Record("ended");
    while (jobs.done().size() < 2) std::this_thread::sleep_for(1ms);  // held until the test has looked
  };
  ASSERT_TRUE(Submit(q, std::move(job)));
  ASSERT_TRUE(jobs.WaitDone(1));
  EXPECT_FALSE(q.Cancel("a", "ops"));
  EXPECT_FALSE(q.Principal("a").has_value());
  jobs.Record("looked");
}

TEST(CommandQueueTest, StopHandsBackTheWaitingAndEndsTheRunning) {
  auto [base, end] = WithCancel(Context::Background());
  Jobs jobs;
  std::vector<CommandJob> unrun;
  {
    CommandQueue q(1, 3, base);
    ASSERT_TRUE(Submit(q, jobs.Make("a")));
    ASSERT_TRUE(jobs.WaitStarted(1));
    ASSERT_TRUE(Submit(q, jobs.Make("b")));
    ASSERT_TRUE(Submit(q, jobs.Make("c")));
    unrun = q.Stop();
    EXPECT_EQ(std::get<CommandQueue::Refusal>(q.Reserve()), CommandQueue::Refusal::kStopped);
    end();
  }  // joins the worker once "a" has ended
  ASSERT_EQ(unrun.size(), 2u);
  EXPECT_EQ(unrun[0].message_id, "b");
  EXPECT_EQ(unrun[1].message_id, "c");
  EXPECT_EQ(jobs.done(), (std::vector<std::string>{"a ran"}));
}

TEST(CommandQueueTest, WithoutPlacesReserveWaitsForASlotUntilStopped) {
  Jobs jobs;  // outlives the queue's workers
  CommandQueue q(2, 0, Context::Background());
  EXPECT_FALSE(q.serial());
    ASSERT_TRUE(Submit(q, jobs.Make("a")));
  ASSERT_TRUE(Submit(q, jobs.Make("b")));
  ASSERT_TRUE(jobs.WaitStarted(2));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto r = q.Reserve();
    got = true;
    EXPECT_TRUE(std::holds_alternative<CommandQueue::Reservation>(r));
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load()) << "every slot is taken";
  jobs.Release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace ombrix::agent

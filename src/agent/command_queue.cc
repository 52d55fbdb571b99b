#include "agent/command_queue.h"

#include <algorithm>

namespace ombrix::agent {

const Error& ErrQueueFull() {
  static const Error err = Error::New("agent: busy");
  return err;
}

const Error& ErrNoSuchCommand() {
  static const Error err = Error::New("agent: no running or queued command with this message id");
  return err;
}

std::string Running::cancelledBy() const {
  MutexLock lock(q_->mu_);
  return static_cast<const CommandQueue::Entry*>(entry_)->cancelled_by;
}

std::string Running::Ended() {
  MutexLock lock(q_->mu_);
  auto* e = static_cast<CommandQueue::Entry*>(entry_);
  e->ended = true;
  return e->cancelled_by;
}

CommandQueue::Reservation::~Reservation() {
  if (q_ != nullptr) q_->release();
}

CommandQueue::CommandQueue(size_t slots, size_t places, Context base)
    : slots_(std::max<size_t>(slots, 1)), places_(places), base_(std::move(base)) {
  if (slots_ == 1 && places_ == 0) return;  // serial: Submit runs on the caller's thread
  workers_.reserve(slots_);
  for (size_t i = 0; i < slots_; ++i) workers_.emplace_back([this] { work(); });
}

CommandQueue::~CommandQueue() {
  Stop();
  for (std::thread& t : workers_) t.join();
}

bool CommandQueue::hasRoom() const { return running_ + reserved_ + waiting_.size() < slots_ + places_; }

std::variant<CommandQueue::Reservation, CommandQueue::Refusal> CommandQueue::Reserve() {
  MutexLock lock(mu_);
  for (;;) {
    if (stopped_) return Refusal::kStopped;
    if (hasRoom()) {
      ++reserved_;
      return Reservation(this);
    }
    if (places_ > 0) return Refusal::kBusy;
    cv_.Wait(lock);
  }
}

void CommandQueue::release() {
  MutexLock lock(mu_);
  --reserved_;
  cv_.NotifyAll();
}

bool CommandQueue::Submit(Reservation r, CommandJob job) {
  std::list<Entry>::iterator it;
  {
    MutexLock lock(mu_);
    r.q_ = nullptr;
    --reserved_;
    if (stopped_) {
      cv_.NotifyAll();
      return false;
    }
    entries_.emplace_back();
    entries_.back().job = std::move(job);
    it = std::prev(entries_.end());
    if (!serial()) {
      waiting_.push_back(it);
      cv_.NotifyAll();
      return true;
    }
    ++running_;
    it->running = true;
  }
  runEntry(it);
  return true;
}

void CommandQueue::work() {
  for (;;) {
    std::list<Entry>::iterator it;
    {
      MutexLock lock(mu_);
      while (waiting_.empty() && !stopped_) cv_.Wait(lock);
      if (waiting_.empty()) return;
      it = waiting_.front();
      waiting_.pop_front();
      ++running_;
      it->running = true;
    }
    runEntry(it);
  }
}

void CommandQueue::runEntry(std::list<Entry>::iterator it) {
  auto [ctx, cancel] = WithCancel(base_);
  {
    MutexLock lock(mu_);
    it->cancel = cancel;
  }
  Running running(this, &*it, ctx);
  it->job.run(running);
  cancel();
  CommandJob done;
  {
    MutexLock lock(mu_);
    done = std::move(it->job);
    entries_.erase(it);
    --running_;
    cv_.NotifyAll();
  }
  // done (and whatever its functions hold) goes here, outside the lock.
}

Result<std::string> CommandQueue::Principal(const std::string& message_id) {
  MutexLock lock(mu_);
  for (const Entry& e : entries_) {
    if (e.job.message_id == message_id && !e.ended) return e.job.principal;
  }
  return Fail(ErrNoSuchCommand());
}

bool CommandQueue::Cancel(const std::string& message_id, const std::string& by) {
  std::vector<CancelFunc> stop;
  std::vector<CommandJob> dequeued;
  bool found = false;
  {
    MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->job.message_id != message_id || it->ended) {
        ++it;
        continue;
      }
      found = true;
      if (it->running) {
        if (it->cancelled_by.empty()) it->cancelled_by = by;
        if (it->cancel) stop.push_back(it->cancel);
        ++it;
        continue;
      }
      waiting_.remove(it);
      dequeued.push_back(std::move(it->job));
      it = entries_.erase(it);
    }
    if (!dequeued.empty()) cv_.NotifyAll();
  }
  for (const CancelFunc& c : stop) c();
  for (CommandJob& job : dequeued) {
    if (job.cancelled) job.cancelled(by);
  }
  return found;
}

std::vector<CommandJob> CommandQueue::Stop() {
  std::vector<CommandJob> unrun;
  MutexLock lock(mu_);
  stopped_ = true;
  for (const auto& it : waiting_) {
    unrun.push_back(std::move(it->job));
    entries_.erase(it);
  }
  waiting_.clear();
  cv_.NotifyAll();
  return unrun;
}

}  // namespace ombrix::agent

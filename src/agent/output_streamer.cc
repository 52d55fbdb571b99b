#include "agent/output_streamer.h"

#include <algorithm>
#include <limits>

#include "envelope/envelope.h"

namespace ombrix::agent {
namespace {

using std::chrono::steady_clock;

int IndexOf(exec::OutputStream s) { return s == exec::OutputStream::kStdout ? 0 : 1; }

std::string_view NameOf(exec::OutputStream s) {
  return s == exec::OutputStream::kStdout ? messages::kStreamStdout : messages::kStreamStderr;
}

}  // namespace

OutputStreamer::OutputStreamer(StreamerOptions opts, std::string message_id, std::string agent_id,
                               ChunkPublisher publish, logging::LoggerPtr log)
    : opts_([&opts] {
        opts.ChunkBytes = std::max<size_t>(opts.ChunkBytes, 1);
        opts.MaxQueued = std::max<size_t>(opts.MaxQueued, 1);
        return opts;
      }()),
      message_id_(std::move(message_id)),
      agent_id_(std::move(agent_id)),
      publish_(std::move(publish)),
      log_(logging::OrDefault(std::move(log))),
      thread_([this] { run(); }) {}

OutputStreamer::~OutputStreamer() { Finish(); }

void OutputStreamer::Write(exec::OutputStream stream, std::string_view data) {
  const int i = IndexOf(stream);
  MutexLock lock(mu_);
  if (finishing_) return;
  bool started = false;
  while (!data.empty()) {
    Open& o = open_[i];
    if (o.data.empty()) {
      o.first = steady_clock::now();
      o.data.reserve(opts_.ChunkBytes);
      started = true;
    }
    const size_t take = std::min(opts_.ChunkBytes - o.data.size(), data.size());
    o.data.append(data.substr(0, take));
    data.remove_prefix(take);
    if (o.data.size() >= opts_.ChunkBytes) cut(i);
  }
  // A piece just begun sets the publisher's timer.
  if (started) cv_.NotifyAll();
}

void OutputStreamer::cut(int i) {
  Open& o = open_[i];
  Piece p{next_seq_++, i == 0 ? exec::OutputStream::kStdout : exec::OutputStream::kStderr, std::move(o.data)};
  o.data = std::string();
  if (queue_.size() >= opts_.MaxQueued) {
    ++dropped_chunks_;
    dropped_bytes_ += static_cast<int64_t>(p.data.size());
    return;
  }
  queue_.push_back(std::move(p));
  cv_.NotifyAll();
}

int OutputStreamer::nextDue(SteadyTime* at) const {
  int due = -1;
  for (int i = 0; i < 2; ++i) {
    if (open_[i].data.empty()) continue;
    const SteadyTime t = open_[i].first + opts_.Interval;
    if (due < 0 || t < *at) {
      due = i;
      *at = t;
    }
  }
  return due;
}

void OutputStreamer::run() {
  for (;;) {
    Piece p;
    {
      MutexLock lock(mu_);
      busy_ = false;
      cv_.NotifyAll();  // Finish waits for the publisher to go idle
      for (;;) {
        if (!queue_.empty()) {
          p = std::move(queue_.front());
          queue_.pop_front();
          busy_ = true;
          break;
        }
        if (finishing_) return;
        // Only an idle publisher cuts by time: a busy one lets the open
        // pieces grow, so that fewer go out while the broker lags.
        SteadyTime at{};
        const int i = nextDue(&at);
        if (i >= 0 && steady_clock::now() >= at) {
          cut(i);
          continue;
        }
        if (i >= 0) {
          cv_.WaitUntil(lock, at);
        } else {
          cv_.Wait(lock);
        }
      }
    }
    send(p);
  }
}

void OutputStreamer::send(const Piece& p) {
  messages::CommandOutput out;
  out.MessageID = message_id_;
  out.AgentID = agent_id_;
  out.Seq = p.seq;
  out.Stream = std::string(NameOf(p.stream));
  out.Data = p.data;
  if (Error err = publish_(out)) {
    if (failed_++ == 0) {
      log_->Warn("agent: output publish", {{"agent_id", agent_id_}, {"message_id", message_id_}, {"err", err}});
    }
  }
}

OutputStreamer::Summary OutputStreamer::Finish() {
  messages::CommandOutput last;
  {
    MutexLock lock(mu_);
    if (finished_) return Summary{next_seq_ - 1, dropped_chunks_, dropped_bytes_, failed_};
    finished_ = true;
    // What is open goes out, oldest first.
    for (SteadyTime at{}; nextDue(&at) >= 0;) cut(nextDue(&at));
    finishing_ = true;
    cv_.NotifyAll();
    const SteadyTime until = steady_clock::now() + opts_.FinishWait;
    while ((!queue_.empty() || busy_) && steady_clock::now() < until) cv_.WaitUntil(lock, until);
    // The broker did not take the rest in time: it is dropped, and counted.
    for (const Piece& p : queue_) {
      ++dropped_chunks_;
      dropped_bytes_ += static_cast<int64_t>(p.data.size());
    }
    queue_.clear();
    cv_.NotifyAll();
  }
  thread_.join();
  MutexLock lock(mu_);
  last.MessageID = message_id_;
  last.AgentID = agent_id_;
  last.Seq = next_seq_++;
  last.Last = true;
  last.DroppedChunks = dropped_chunks_;
  last.DroppedBytes = dropped_bytes_;
  if (Error err = publish_(last)) {
    ++failed_;
    log_->Warn("agent: output publish", {{"agent_id", agent_id_}, {"message_id", message_id_}, {"err", err}});
  }
  return Summary{last.Seq, dropped_chunks_, dropped_bytes_, failed_};
}

size_t FitChunkBytes(size_t want, int64_t max_payload, const std::string& prefix, const std::string& message_id,
                     const std::string& agent_id) {
  if (max_payload <= 0) return want;
  messages::CommandOutput probe;
  probe.MessageID = message_id;
  probe.AgentID = agent_id;
  probe.Seq = std::numeric_limits<int64_t>::max();
  probe.Stream = std::string(messages::kStreamStdout);
  auto body = messages::Marshal(probe);
  if (!body) return 0;
  auto frame = envelope::Marshal(envelope::New(std::move(*body), prefix, {envelope::WithCorrelationID(message_id)}));
  if (!frame) return 0;
  constexpr size_t kDataKey = sizeof(R"(,"data":"")") - 1;
  const size_t overhead = frame->size() + kDataKey;
  if (static_cast<uint64_t>(max_payload) <= overhead) return 0;
  const size_t room = static_cast<size_t>(max_payload) - overhead;
  return std::min(want, room / 4 * 3);
}

}  // namespace ombrix::agent

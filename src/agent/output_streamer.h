// Publishes a running command's output in pieces while it runs: the live
// output of a request that asked for it (messages::CommandOutput).
//
// The executor's thread hands every piece of output to Write, which only
// appends to the open piece of its stream and never waits for the broker:
// a piece is cut when it holds ChunkBytes, or once Interval has passed since
// its first byte while the publisher is idle. While the publisher is busy
// (the broker is slower than the output) the open pieces keep filling up
// to ChunkBytes instead, so fewer, larger pieces go out; a piece cut while
// MaxQueued are already waiting is dropped, and counted. Memory therefore
// stays within about (MaxQueued + 3) pieces, however much the command
// prints. Every piece cut takes the next sequence number, sent or dropped.
//
// One thread per streamer publishes the pieces in order. Finish cuts what
// is open, waits (up to FinishWait) for the queue to be sent, then sends
// the last message with the counts of what was dropped, and joins the
// thread: once it returns nothing more is published. Write may be called
// from one thread at a time, Finish from any thread, once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/mutex.h"
#include "common/time.h"
#include "exec/output_sink.h"
#include "logging/logger.h"
#include "messages/messages.h"

namespace ombrix::agent {

inline constexpr Duration kDefaultOutputInterval = std::chrono::milliseconds(100);
inline constexpr size_t kDefaultOutputChunkBytes = 32 * 1024;
inline constexpr size_t kOutputQueuedChunks = 8;
inline constexpr Duration kOutputFinishWait = std::chrono::seconds(5);

struct StreamerOptions {
  Duration Interval = kDefaultOutputInterval;
  size_t ChunkBytes = kDefaultOutputChunkBytes;  // at least 1
  size_t MaxQueued = kOutputQueuedChunks;        // at least 1
  Duration FinishWait = kOutputFinishWait;
};

// Sends one message (a piece or the last one); its error is logged.
using ChunkPublisher = std::function<Error(const messages::CommandOutput&)>;

class OutputStreamer final : public exec::OutputSink {
 public:
  // The message id and agent id go into every message.
  OutputStreamer(StreamerOptions opts, std::string message_id, std::string agent_id, ChunkPublisher publish,
                 logging::LoggerPtr log);
  ~OutputStreamer() override;  // Finish, if not called
  OutputStreamer(const OutputStreamer&) = delete;
  OutputStreamer& operator=(const OutputStreamer&) = delete;

  void Write(exec::OutputStream stream, std::string_view data) override EXCLUDES(mu_);

  struct Summary {
    int64_t messages = 0;  // sequence numbers used, the last message's included
    int64_t dropped_chunks = 0;
    int64_t dropped_bytes = 0;
    int64_t failed = 0;  // pieces the broker client refused
  };
  Summary Finish() EXCLUDES(mu_);

 private:
  struct Open {
    std::string data;
    SteadyTime first{};
  };
  struct Piece {
    int64_t seq = 0;
    exec::OutputStream stream = exec::OutputStream::kStdout;
    std::string data;
  };

  void run() EXCLUDES(mu_);
  void cut(int i) REQUIRES(mu_);
  // The open piece that is due first, and when; -1 when none is open.
  int nextDue(SteadyTime* at) const REQUIRES(mu_);
  void send(const Piece& p);

  const StreamerOptions opts_;
  const std::string message_id_;
  const std::string agent_id_;
  const ChunkPublisher publish_;
  const logging::LoggerPtr log_;

  Mutex mu_;
  CondVar cv_;
  Open open_[2] GUARDED_BY(mu_);
  std::deque<Piece> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;       // a piece is being published
  bool finishing_ GUARDED_BY(mu_) = false;  // no more writes; send what is left
  bool finished_ GUARDED_BY(mu_) = false;
  int64_t next_seq_ GUARDED_BY(mu_) = 1;
  int64_t dropped_chunks_ GUARDED_BY(mu_) = 0;
  int64_t dropped_bytes_ GUARDED_BY(mu_) = 0;
  int64_t failed_ = 0;  // the publisher thread's, read after it is joined
  std::thread thread_;
};

// The most output bytes one piece may carry so that its envelope fits
// max_payload (0: unknown, no bound), capped at want; 0 when not even one
// byte fits. message_id and agent_id are those the pieces will carry.
size_t FitChunkBytes(size_t want, int64_t max_payload, const std::string& prefix, const std::string& message_id,
                     const std::string& agent_id);

}  // namespace ombrix::agent

// The driver's own JetStream client: publishing commands the way a control
// plane does (stored, acknowledged, re-sent until the stream has them) and
// reading the agent's answers back from a stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace ombrix::fleet {

// One plain client connection (reconnecting without limit) with a JetStream
// context on it. Not thread-safe: one caller at a time.
class JetStreamLink {
 public:
  using Clock = std::chrono::steady_clock;

  // A message to store and its id, sent as Nats-Msg-Id so that the stream
  // keeps one copy however often it is re-sent.
  struct Record {
    std::string id;
    std::string data;
  };
  struct PublishTally {
    std::vector<bool> acknowledged;  // per record
    int duplicates = 0;              // acknowledgements the stream marked duplicate
    int resent = 0;                  // sends after a record's first
    std::string first_error;         // the first failure, "" when none
  };

  // url: one server URL, or several separated by commas.
  static Result<std::unique_ptr<JetStreamLink>> Connect(const std::string& url);
  ~JetStreamLink();
  JetStreamLink(const JetStreamLink&) = delete;
  JetStreamLink& operator=(const JetStreamLink&) = delete;

  // Publishes every record to subject, a bounded number awaiting their
  // acknowledgement at a time. A record whose acknowledgement fails or does
  // not come in time goes out again, until each is acknowledged or deadline
  // passes.
  PublishTally PublishAll(const std::string& subject, const std::vector<Record>& records, Clock::time_point deadline);

  // The last sequence of stream, 0 when it is empty or does not exist.
  Result<uint64_t> LastSequence(const std::string& stream);
  // The data of every message of stream after sequence `after` whose subject
  // is subject, in stream order.
  Result<std::vector<std::string>> Read(const std::string& stream, const std::string& subject, uint64_t after);

 private:
  struct State;
  explicit JetStreamLink(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ombrix::fleet

// A bare NATS client for tests that must put arbitrary bytes on a subject
// (malformed envelopes, hostile nesting): it speaks the text protocol over a
// plain TCP connection, with no library in between that could refuse them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::testing {

class RawPublisher {
 public:
  // Connects to nats://host:port (a token as user information is sent).
  static Result<std::unique_ptr<RawPublisher>> Connect(const std::string& url);
  ~RawPublisher();
  RawPublisher(const RawPublisher&) = delete;
  RawPublisher& operator=(const RawPublisher&) = delete;

  // Queues one message. Flush waits until the server has read everything
  // sent so far (a PING answered by PONG).
  Error Publish(std::string_view subject, std::string_view payload);
  Error Flush();

 private:
  explicit RawPublisher(int fd) : fd_(fd) {}
  Error Send(std::string_view data);
  Result<std::string> ReadLine();

  int fd_;
  std::string pending_;
};

}  // namespace ombrix::testing

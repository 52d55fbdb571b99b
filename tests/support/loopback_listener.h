// A TCP socket listening on 127.0.0.1 on a free port, which never accepts by
// itself: connections wait in its backlog. Enough for a peer that is only
// probed (a broker a check dials).
#pragma once

#include <string>

namespace ombrix::testing {

class LoopbackListener {
 public:
  // Throws std::system_error when the socket cannot be set up.
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Stops listening: a later dial is refused.
  void Close();
  int fd() const { return fd_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace ombrix::testing

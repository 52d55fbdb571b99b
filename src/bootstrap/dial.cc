#include "bootstrap/dial.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "config/hostport.h"

namespace ombrix::bootstrap {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An eventfd that becomes readable when the context ends.
class CancelFd {
 public:
  explicit CancelFd(const Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) reg_ = ctx.OnCancel([fd = fd_] { Signal(fd); });
  }
  ~CancelFd() {
    reg_.Reset();  // waits for a running callback, so fd_ outlives it
    if (fd_ >= 0) close(fd_);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_; }

  static void Signal(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
  }

 private:
  int fd_;
  CancelRegistration reg_;
};

enum class Wait { kReady, kTimeout, kCanceled, kError };

// Waits for events on fd, the cancel descriptor or the deadline.
Wait WaitFor(int fd, short events, const CancelFd& cancel, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return Wait::kTimeout;
    pollfd fds[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    if (fds[1].revents != 0) return Wait::kCanceled;
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

// One name lookup, on a thread of its own so that the caller can stop
// waiting for it. The resolver cannot be interrupted: a lookup given up at
// the deadline or on cancellation runs to its end on its detached thread,
// and the last owner of this state frees it.
struct Lookup {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool canceled GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  addrinfo* result GUARDED_BY(mu) = nullptr;

  ~Lookup() {
    MutexLock lock(mu);
    if (result != nullptr) freeaddrinfo(result);
  }
};

// The addresses of host:port, or an error after the deadline or the context.
Result<std::vector<sockaddr_storage>> Resolve(const Context& ctx, const std::string& host, const std::string& port,
                                              SteadyClock::time_point deadline, std::vector<socklen_t>& lengths) {
  auto fail = [&](std::string_view reason) {
    return Fail(fmt::format("dial tcp: lookup {}: {}", host.empty() ? "localhost" : host, reason));
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread worker([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    MutexLock lock(lookup->mu);
    lookup->rc = rc;
    lookup->result = res;
    lookup->done = true;
    lookup->cv.NotifyAll();
  });
  bool finished = false, canceled = false;
  int rc = 0;
  std::vector<sockaddr_storage> addrs;
  {
    const CancelRegistration reg = ctx.OnCancel([lookup] {
      MutexLock lock(lookup->mu);
      lookup->canceled = true;
      lookup->cv.NotifyAll();
    });
    MutexLock lock(lookup->mu);  // released before reg waits out a running callback
    while (!lookup->done && !lookup->canceled) {
      if (!lookup->cv.WaitUntil(lock, deadline)) break;
    }
    finished = lookup->done;
    canceled = lookup->canceled;
    rc = lookup->rc;
    for (const addrinfo* ai = finished ? lookup->result : nullptr; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      addrs.push_back(ss);
      lengths.push_back(ai->ai_addrlen);
    }
  }
  if (!finished) {
    worker.detach();
    return fail(canceled ? "operation was canceled" : "i/o timeout");
  }
  worker.join();
  if (rc != 0) return fail(rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
  if (addrs.empty()) return fail("no such host");
  return addrs;
}

std::string AddressText(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (ss.ss_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Connects to one address within the deadline.
Error Connect(const sockaddr_storage& ss, socklen_t len, const CancelFd& cancel, SteadyClock::time_point deadline) {
  const std::string addr = AddressText(ss, len);
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(fmt::format("dial tcp {}: socket: {}", addr, std::strerror(errno)));
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      const Wait w = WaitFor(fd, POLLOUT, cancel, deadline);
      if (w != Wait::kReady) {
        close(fd);
        if (w == Wait::kCanceled) return Error::New(fmt::format("dial tcp {}: operation was canceled", addr));
        if (w == Wait::kTimeout) return Error::New(fmt::format("dial tcp {}: i/o timeout", addr));
        return Error::New(fmt::format("dial tcp {}: poll: {}", addr, std::strerror(errno)));
      }
      socklen_t n = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) err = errno;
    }
  }
  close(fd);
  if (err != 0) return Error::New(fmt::format("dial tcp {}: connect: {}", addr, std::strerror(err)));
  return Error();
}

}  // namespace

Error DialTCP(const Context& ctx, std::string_view address, Duration timeout) {
  auto hp = config::SplitHostPort(address);
  if (!hp) return Wrap("dial tcp", hp.error());
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  if (const auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) deadline = *ctx_deadline;
  const CancelFd cancel(ctx);
  if (cancel.fd() < 0) return Error::New(fmt::format("dial tcp: eventfd: {}", std::strerror(errno)));
  if (ctx.Done()) return Error::New(fmt::format("dial tcp {}: operation was canceled", address));

  std::vector<socklen_t> lengths;
  auto addrs = Resolve(ctx, hp->Host, hp->Port, deadline, lengths);
  if (!addrs) return addrs.error();
  Error first;
  for (size_t i = 0; i < addrs->size(); ++i) {
    Error err = Connect((*addrs)[i], lengths[i], cancel, deadline);
    if (!err) return Error();
    if (!first) first = err;
    if (ctx.Done() || SteadyClock::now() >= deadline) break;
  }
  return first;
}

}  // namespace ombrix::bootstrap

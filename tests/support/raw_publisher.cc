#include "tests/support/raw_publisher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ombrix::testing {
namespace {

constexpr int kReadTimeoutMs = 30000;

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

}  // namespace

Result<std::unique_ptr<RawPublisher>> RawPublisher::Connect(const std::string& url) {
  // nats://[token@]127.0.0.1:port
  std::string rest = url.substr(url.find("://") + 3);
  std::string token;
  if (const size_t at = rest.find('@'); at != std::string::npos) {
    token = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return Fail("raw publisher: no port in " + url);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(rest.substr(colon + 1))));
  if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &addr.sin_addr) != 1) return Fail("raw publisher: bad host");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  std::unique_ptr<RawPublisher> p(new RawPublisher(fd));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(Errno("connect"));
  auto info = p->ReadLine();
  if (!info) return Fail(info.error());
  if (!info->starts_with("INFO ")) return Fail("raw publisher: expected INFO, got " + *info);
  std::string connect = R"(CONNECT {"verbose":false,"pedantic":false)";
  if (!token.empty()) connect += R"(,"auth_token":")" + token + "\"";
  connect += "}\r\n";
  if (Error err = p->Send(connect)) return Fail(err);
  if (Error err = p->Flush()) return Fail(err);
  return p;
}

RawPublisher::~RawPublisher() { close(fd_); }

Error RawPublisher::Publish(std::string_view subject, std::string_view payload) {
  pending_.append("PUB ").append(subject).append(" ").append(std::to_string(payload.size())).append("\r\n");
  pending_.append(payload).append("\r\n");
  if (pending_.size() < (1 << 20)) return Error();
  std::string out;
  out.swap(pending_);
  return Send(out);
}

Error RawPublisher::Flush() {
  pending_.append("PING\r\n");
  std::string out;
  out.swap(pending_);
  if (Error err = Send(out)) return err;
  for (;;) {
    auto line = ReadLine();
    if (!line) return line.error();
    if (*line == "PONG") return Error();
    if (line->starts_with("-ERR")) return Error::New("raw publisher: " + *line);
    if (*line == "PING") {
      if (Error err = Send("PONG\r\n")) return err;
    }
  }
}

Error RawPublisher::Send(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("send");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<std::string> RawPublisher::ReadLine() {
  std::string line;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int rc = poll(&p, 1, kReadTimeoutMs);
    if (rc == 0) return Fail("raw publisher: no answer from the server");
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    char c;
    const ssize_t n = recv(fd_, &c, 1, 0);
    if (n == 0) return Fail("raw publisher: connection closed");
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("recv"));
    }
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(c);
  }
}

}  // namespace ombrix::testing

#include "tests/support/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace ombrix::testing {

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string NatsServerPath() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view p(path);
    for (size_t pos = 0; pos <= p.size();) {
      size_t end = p.find(':', pos);
      if (end == std::string_view::npos) end = p.size();
      dirs.emplace_back(p.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  dirs.push_back("/usr/sbin");
  dirs.push_back("/usr/local/sbin");
  for (const std::string& d : dirs) {
    const std::string candidate = d + "/nats-server";
    if (!d.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

NatsServer::NatsServer(NatsServerOptions opts, std::string dir) : opts_(std::move(opts)), dir_(std::move(dir)) {}

Result<std::unique_ptr<NatsServer>> NatsServer::Start(NatsServerOptions opts) {
  if (NatsServerPath().empty()) return Fail("nats-server is not installed");
  std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-nats-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  std::unique_ptr<NatsServer> s(new NatsServer(std::move(opts), tmpl));
  s->port_ = s->opts_.port != 0 ? s->opts_.port : FreePort();
  if (Error err = s->Spawn()) return Fail(err);
  return s;
}

NatsServer::~NatsServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

bool NatsServer::running() { return pid_ > 0; }

Error NatsServer::Spawn() {
  std::vector<std::string> args = {NatsServerPath(), "-a", "127.0.0.1", "-p", std::to_string(port_)};
  if (opts_.jetstream) {
    args.insert(args.end(), {"-js", "-sd", dir_ + "/store"});
  }
  if (!opts_.token.empty()) args.insert(args.end(), {"--auth", opts_.token});
  if (!opts_.server_name.empty()) args.insert(args.end(), {"-n", opts_.server_name});
  if (opts_.cluster_port != 0) {
    args.insert(args.end(), {"--cluster", "nats://127.0.0.1:" + std::to_string(opts_.cluster_port)});
    if (!opts_.cluster_name.empty()) args.insert(args.end(), {"--cluster_name", opts_.cluster_name});
    if (!opts_.routes.empty()) {
      std::string routes;
      for (const std::string& r : opts_.routes) routes += (routes.empty() ? "" : ",") + r;
      args.insert(args.end(), {"--routes", routes});
    }
  }
  args.insert(args.end(), opts_.extra_args.begin(), opts_.extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::New("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error::New("posix_spawn nats-server failed");
  }
  pid_ = pid;
  {
    MutexLock lock(mu_);
    log_.clear();
    eof_ = false;
  }
  reader_ = std::thread([this, fd = fds[0]] { ReadLoop(fd); });
  if (!WaitForLog("Server is ready", 1, opts_.ready_timeout)) {
    const std::string log = Log();
    Stop();
    return Error::New("nats-server did not become ready:\n" + log);
  }
  return Error();
}

void NatsServer::ReadLoop(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MutexLock lock(mu_);
    log_.append(buf, static_cast<size_t>(n));
    cv_.NotifyAll();
  }
  close(fd);
  MutexLock lock(mu_);
  eof_ = true;
  cv_.NotifyAll();
}

bool NatsServer::WaitForLog(std::string_view needle, int count, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  for (;;) {
    int found = 0;
    for (size_t pos = log_.find(needle); pos != std::string::npos; pos = log_.find(needle, pos + needle.size())) {
      ++found;
    }
    if (found >= count) return true;
    if (eof_) return false;
    if (!cv_.WaitUntil(lock, until)) return false;
  }
}

std::string NatsServer::Log() {
  MutexLock lock(mu_);
  return log_;
}

Error NatsServer::Stop() {
  if (pid_ <= 0) return Error();
  kill(pid_, SIGCONT);  // a paused server could not act on SIGTERM
  kill(pid_, SIGTERM);
  bool ended = false;
  {
    // The log pipe closes when the process ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MutexLock lock(mu_);
    while (!eof_) {
      if (!cv_.WaitUntil(lock, until)) break;
    }
    ended = eof_;
  }
  if (!ended) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return Error();
}

void NatsServer::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void NatsServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

Error NatsServer::Restart() {
  if (Error err = Stop()) return err;
  return Spawn();
}

}  // namespace ombrix::testing

#include "tests/integration/agent_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

extern char** environ;

namespace ombrix::testing {
namespace {

void ReadLines(int fd, std::shared_ptr<LogCapture> sink) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      sink->WriteLine(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) sink->WriteLine(pending);
  close(fd);
}

}  // namespace

std::unique_ptr<AgentProcess> AgentProcess::Start(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env) {
  return StartBinary(OMBRIX_AGENT_BINARY, args, env);
}

std::unique_ptr<AgentProcess> AgentProcess::StartBinary(const std::string& binary, const std::vector<std::string>& args,
                                                        const std::map<std::string, std::string>& env) {
  std::unique_ptr<AgentProcess> p(new AgentProcess());
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name.rfind("OMBRIX_", 0) == 0 || env.count(name) != 0) continue;
    env_s.push_back(entry);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // No terminal, whatever runs the suite: input-driven paths see what a
  // service manager would give them.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&p->pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return nullptr;
  }
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, p->pid_, 0));
  p->out_reader_ = std::thread(ReadLines, out[0], p->out_);
  p->err_reader_ = std::thread(ReadLines, err[0], p->err_);
  return p;
}

AgentProcess::~AgentProcess() {
  if (!Wait(std::chrono::milliseconds(0))) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (pidfd_ >= 0) close(pidfd_);
}

void AgentProcess::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  pollfd pfd{pidfd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int r = poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) break;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  int ws = 0;
  if (waitpid(pid_, &ws, 0) != pid_) return std::nullopt;
  status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

std::pair<int, std::string> RunAgent(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     std::chrono::milliseconds timeout) {
  auto p = AgentProcess::Start(args, env);
  if (!p) return {-1, "spawn failed"};
  const auto status = p->Wait(timeout);
  return {status.value_or(-1), p->err().Contents()};
}

}  // namespace ombrix::testing

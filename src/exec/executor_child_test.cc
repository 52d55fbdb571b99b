// The children the executor tests start: this test binary run again with
// "--exec-child MODE ARGS...". A constructor that runs before the test main
// spots that first argument, plays the part and exits, so the tests need no
// shell tools.
#include "exec/executor_child_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::exec::testing {
namespace {

constexpr const char* kChildFlag = "--exec-child";

std::vector<std::string> OwnArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t begin = 0;
  while (begin < all.size()) {
    size_t end = all.find('\0', begin);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(begin, end - begin));
    begin = end + 1;
  }
  return args;
}

void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n <= 0) _exit(99);
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void Print(const std::string& s) { WriteAll(STDOUT_FILENO, s.data(), s.size()); }

void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

void Flood(int fd, long long bytes) {
  const std::string chunk(64 * 1024, 'x');
  while (bytes > 0) {
    const size_t n = static_cast<size_t>(std::min<long long>(bytes, static_cast<long long>(chunk.size())));
    WriteAll(fd, chunk.data(), n);
    bytes -= static_cast<long long>(n);
  }
}

// A grandchild that holds standard output open, writing a dot every 100 ms
// until the reader is gone (SIGPIPE ends it) or a minute has passed.
void ForkPipeHolder() {
  if (fork() == 0) {
    for (int i = 0; i < 600; ++i) {
      SleepSeconds(0.1);
      if (write(STDOUT_FILENO, ".", 1) < 0) _exit(0);
    }
    _exit(0);
  }
}

// Makes this process unable to finish exiting for hold seconds, the way a
// process in uninterruptible sleep cannot: a tracer (a forked grandchild)
// stops it at its exit, even one forced by SIGKILL, and lets it go only
// later. The tracer also swallows SIGTERM. Prints "held" once in place, or
// "no-ptrace" and exits 97 where tracing is not allowed.
void HoldAtExit(double hold) {
  int ready[2];
  if (pipe(ready) != 0) _exit(96);
  const pid_t self = getpid();
  if (fork() == 0) {
    // Out of the command's process group, so that ending the command's tree
    // does not end the tracer, and with it the hold.
    setpgid(0, 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);  // the command's pipes end with the command
    dup2(null, STDERR_FILENO);
    const char ok = ptrace(PTRACE_SEIZE, self, nullptr, PTRACE_O_TRACEEXIT) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    if (ok != 'y') _exit(0);
    int status = 0;
    while (waitpid(self, &status, __WALL) == self) {
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        SleepSeconds(hold);
        ptrace(PTRACE_CONT, self, nullptr, 0);
        _exit(0);
      }
      if (!WIFSTOPPED(status)) break;
      ptrace(PTRACE_CONT, self, nullptr, 0);  // signals are swallowed
    }
    _exit(0);
  }
  char ok = 'n';
  if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
    Print("no-ptrace\n");
    _exit(97);
  }
  Print("held\n");
}

// Starts the given number of descendants that stay alive five minutes,
// waits until each is in place, then prints "ready". kind "tree": a
// grandchild at SIGTERM's default action, and one that ignores SIGTERM with
// a great-grandchild that ignores it too. kind "escape": a grandchild that
// ignores SIGTERM in a session (and process group) of its own. They keep
// this program's arguments, so a look at /proc finds them.
void StartDescendants(const std::string& kind) {
  int ready[2];
  if (pipe(ready) != 0) _exit(96);
  auto spawn = [&](auto&& body) {
    if (fork() == 0) {
      close(ready[0]);
      body();
      (void)!write(ready[1], "x", 1);
      close(ready[1]);
      SleepSeconds(300);
      _exit(0);
    }
  };
  int expect = 0;
  if (kind == "tree") {
    spawn([] {});
    spawn([&] {
      signal(SIGTERM, SIG_IGN);
      spawn([] { signal(SIGTERM, SIG_IGN); });
    });
    expect = 3;
  } else {
    spawn([] {
      setsid();
      signal(SIGTERM, SIG_IGN);
    });
    expect = 1;
  }
  close(ready[1]);
  char c;
  for (int got = 0; got < expect; ++got) {
    if (read(ready[0], &c, 1) != 1) _exit(95);
  }
  close(ready[0]);
  Print("ready\n");
}

[[noreturn]] void RunChild(const std::vector<std::string>& args) {
  const std::string mode = args.size() > 2 ? args[2] : "";
  auto arg = [&](size_t i) { return args.size() > 3 + i ? args[3 + i] : std::string(); };
  if (mode == "exit") {
    Print("out");
    WriteAll(STDERR_FILENO, "err", 3);
    _exit(std::atoi(arg(0).c_str()));
  } else if (mode == "print") {
    Print(arg(0));
  } else if (mode == "env") {
    for (size_t i = 3; i < args.size(); ++i) {
      const char* v = getenv(args[i].c_str());
      Print(args[i] + (v != nullptr ? "=" + std::string(v) : std::string(" unset")) + "\n");
    }
  } else if (mode == "sleep") {
    SleepSeconds(std::atof(arg(0).c_str()));
  } else if (mode == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    SleepSeconds(std::atof(arg(0).c_str()));
  } else if (mode == "flood") {
    Flood(STDOUT_FILENO, std::atoll(arg(0).c_str()));
    Flood(STDERR_FILENO, std::atoll(arg(1).c_str()));
    _exit(std::atoi(arg(2).c_str()));
  } else if (mode == "orphan-exit") {
    ForkPipeHolder();
    Print("child\n");
  } else if (mode == "orphan-sleep") {
    ForkPipeHolder();
    Print("child\n");
    SleepSeconds(60);
  } else if (mode == "held-at-exit") {
    HoldAtExit(std::atof(arg(0).c_str()));
    SleepSeconds(60);
  } else if (mode == "tree" || mode == "escape") {
    StartDescendants(mode);
    SleepSeconds(300);
  } else if (mode == "lines") {
    const int n = std::atoi(arg(0).c_str());
    for (int i = 1; i <= n; ++i) {
      Print("line " + std::to_string(i) + "\n");
      if (i < n) SleepSeconds(std::atof(arg(1).c_str()) / 1000);
    }
  } else if (mode == "cat") {
    char buf[8192];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) WriteAll(STDOUT_FILENO, buf, static_cast<size_t>(n));
  } else if (mode == "touch") {
    const int fd = open(arg(0).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) _exit(96);
    close(fd);
  } else if (mode == "pwd") {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) Print(buf);
  } else if (mode == "ids") {
    Print(std::to_string(getuid()) + " " + std::to_string(getgid()) + " " + std::to_string(getgroups(0, nullptr)));
  } else if (mode == "fds") {
    // Open descriptors other than the standard three (and the one listing them).
    DIR* dir = opendir("/proc/self/fd");
    int extra = 0;
    while (dirent* e = readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) ++extra;
    }
    closedir(dir);
    Print(std::to_string(extra));
  } else if (mode == "sigmask") {
    // Whether any signal is blocked or ignored.
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    bool blocked = false;
    bool ignored = false;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      blocked = blocked || sigismember(&mask, sig) == 1;
      ignored = ignored || (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN);
    }
    Print(std::string(blocked ? "blocked" : "unblocked") + " " + (ignored ? "ignored" : "default"));
  } else {
    _exit(98);
  }
  _exit(0);
}

struct ChildDispatch {
  ChildDispatch() {
    const auto args = OwnArgs();
    if (args.size() > 1 && args[1] == kChildFlag) RunChild(args);
  }
} dispatch;

}  // namespace

const std::string& SelfExe() {
  static const std::string path = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }();
  return path;
}

ExecRequest ChildRequest(std::vector<std::string> mode_and_args) {
  ExecRequest req;
  req.Command = SelfExe();
  req.Args.push_back(kChildFlag);
  req.Args.insert(req.Args.end(), mode_and_args.begin(), mode_and_args.end());
  return req;
}

}  // namespace ombrix::exec::testing

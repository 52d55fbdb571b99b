#include "tests/tui/tmux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace ombrix::testing {

std::string RunCommand(const std::vector<std::string>& argv, int* status) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int st = -1;
  if (rc == 0) waitpid(pid, &st, 0);
  if (status != nullptr) *status = rc == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return text;
}

std::unique_ptr<TmuxSession> TmuxSession::Start(const std::vector<std::string>& command,
                                                const std::map<std::string, std::string>& env, int columns,
                                                int rows) {
  char tmpl[] = "/tmp/ombrix-tmux-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return nullptr;
  std::unique_ptr<TmuxSession> s(new TmuxSession(tmpl));
  // remain-on-exit is set before the program starts, so even one that ends
  // at once leaves its pane (and its exit status) behind.
  std::vector<std::string> args = {"start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";",
                                   "new-session", "-d", "-s", "t", "-x", std::to_string(columns),
                                   "-y", std::to_string(rows)};
  for (const auto& [k, v] : env) {
    args.push_back("-e");
    args.push_back(k + "=" + v);
  }
  args.insert(args.end(), command.begin(), command.end());
  int status = -1;
  std::vector<std::string> argv = {"tmux", "-S", s->dir_ + "/socket", "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunCommand(argv, &status);
  if (status != 0) return nullptr;
  return s;
}

TmuxSession::~TmuxSession() {
  tmux({"kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TmuxSession::tmux(std::vector<std::string> args) {
  std::vector<std::string> argv = {"tmux", "-S", dir_ + "/socket"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

// Waits (up to 2 s) until the screen stops changing: a program that is still
// drawing a new page has not yet reached its input loop, and the wizard's
// terminal library drops what arrives before it does.
void TmuxSession::settle() {
  std::string before = Screen();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string now = Screen();
    if (now == before) return;
    before = std::move(now);
  }
}

void TmuxSession::Keys(const std::vector<std::string>& keys) {
  settle();
  std::vector<std::string> args = {"send-keys", "-t", "t"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void TmuxSession::Press(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) Keys({key});
}

void TmuxSession::Type(std::string_view text) {
  settle();
  tmux({"send-keys", "-t", "t", "-l", std::string(text)});
}

std::string TmuxSession::Screen() {
  last_screen_ = tmux({"capture-pane", "-p", "-t", "t"});
  return last_screen_;
}

bool TmuxSession::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Screen().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TmuxSession::WaitGone(std::string_view text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Screen().find(text) == std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<int> TmuxSession::WaitExit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string state = tmux({"display-message", "-p", "-t", "t", "#{pane_dead} #{pane_dead_status}"});
    if (state.rfind("1 ", 0) == 0) return std::atoi(state.c_str() + 2);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int TmuxSession::Pid() { return std::atoi(tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).c_str()); }

}  // namespace ombrix::testing

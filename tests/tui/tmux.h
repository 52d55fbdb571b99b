// A program run in a private tmux server, for tests of terminal screens:
// type keys, read the screen, wait (bounded) for text to appear.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::testing {

class TmuxSession {
 public:
  // Starts command (run directly, without a shell) in an 80x24 pane of a new
  // tmux server on its own socket; env entries are set in the pane. The pane
  // stays readable after the program ends. nullptr when tmux cannot start.
  static std::unique_ptr<TmuxSession> Start(const std::vector<std::string>& command,
                                            const std::map<std::string, std::string>& env = {},
                                            int columns = 80, int rows = 24);
  ~TmuxSession();  // kills the server and the program with it

  // Key names as tmux knows them: "Tab", "BTab", "Enter", "Escape", "C-c", "Up".
  // Sent once the screen has stopped changing (see settle).
  void Keys(const std::vector<std::string>& keys);
  // One send per key, each after the screen settled: the wizard rebuilds its
  // form when focus moves, and keys that arrive meanwhile are dropped.
  void Press(const std::vector<std::string>& keys);
  // Literal text.
  void Type(std::string_view text);
  // The visible screen, one line per row.
  std::string Screen();
  // Polls the screen until it contains text; the last screen is kept for
  // failure messages. False after timeout.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Polls until text is gone from the screen.
  bool WaitGone(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The program's exit status once it has ended, nullopt after timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The pid of the program in the pane.
  int Pid();
  const std::string& last_screen() const { return last_screen_; }

 private:
  void settle();
  explicit TmuxSession(std::string dir) : dir_(std::move(dir)) {}
  std::string tmux(std::vector<std::string> args);

  std::string dir_;  // holds the socket
  std::string last_screen_;
};

// Runs argv to completion with standard input from /dev/null, returning its
// standard output and error (and its exit status through status when given).
std::string RunCommand(const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace ombrix::testing

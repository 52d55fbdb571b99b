#include "bare_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace ombrix::bench {

long long BareSpawn(const std::vector<std::string>& args, std::size_t chunk) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  std::string buf(chunk, '\0');
  long long total = 0;
  ssize_t n;
  while ((n = read(out[0], buf.data(), buf.size())) > 0) total += n;
  while ((n = read(err[0], buf.data(), buf.size())) > 0) total += n;
  close(out[0]);
  close(err[0]);
  int status;
  waitpid(pid, &status, 0);
  return total;
}

}  // namespace ombrix::bench

// ombrix-agent: the node agent daemon and its host-preparation commands.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.h"
#include "nats/library.h"

int main(int argc, char** argv) {
  // A command's output and its encodings are megabyte buffers. Serving them
  // from memory the process already has, instead of fresh mappings that are
  // returned and faulted in again for every answer, makes a large answer
  // several times faster; the memory is kept for the next one.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  const ombrix::Error err = ombrix::app::Execute(args);
  if (err) std::fprintf(stderr, "error: %s\n", err.message().c_str());
  const int status = err ? 1 : 0;
  // Every manager is gone by now: let the client library end its threads.
  if (ombrix::nats::LibraryShutdown(std::chrono::seconds(5))) {
    // A command outlived the shutdown deadline and its delivery thread still
    // runs: destructors and exit handlers would free what it uses.
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}

// ombrix-agent: the node agent daemon and its host-preparation commands.
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const ombrix::Error err = ombrix::app::Execute(args);
  if (err) {
    std::fprintf(stderr, "error: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

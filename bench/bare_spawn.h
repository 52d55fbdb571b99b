#pragma once
// The floor every command start is compared against: posix_spawn of a program
// with standard output and error on pipes, both read to their end, the child
// reaped. Aborts when a pipe or the spawn fails (a bench cannot go on).
#include <cstddef>
#include <string>
#include <vector>

namespace ombrix::bench {

// Returns the bytes the child wrote, read CHUNK bytes at a time.
long long BareSpawn(const std::vector<std::string>& args, std::size_t chunk = 4096);

}  // namespace ombrix::bench

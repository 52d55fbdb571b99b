// Build information stamped into the program when it is built.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::version {

extern const char* const Version;
extern const char* const GitCommit;
extern const char* const BuildDate;

// "<name> <version>\ncommit: <commit>\nbuilt:  <date>\n".
std::string Text(std::string_view program_name);

}  // namespace ombrix::version

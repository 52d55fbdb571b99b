// Cryptographically secure random values from the kernel.
#pragma once

#include <string>

namespace ombrix {

// n random bytes. Aborts if the kernel's random source fails, which only
// happens on a broken system: ids built from predictable bytes are worse.
std::string RandomBytes(size_t n);
// A version 4 UUID in its 36-character lower-case hyphenated form.
std::string NewUUID();

}  // namespace ombrix

// Lexical path handling: no file system access.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// The shortest equivalent path: repeated separators, "." elements and ".."
// elements with a parent before them collapse; a trailing slash goes. A
// rooted path never climbs above "/". The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// dir and name joined by one slash, then cleaned; an empty side is left out.
std::string JoinPath(std::string_view dir, std::string_view name);

// The directory part of a path: everything before the last slash, cleaned;
// "." for a bare name, "/" for a name in the root.
std::string ParentDir(std::string_view path);

}  // namespace ombrix

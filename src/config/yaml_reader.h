// Reads one YAML document into a key tree (tree.h).
//
// Plain scalars are resolved as a YAML 1.2 reader does (core schema): null,
// booleans (true/True/TRUE, false/...), integers (decimal, 0o, 0x) and floats
// (with .inf and .nan); quoted scalars stay text. The reader is built for
// hostile input: aliases are expanded by copying within a budget of nodes,
// so an alias bomb fails instead of growing exponentially, and nesting is
// bounded. Internal to the config module.
#pragma once

#include <string_view>

#include "common/error.h"
#include "config/tree.h"

namespace ombrix::config {

// Most nodes one document may expand to, aliases included.
inline constexpr size_t kMaxYAMLNodes = 100000;

// Resolves a plain scalar's text.
Node ResolvePlainScalar(const std::string& text);

// The first document of text. Its top level must be a mapping; an empty
// document (nothing but comments, or a null) yields an empty mapping.
Result<Node> ParseYAMLDocument(std::string_view text);

}  // namespace ombrix::config

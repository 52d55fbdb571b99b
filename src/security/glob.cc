#include "security/glob.h"

#include "common/utf8.h"

namespace ombrix::security {
namespace {

// The pattern up to the next "*" outside a class, after any leading stars.
struct Chunk {
  bool star = false;
  std::string_view text;
};

Chunk NextChunk(std::string_view& pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing one is reported by matchChunk
    } else if (ch == '[') {
      in_class = true;
    } else if (ch == ']') {
      in_class = false;
    } else if (ch == '*' && !in_class) {
      break;
    }
  }
  c.text = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return c;
}

// One character of a class, unescaped. False on a syntax error, including a
// class that ends right after it (no closing bracket can follow).
bool ClassChar(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const auto d = utf8::DecodeRune(chunk);
  if (d.rune == utf8::kRuneError && d.width == 1) return false;
  chunk.remove_prefix(d.width);
  r = d.rune;
  return !chunk.empty();
}

struct ChunkMatch {
  bool ok = false;   // the chunk matched a prefix of the name
  bool bad = false;  // syntax error
  std::string_view rest;
};

// Matches chunk (no "*" in it) against the start of s. After a mismatch the
// rest of the chunk is still parsed, so syntax errors are found either way.
ChunkMatch MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const auto d = utf8::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          char32_t hi = 0;
          if (!ClassChar(chunk, lo)) return {false, true, {}};
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!ClassChar(chunk, hi)) return {false, true, {}};
          }
          if (lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(utf8::DecodeRune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return {false, true, {}};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {};
  return {true, false, s};
}

}  // namespace

const Error& ErrBadPattern() {
  static const Error err = Error::New("syntax error in pattern");
  return err;
}

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk chunk = NextChunk(pattern);
    // A trailing star matches the rest of the name unless it holds a "/".
    if (chunk.star && chunk.text.empty()) return name.find('/') == std::string_view::npos;

    const ChunkMatch here = MatchChunk(chunk.text, name);
    // The last chunk must use up the name; otherwise a star may still help.
    if (here.ok && (here.rest.empty() || !pattern.empty())) {
      name = here.rest;
      continue;
    }
    if (here.bad) return Fail(ErrBadPattern());
    if (chunk.star) {
      bool advanced = false;
      // Let the star swallow 1, 2, ... bytes, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        const ChunkMatch later = MatchChunk(chunk.text, name.substr(i + 1));
        if (later.ok) {
          if (pattern.empty() && !later.rest.empty()) continue;
          name = later.rest;
          advanced = true;
          break;
        }
        if (later.bad) return Fail(ErrBadPattern());
      }
      if (advanced) continue;
    }
    // No match; still report a malformed remainder.
    while (!pattern.empty()) {
      if (MatchChunk(NextChunk(pattern).text, {}).bad) return Fail(ErrBadPattern());
    }
    return false;
  }
  return name.empty();
}

Error CheckGlob(std::string_view pattern) {
  auto m = GlobMatch(pattern, {});
  return m ? Error() : m.error();
}

}  // namespace ombrix::security

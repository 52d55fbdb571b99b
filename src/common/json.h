// JSON helpers over RapidJSON shared by the message formats.
//
// Writing: Go-compatible numbers and strings made valid UTF-8. Reading:
// ObjectDecoder walks the members of a parsed object once, matching keys
// exactly or, failing that, ignoring ASCII case; later duplicates win;
// unknown keys are ignored; a value of the wrong type is an error naming the
// key. JSON null leaves a field as it was.
//
// Outside input is parsed iteratively (nesting costs heap, never native
// stack) and refused beyond kMaxDepth levels of nesting.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace ombrix::json {

// The writers' stack allocator. It is RapidJSON's own, under a type of its
// own, so that Writer is not Writer<StringBuffer>: the library's SSE2 string
// scan for that type lets the bytes 0x1A to 0x1F through unescaped, and a
// reader then refuses the text. Writer gets the scan below instead.
struct WriterAllocator : rapidjson::CrtAllocator {};
using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, WriterAllocator>;
using PrettyWriter =
    rapidjson::PrettyWriter<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, WriterAllocator>;

// A float the way JSON peers expect it: shortest text that reads back, plain
// decimal unless the magnitude is below 1e-6 or at least 1e21 (then 1e-07
// becomes 1e-7). NaN and infinities, which JSON lacks, are written as 0.
void AppendFloat(std::string& out, double v);
void WriteFloat(Writer& w, double v);
// Text with invalid UTF-8 sequences replaced by U+FFFD, so peers can read it.
void WriteString(Writer& w, std::string_view s);
// RFC 3339 UTC with trimmed fraction.
void WriteTime(Writer& w, Time t);
// An object with keys in ascending byte order.
void WriteStringMap(Writer& w, const std::map<std::string, std::string>& m);
void WriteStringList(Writer& w, const std::vector<std::string>& list);

// How deep objects and arrays may nest in input from outside; the agent's
// own messages need fewer than 10 levels.
inline constexpr int kMaxDepth = 64;

// RapidJSON parse flags for input from outside: its own stack on the heap
// instead of recursion.
inline constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// Forwards a reader's events to handler and stops the parse, with
// exceeded() set, at the first container deeper than max_depth.
template <class Handler>
class DepthLimit {
 public:
  using Ch = char;
  explicit DepthLimit(Handler& h, int max_depth = kMaxDepth) : h_(h), max_depth_(max_depth) {}

  bool exceeded() const { return exceeded_; }

  bool Null() { return h_.Null(); }
  bool Bool(bool b) { return h_.Bool(b); }
  bool Int(int i) { return h_.Int(i); }
  bool Uint(unsigned u) { return h_.Uint(u); }
  bool Int64(int64_t i) { return h_.Int64(i); }
  bool Uint64(uint64_t u) { return h_.Uint64(u); }
  bool Double(double d) { return h_.Double(d); }
  bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) { return h_.RawNumber(s, n, copy); }
  bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return h_.String(s, n, copy); }
  bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return h_.Key(s, n, copy); }
  bool StartObject() { return Enter() && h_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return h_.EndObject(n);
  }
  bool StartArray() { return Enter() && h_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return h_.EndArray(n);
  }

 private:
  bool Enter() {
    if (depth_ == max_depth_) {
      exceeded_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  Handler& h_;
  const int max_depth_;
  int depth_ = 0;
  bool exceeded_ = false;
};

// Why a parse failed: "nesting deeper than D levels" when too_deep is set
// (D is max_depth), else RapidJSON's text for code.
std::string ParseErrorReason(rapidjson::ParseErrorCode code, bool too_deep, int max_depth = kMaxDepth);
// "invalid JSON at offset N: <reason>".
std::string ParseErrorText(size_t offset, rapidjson::ParseErrorCode code, bool too_deep, int max_depth = kMaxDepth);

// Parses text from outside as one JSON document: iteratively, so no input
// can exhaust the native stack, and at most max_depth levels deep. Errors
// read "invalid JSON at offset N: ...".
Result<rapidjson::Document> ParseBounded(std::string_view text, int max_depth);
// ParseBounded with kMaxDepth, for messages from the broker.
Result<rapidjson::Document> Parse(std::string_view text);

// The JSON type name of a value, as used in decode errors ("string", "number", ...).
std::string_view TypeName(const rapidjson::Value& v);

bool KeyMatches(std::string_view key, std::string_view field);

class ObjectDecoder {
 public:
  // what names the decoded record in errors ("CommandRequest").
  explicit ObjectDecoder(std::string_view what) : what_(what) {}

  void String(std::string_view key, std::string* out);
  void Int64(std::string_view key, int64_t* out);
  void Uint64(std::string_view key, uint64_t* out);
  void Float(std::string_view key, double* out);
  void Bool(std::string_view key, bool* out);
  void Time(std::string_view key, ombrix::Time* out);
  void Base64(std::string_view key, std::string* out);
  void StringList(std::string_view key, std::vector<std::string>* out);
  void StringMap(std::string_view key, std::map<std::string, std::string>* out);
  // A nested value handled by the caller; fn returns an error or success.
  void Custom(std::string_view key, std::function<Error(const rapidjson::Value&)> fn);

  // Decodes obj (which must be a JSON object) into the registered fields.
  Error Decode(const rapidjson::Value& obj) const;

 private:
  struct Field {
    std::string_view key;
    std::function<Error(const rapidjson::Value&)> assign;
  };
  Error TypeError(const rapidjson::Value& v, std::string_view key, std::string_view want) const;
  std::string_view what_;
  std::vector<Field> fields_;
};

}  // namespace ombrix::json

#ifdef RAPIDJSON_SSE2
// Copies the run of bytes that need no escape 16 at a time: everything but
// '"', '\\' and the control bytes 0x00 to 0x1F. Stops before the first byte
// that needs one, or when fewer than 16 are left (the writer then goes on
// byte by byte); true while bytes remain.
template <>
inline bool ombrix::json::Writer::ScanWriteUnescapedString(rapidjson::StringStream& is, size_t length) {
  const char* p = is.src_;
  const char* const end = is.head_ + length;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // An unsigned byte b is at most 0x1F exactly when max(b, 0x1F) == 0x1F.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(s, last_control), last_control);
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)), control);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) {
      const auto n = static_cast<rapidjson::SizeType>(__builtin_ctz(mask));
      std::memcpy(os_->PushUnsafe(n), p, n);
      p += n;
      break;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(os_->PushUnsafe(16)), s);
    p += 16;
  }
  is.src_ = p;
  return is.Tell() < length;
}
#endif

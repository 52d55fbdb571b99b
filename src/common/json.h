// JSON helpers over RapidJSON shared by the message formats.
//
// Writing: Go-compatible numbers and strings made valid UTF-8. Reading:
// ObjectDecoder walks the members of a parsed object once, matching keys
// exactly or, failing that, ignoring ASCII case; later duplicates win;
// unknown keys are ignored; a value of the wrong type is an error naming the
// key. JSON null leaves a field as it was.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace ombrix::json {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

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

// Parses text as one JSON document. Errors read "invalid JSON at offset N: ...".
Result<rapidjson::Document> Parse(std::string_view text);

// Parses outside input: iteratively, so no input can exhaust the native
// stack, and with at most max_depth nested arrays and objects. Errors read as
// Parse's, or "invalid JSON at offset N: nesting deeper than D".
Result<rapidjson::Document> ParseBounded(std::string_view text, int max_depth);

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

#include "common/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/gotext.h"
#include "common/utf8.h"

namespace ombrix::json {

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  const double abs = std::fabs(v);
  const bool sci = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof(buf), v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void WriteFloat(Writer& w, double v) {
  std::string text;
  AppendFloat(text, v);
  w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
}

void WriteString(Writer& w, std::string_view s) {
  if (utf8::Valid(s)) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  } else {
    const std::string valid = utf8::ToValid(s);
    w.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
  }
}

void WriteTime(Writer& w, Time t) {
  const std::string text = FormatRFC3339NanoUTC(t);
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void WriteStringMap(Writer& w, const std::map<std::string, std::string>& m) {
  w.StartObject();
  for (const auto& [k, v] : m) {
    WriteString(w, k);
    WriteString(w, v);
  }
  w.EndObject();
}

void WriteStringList(Writer& w, const std::vector<std::string>& list) {
  w.StartArray();
  for (const auto& s : list) WriteString(w, s);
  w.EndArray();
}

std::string ParseErrorReason(rapidjson::ParseErrorCode code, bool too_deep, int max_depth) {
  if (too_deep) return fmt::format("nesting deeper than {} levels", max_depth);
  return rapidjson::GetParseError_En(code);
}

std::string ParseErrorText(size_t offset, rapidjson::ParseErrorCode code, bool too_deep, int max_depth) {
  return fmt::format("invalid JSON at offset {}: {}", offset, ParseErrorReason(code, too_deep, max_depth));
}

Result<rapidjson::Document> Parse(std::string_view text) { return ParseBounded(text, kMaxDepth); }

Result<rapidjson::Document> ParseBounded(std::string_view text, int max_depth) {
  rapidjson::Document doc;
  rapidjson::MemoryStream bytes(text.data(), text.size());
  // Skips a leading byte-order mark, as RapidJSON's own Parse does.
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(bytes);
  rapidjson::Reader reader;
  rapidjson::ParseResult res;
  bool too_deep = false;
  auto generate = [&](rapidjson::Document& d) {
    DepthLimit<rapidjson::Document> guard(d, max_depth);
    res = reader.Parse<kParseFlags>(in, guard);
    too_deep = guard.exceeded();
    return !res.IsError();
  };
  doc.Populate(generate);
  if (res.IsError()) return Fail(ParseErrorText(res.Offset(), res.Code(), too_deep, max_depth));
  return doc;
}

std::string_view TypeName(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "bool";
    case rapidjson::kObjectType: return "object";
    case rapidjson::kArrayType: return "array";
    case rapidjson::kStringType: return "string";
    case rapidjson::kNumberType: return "number";
  }
  return "value";
}

bool KeyMatches(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto a = static_cast<unsigned char>(key[i]), b = static_cast<unsigned char>(field[i]);
    if (a != b && std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

Error ObjectDecoder::TypeError(const rapidjson::Value& v, std::string_view key, std::string_view want) const {
  return Error::New(fmt::format("json: cannot unmarshal {} into {} field {} of type {}", TypeName(v), what_,
                                Quote(key), want));
}

void ObjectDecoder::String(std::string_view key, std::string* out) {
  fields_.push_back({key, [this, key, out](const rapidjson::Value& v) {
                       if (!v.IsString()) return TypeError(v, key, "string");
                       out->assign(v.GetString(), v.GetStringLength());
                       return Error();
                     }});
}

void ObjectDecoder::Int64(std::string_view key, int64_t* out) {
  fields_.push_back({key, [this, key, out](const rapidjson::Value& v) {
                       if (!v.IsInt64()) return TypeError(v, key, "int64");
                       *out = v.GetInt64();
                       return Error();
                     }});
}

void ObjectDecoder::Uint64(std::string_view key, uint64_t* out) {
  fields_.push_back({key, [this, key, out](const rapidjson::Value& v) {
                       if (!v.IsUint64()) return TypeError(v, key, "uint64");
                       *out = v.GetUint64();
                       return Error();
                     }});
}

void ObjectDecoder::Float(std::string_view key, double* out) {
  fields_.push_back({key, [this, key, out](const rapidjson::Value& v) {
                       if (!v.IsNumber()) return TypeError(v, key, "float64");
                       *out = v.GetDouble();
                       return Error();
                     }});
}

void ObjectDecoder::Bool(std::string_view key, bool* out) {
  fields_.push_back({key, [this, key, out](const rapidjson::Value& v) {
                       if (!v.IsBool()) return TypeError(v, key, "bool");
                       *out = v.GetBool();
                       return Error();
                     }});
}

void ObjectDecoder::Time(std::string_view key, ombrix::Time* out) {
  fields_.push_back({key, [this, key, out](const rapidjson::Value& v) {
                       if (!v.IsString()) return TypeError(v, key, "time");
                       auto t = ParseRFC3339(std::string_view(v.GetString(), v.GetStringLength()));
                       if (!t) return t.error();
                       *out = *t;
                       return Error();
                     }});
}

void ObjectDecoder::Base64(std::string_view key, std::string* out) {
  fields_.push_back({key, [this, key, out](const rapidjson::Value& v) {
                       if (!v.IsString()) return TypeError(v, key, "[]byte");
                       auto bytes = Base64Decode(std::string_view(v.GetString(), v.GetStringLength()));
                       if (!bytes) return bytes.error();
                       *out = std::move(*bytes);
                       return Error();
                     }});
}

void ObjectDecoder::StringList(std::string_view key, std::vector<std::string>* out) {
  fields_.push_back({key, [this, key, out](const rapidjson::Value& v) {
                       if (!v.IsArray()) return TypeError(v, key, "[]string");
                       std::vector<std::string> list;
                       list.reserve(v.Size());
                       for (const auto& item : v.GetArray()) {
                         if (item.IsNull()) {
                           list.emplace_back();
                           continue;
                         }
                         if (!item.IsString()) return TypeError(item, key, "string");
                         list.emplace_back(item.GetString(), item.GetStringLength());
                       }
                       *out = std::move(list);
                       return Error();
                     }});
}

void ObjectDecoder::StringMap(std::string_view key, std::map<std::string, std::string>* out) {
  fields_.push_back({key, [this, key, out](const rapidjson::Value& v) {
                       if (!v.IsObject()) return TypeError(v, key, "map[string]string");
                       for (const auto& m : v.GetObject()) {
                         std::string k(m.name.GetString(), m.name.GetStringLength());
                         if (m.value.IsNull()) {
                           (*out)[k] = "";
                           continue;
                         }
                         if (!m.value.IsString()) return TypeError(m.value, key, "string");
                         (*out)[std::move(k)].assign(m.value.GetString(), m.value.GetStringLength());
                       }
                       return Error();
                     }});
}

void ObjectDecoder::Custom(std::string_view key, std::function<Error(const rapidjson::Value&)> fn) {
  fields_.push_back({key, std::move(fn)});
}

Error ObjectDecoder::Decode(const rapidjson::Value& obj) const {
  if (!obj.IsObject()) {
    return Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(obj), what_));
  }
  for (const auto& m : obj.GetObject()) {
    const std::string_view key(m.name.GetString(), m.name.GetStringLength());
    const Field* field = nullptr;
    for (const Field& f : fields_) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field& f : fields_) {
        if (KeyMatches(key, f.key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr || m.value.IsNull()) continue;
    if (Error err = field->assign(m.value)) return err;
  }
  return Error();
}

}  // namespace ombrix::json

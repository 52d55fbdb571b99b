#include "common/gotext.h"
#include "common/utf8.h"
#include "common/json.h"
#include "logging/handler.h"

namespace ombrix::logging {
namespace {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20) {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
}

void AppendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
      AppendJSONString(out, v.str());
      break;
    case Value::Kind::kInt:
    case Value::Kind::kDuration:
      out += std::to_string(v.int_value());
      break;
    case Value::Kind::kUint:
      out += std::to_string(v.uint_value());
      break;
    case Value::Kind::kFloat:
      json::AppendFloat(out, v.float_value());
      break;
    case Value::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      break;
    case Value::Kind::kTime:
      AppendJSONString(out, FormatRFC3339NanoLocal(v.time()));
      break;
    case Value::Kind::kStrings: {
      out += '[';
      bool first = true;
      for (const auto& s : v.strings()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, s);
      }
      out += ']';
      break;
    }
  }
}

void AppendMember(std::string& out, std::string_view key) {
  out += ',';
  AppendJSONString(out, key);
  out += ':';
}

}  // namespace

void JSONHandler::Handle(const Context&, const Record& r) {
  thread_local std::string line;
  line.clear();
  line += "{\"time\":";
  AppendJSONString(line, FormatRFC3339NanoLocal(r.time));
  AppendMember(line, "level");
  AppendJSONString(line, LevelName(r.level));
  AppendMember(line, "msg");
  AppendJSONString(line, r.msg);
  for (const Attr& a : r.attrs) {
    AppendMember(line, a.key);
    AppendJSONValue(line, a.value);
  }
  if (!r.extra_key.empty()) {
    AppendMember(line, r.extra_key);
    AppendJSONString(line, r.extra_value);
  }
  line += "}\n";
  sink_->WriteLine(line);
}

}  // namespace ombrix::logging

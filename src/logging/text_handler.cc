#include "common/gotext.h"
#include "common/utf8.h"
#include "logging/handler.h"

namespace ombrix::logging {
namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError || !utf8::IsPrint(d.rune)) return true;
    i += d.width;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendTextValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
      AppendText(out, v.str());
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.int_value());
      break;
    case Value::Kind::kUint:
      out += std::to_string(v.uint_value());
      break;
    case Value::Kind::kFloat:
      out += FormatFloat(v.float_value());
      break;
    case Value::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      break;
    case Value::Kind::kDuration:
      out += FormatDuration(Duration(v.int_value()));
      break;
    case Value::Kind::kTime:
      out += FormatRFC3339MillisLocal(v.time());
      break;
    case Value::Kind::kStrings:
      AppendText(out, FormatList(std::vector<std::string>(v.strings().begin(), v.strings().end())));
      break;
  }
}

void AppendKey(std::string& out, std::string_view key) {
  out += ' ';
  AppendText(out, key);
  out += '=';
}

}  // namespace

void TextHandler::Handle(const Context&, const Record& r) {
  thread_local std::string line;
  line.clear();
  line += "time=";
  line += utc_seconds_time_ ? FormatRFC3339SecondsUTC(r.time) : FormatRFC3339MillisLocal(r.time);
  line += " level=";
  line += LevelName(r.level);
  AppendKey(line, "msg");
  AppendText(line, r.msg);
  for (const Attr& a : r.attrs) {
    AppendKey(line, a.key);
    AppendTextValue(line, a.value);
  }
  if (!r.extra_key.empty()) {
    AppendKey(line, r.extra_key);
    AppendText(line, r.extra_value);
  }
  line += '\n';
  sink_->WriteLine(line);
}

void CorrelationHandler::Handle(const Context& ctx, const Record& record) {
  const std::string& id = ctx.CorrelationID();
  if (id.empty()) {
    inner_->Handle(ctx, record);
    return;
  }
  Record with_id = record;
  with_id.extra_key = "correlation_id";
  with_id.extra_value = id;
  inner_->Handle(ctx, with_id);
}

}  // namespace ombrix::logging

#include "envelope/envelope.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/json.h"
#include "common/random.h"

namespace ombrix::envelope {
namespace {

Error validatePrintable(std::string_view field, std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x21 || b > 0x7E) {
      return Error::New(fmt::format("envelope: {} contains non-printable byte at index {}", field, i));
    }
  }
  return Error();
}

// Passes parse events to the writer, numbers as their original text (the
// writer's own RawNumber would quote them).
class CompactingHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CompactingHandler> {
 public:
  explicit CompactingHandler(json::Writer& w) : w_(w) {}
  bool Null() { return w_.Null(); }
  bool Bool(bool b) { return w_.Bool(b); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return w_.RawValue(s, n, rapidjson::kNumberType); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return w_.String(s, n, copy); }
  bool StartObject() { return w_.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return w_.Key(s, n, copy); }
  bool EndObject(rapidjson::SizeType n) { return w_.EndObject(n); }
  bool StartArray() { return w_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return w_.EndArray(n); }

 private:
  json::Writer& w_;
};

}  // namespace

Error ValidatePriority(std::string_view p) {
  if (p == kPriorityLow || p == kPriorityNormal || p == kPriorityHigh || p == kPriorityCritical) return Error();
  return Error::New("envelope: priority " + Quote(p) + " (must be one of low|normal|high|critical)");
}

Error Envelope::Validate() const {
  if (MessageID.empty()) return Error::New("envelope: message_id must not be empty");
  if (Error err = validatePrintable("message_id", MessageID)) return err;
  if (!CorrelationID.empty()) {
    if (Error err = validatePrintable("correlation_id", CorrelationID)) return err;
  }
  if (Error err = ValidatePriority(Priority)) return err;
  if (TTLMillis < 0) return Error::New(fmt::format("envelope: ttl_ms must not be negative, got {}", TTLMillis));
  if (ClusterPrefix.empty()) return Error::New("envelope: cluster_prefix must not be empty");
  return Error();
}

Option WithPriority(envelope::Priority p) {
  return [p = std::move(p)](Envelope& e) { e.Priority = p; };
}

Option WithCorrelationID(std::string id) {
  return [id = std::move(id)](Envelope& e) { e.CorrelationID = id; };
}

Envelope New(std::string payload, std::string cluster_prefix, std::initializer_list<Option> options) {
  Envelope env;
  env.MessageID = NewUUID();
  env.Priority = std::string(kPriorityNormal);
  env.ClusterPrefix = std::move(cluster_prefix);
  env.Payload = std::move(payload);
  for (const Option& opt : options) opt(env);
  return env;
}

Result<std::string> Marshal(const Envelope& env) {
  if (Error err = env.Validate()) return Fail(err);
  rapidjson::StringBuffer buf;
  buf.Reserve(env.Payload.size() + env.MessageID.size() + env.ClusterPrefix.size() + 128);
  json::Writer w(buf);
  w.StartObject();
  w.Key("message_id");
  json::WriteString(w, env.MessageID);
  if (!env.CorrelationID.empty()) {
    w.Key("correlation_id");
    json::WriteString(w, env.CorrelationID);
  }
  w.Key("priority");
  json::WriteString(w, env.Priority);
  if (env.TTLMillis != 0) {
    w.Key("ttl_ms");
    w.Int64(env.TTLMillis);
  }
  w.Key("cluster_prefix");
  json::WriteString(w, env.ClusterPrefix);
  if (!env.Payload.empty()) {
    w.Key("payload");
    // Feeding the payload's events into the same writer validates it and
    // writes it compacted; numbers pass through as their original text. The
    // NUL-terminated stream lets RapidJSON scan strings with SIMD; a NUL
    // inside the payload would end that stream early, and is never valid JSON.
    if (env.Payload.find('\0') != std::string::npos) {
      return Fail(Error::Wrapped("envelope: marshal: invalid payload JSON: NUL byte", Error::New("NUL byte")));
    }
    rapidjson::StringStream in(env.Payload.c_str());
    rapidjson::Reader reader;
    CompactingHandler compact(w);
    json::DepthLimit<CompactingHandler> guard(compact);
    const auto res = reader.Parse<json::kParseFlags | rapidjson::kParseNumbersAsStringsFlag>(in, guard);
    if (res.IsError()) {
      // A payload the receiving side would refuse is not sent either.
      const std::string reason = json::ParseErrorReason(res.Code(), guard.exceeded());
      return Fail(Error::Wrapped(
          fmt::format("envelope: marshal: invalid payload JSON at offset {}: {}", res.Offset(), reason),
          Error::New(reason)));
    }
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

namespace {

// Streams the envelope once, iteratively and at most json::kMaxDepth levels
// deep (the payload included). Known keys at the top level are assigned with
// type checks; the payload value is kept as the exact bytes it spans.
class EnvelopeReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EnvelopeReader> {
 public:
  EnvelopeReader(std::string_view data, rapidjson::MemoryStream& in) : data_(data), in_(in) {}

  Envelope env;
  Error type_error;  // why a handler stopped the parse

  bool Null() { return Scalar("null"); }
  bool Bool(bool) { return Scalar("bool"); }
  bool Int(int v) { return Integer(v, true); }
  bool Uint(unsigned v) { return Integer(v, true); }
  bool Int64(int64_t v) { return Integer(v, true); }
  bool Uint64(uint64_t v) { return Integer(static_cast<int64_t>(v), v <= static_cast<uint64_t>(INT64_MAX)); }
  bool Double(double) { return Scalar("number"); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ != 1) return true;
    if (key_ == Key::kPayload) return CapturePrimitive();
    if (key_ == Key::kTTL) return Mismatch("string", "int64");
    std::string* field = StringField();
    if (field == nullptr) return true;
    field->assign(s, n);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1) {
      key_ = Classify(std::string_view(s, n));
      key_end_ = in_.Tell();
    }
    return true;
  }
  bool StartObject() { return StartContainer("object"); }
  bool StartArray() { return StartContainer("array"); }
  bool EndObject(rapidjson::SizeType) { return EndContainer(); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(); }

 private:
  enum class Key { kOther, kMessageID, kCorrelationID, kPriority, kTTL, kPrefix, kPayload };

  static enum Key Classify(std::string_view k) {
    static constexpr std::pair<std::string_view, enum Key> kKeys[] = {
        {"message_id", Key::kMessageID}, {"correlation_id", Key::kCorrelationID}, {"priority", Key::kPriority},
        {"ttl_ms", Key::kTTL},           {"cluster_prefix", Key::kPrefix},         {"payload", Key::kPayload}};
    for (const auto& [name, key] : kKeys) {
      if (k == name) return key;
    }
    for (const auto& [name, key] : kKeys) {
      if (json::KeyMatches(k, name)) return key;
    }
    return Key::kOther;
  }

  std::string* StringField() {
    switch (key_) {
      case Key::kMessageID: return &env.MessageID;
      case Key::kCorrelationID: return &env.CorrelationID;
      case Key::kPriority: return &env.Priority;
      case Key::kPrefix: return &env.ClusterPrefix;
      default: return nullptr;
    }
  }

  // Offset where the current top-level value starts: after the key, the
  // colon and any white space.
  size_t ValueStart() const {
    size_t p = key_end_;
    auto ws = [&] {
      while (p < data_.size() && (data_[p] == ' ' || data_[p] == '\t' || data_[p] == '\n' || data_[p] == '\r')) ++p;
    };
    ws();
    if (p < data_.size() && data_[p] == ':') ++p;
    ws();
    return p;
  }

  bool CapturePrimitive() {
    const size_t start = ValueStart();
    env.Payload.assign(data_.substr(start, in_.Tell() - start));
    return true;
  }

  bool Mismatch(std::string_view got, std::string_view want) {
    type_error = Error::New(fmt::format("json: cannot unmarshal {} into Envelope field {} of type {}", got,
                                        KeyName(), want));
    return false;
  }

  std::string_view KeyName() const {
    switch (key_) {
      case Key::kMessageID: return "\"message_id\"";
      case Key::kCorrelationID: return "\"correlation_id\"";
      case Key::kPriority: return "\"priority\"";
      case Key::kTTL: return "\"ttl_ms\"";
      case Key::kPrefix: return "\"cluster_prefix\"";
      default: return "\"payload\"";
    }
  }

  bool Scalar(std::string_view type) {
    if (depth_ == 0) {
      if (type == "null") return true;  // a null document decodes to the zero envelope
      type_error = Error::New(fmt::format("json: cannot unmarshal {} into value of type Envelope", type));
      return false;
    }
    if (depth_ != 1) return true;
    if (key_ == Key::kPayload) return CapturePrimitive();
    if (type == "null" || key_ == Key::kOther) return true;
    return Mismatch(type, key_ == Key::kTTL ? "int64" : "string");
  }

  bool Integer(int64_t v, bool fits) {
    if (depth_ == 1 && key_ == Key::kTTL) {
      if (!fits) return Mismatch("number", "int64");
      env.TTLMillis = v;
      return true;
    }
    return Scalar("number");
  }

  bool StartContainer(std::string_view type) {
    if (depth_ == json::kMaxDepth) {
      type_error = Error::New(json::ParseErrorText(in_.Tell(), rapidjson::kParseErrorTermination, true));
      return false;
    }
    if (depth_ == 0) {
      if (type != "object") {
        type_error = Error::New(fmt::format("json: cannot unmarshal {} into value of type Envelope", type));
        return false;
      }
    } else if (depth_ == 1) {
      if (key_ == Key::kPayload) {
        capture_start_ = ValueStart();
        capturing_ = true;
      } else if (key_ != Key::kOther) {
        return Mismatch(type, key_ == Key::kTTL ? "int64" : "string");
      }
    }
    ++depth_;
    return true;
  }

  bool EndContainer() {
    --depth_;
    if (depth_ == 1 && capturing_) {
      // The iterative reader reports the end before it takes the closing bracket.
      const size_t end = in_.Tell() + 1;
      env.Payload.assign(data_.substr(capture_start_, end - capture_start_));
      capturing_ = false;
    }
    return true;
  }

  std::string_view data_;
  rapidjson::MemoryStream& in_;
  int depth_ = 0;
  enum Key key_ = Key::kOther;
  size_t key_end_ = 0;
  size_t capture_start_ = 0;
  bool capturing_ = false;
};

}  // namespace

Result<Envelope> Unmarshal(std::string_view data) {
  rapidjson::MemoryStream in(data.data(), data.size());
  EnvelopeReader handler(data, in);
  rapidjson::Reader reader;
  const auto res = reader.Parse<json::kParseFlags>(in, handler);
  if (res.IsError()) {
    Error cause = handler.type_error ? handler.type_error
                                     : Error::New(json::ParseErrorText(res.Offset(), res.Code(), false));
    return Fail(Wrap("envelope: unmarshal", cause));
  }
  if (Error err = handler.env.Validate()) return Fail(err);
  return std::move(handler.env);
}

const Error& ErrDuplicateMessage() {
  static const Error err = Error::New("envelope: duplicate message");
  return err;
}

}  // namespace ombrix::envelope

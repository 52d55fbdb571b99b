// ShowYAML: the effective configuration as a YAML document, secrets masked.
#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "common/encoding.h"
#include "common/gotext.h"
#include "common/key_fingerprint.h"
#include "common/url_redact.h"
#include "config/fields.h"
#include "config/inspect.h"
#include "config/yaml_text.h"

namespace ombrix::config {
namespace {

// A value that is not a secret, with the password or token of any URL in it
// hidden ("nats://user:***@host").
std::string ShownText(const std::string& text) {
  if (text.find("://") == std::string::npos) return text;
  return RedactURL(text);
}

// Keys shown by their fingerprint too, so that two hosts' keys can be compared.
constexpr std::array<std::string_view, 2> kFingerprintPaths = {"security.hmacsecret", "security.hmacsecretnext"};

// "fingerprint sha256:..." for a set key of kFingerprintPaths, else empty.
std::string FingerprintNote(const std::string& v, const std::string& pattern) {
  if (v.empty() || std::find(kFingerprintPaths.begin(), kFingerprintPaths.end(), pattern) == kFingerprintPaths.end()) {
    return {};
  }
  Result<std::string> key = HexDecode(v);
  return key && !key->empty() ? "fingerprint " + KeyFingerprint(*key) : std::string();
}

std::string Child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Writes lines; a pending dash turns the next line into a list item.
class Emitter {
 public:
  explicit Emitter(bool origins) : origins_(origins) {}

  // note, when not empty, follows the origin in the line's comment.
  void Line(size_t indent, std::string_view text, std::string_view origin, std::string_view note = {}) {
    if (dash_) {
      out_.append(indent - 2, ' ').append("- ");
      dash_ = false;
    } else {
      out_.append(indent, ' ');
    }
    out_.append(text);
    const bool show_origin = origins_ && !origin.empty();
    if (show_origin) out_.append("  # ").append(origin);
    if (!note.empty()) out_.append(show_origin ? "; " : "  # ").append(note);
    out_ += '\n';
  }
  void Dash() { dash_ = true; }
  bool origins() const { return origins_; }
  std::string take() { return std::move(out_); }

 private:
  const bool origins_;
  bool dash_ = false;
  std::string out_;
};

// One value with the merged node it was decoded from (null when the file
// and environment did not set it) and its key path pattern.
struct At {
  const Node* src;
  std::string pattern;
  size_t indent;
  bool annotate;  // false inside list items, which share the list's origin
  bool secret;    // under a key marked Secret in fields.h
};

class Shower {
 public:
  explicit Shower(Emitter& e) : e_(e) {}

  template <Record T>
  void Fields(T& record, const At& at) {
    auto field = [&](auto key, auto& value) {
      const std::string_view name = key;
      const Node* child = at.src != nullptr && at.src->IsMapping() ? at.src->Lookup(name) : nullptr;
      Field(YAMLText(name), value,
            At{child, Child(at.pattern, name), at.indent, at.annotate, at.secret || kIsSecretKey<decltype(key)>});
    };
    VisitFields(field, record);
  }

  template <Record T>
  void Field(const std::string& key, T& record, const At& at) {
    e_.Line(at.indent, key + ":", "");
    Fields(record, At{at.src, at.pattern, at.indent + 2, at.annotate, at.secret});
  }

  template <class T>
  void Field(const std::string& key, std::optional<T>& v, const At& at) {
    if (!v) return e_.Line(at.indent, key + ": null", Origin(at));
    Field(key, *v, at);
  }

  template <class T>
  void Field(const std::string& key, std::vector<T>& list, const At& at) {
    if (list.empty()) return e_.Line(at.indent, key + ": []", Origin(at));
    e_.Line(at.indent, key + ":", Origin(at));
    for (T& item : list) {
      e_.Dash();
      Item(item, At{nullptr, at.pattern + "[]", at.indent + 4, false, at.secret});
    }
  }

  template <class T>
  void Field(const std::string& key, std::map<std::string, T>& map, const At& at) {
    if (map.empty()) return e_.Line(at.indent, key + ": {}", Origin(at));
    e_.Line(at.indent, key + ":", "");
    for (auto& [name, value] : map) {
      const Node* src = nullptr;
      if (at.src != nullptr && at.src->IsMapping()) {
        if (auto it = at.src->entries.find(name); it != at.src->entries.end()) src = &it->second;
      }
      Field(YAMLText(name), value, At{src, at.pattern + "[]", at.indent + 2, at.annotate, at.secret});
    }
  }

  template <class T>
  void Field(const std::string& key, T& v, const At& at) {
    std::string note;
    if constexpr (std::is_same_v<T, std::string>) note = FingerprintNote(v, at.pattern);
    e_.Line(at.indent, key + ": " + Scalar(v, at), Origin(at), note);
  }

 private:
  template <Record T>
  void Item(T& record, const At& at) {
    Fields(record, at);
  }
  template <class T>
  void Item(T& v, const At& at) {
    e_.Line(at.indent, Scalar(v, at), "");
  }

  std::string_view Origin(const At& at) const {
    if (!at.annotate) return {};
    return at.src != nullptr && !at.src->origin.empty() ? std::string_view(at.src->origin) : kOriginDefault;
  }

  static std::string Scalar(const std::string& v, const At& at) {
    if (at.secret && !v.empty()) return std::string(kSecretMask);
    return YAMLText(ShownText(v));
  }
  static std::string Scalar(int64_t v, const At&) { return std::to_string(v); }
  static std::string Scalar(bool v, const At&) { return v ? "true" : "false"; }
  static std::string Scalar(double v, const At&) {
    if (std::isnan(v)) return ".nan";
    if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
    return FormatFloat(v);
  }
  static std::string Scalar(Duration v, const At&) { return YAMLText(FormatDuration(v)); }
  static std::string Scalar(Time v, const At&) { return YAMLText(FormatRFC3339NanoUTC(v)); }

  Emitter& e_;
};

}  // namespace

std::string ShowYAML(const Config& cfg, const LoadTrace* trace) {
  Emitter e(trace != nullptr);
  Shower shower(e);
  Config copy = cfg;  // the field lists walk mutable records
  shower.Fields(copy, At{trace != nullptr ? &trace->merged : nullptr, "", 0, true, false});
  return e.take();
}

}  // namespace ombrix::config

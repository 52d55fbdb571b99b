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

// Key paths of the secrets; "[]" stands for any list index or map key.
constexpr std::array<std::string_view, 11> kSecretPaths = {
    "security.hmacsecret",
    "security.hmacsecretnext",
    "nats.token",
    "agent.bootstrappsk",
    "nats.bootstrap.psks[].secret",
    "identity.encryption_key",
    "secrets.backends[].file.master_key",
    "secrets.backends[].vault.token",
    "secrets.backends[].vault.approle.secret_id",
    "secrets.backends[].vault.ldap.password",
    "gitops.webhook.sources[].secret",
};

bool IsSecretPath(std::string_view pattern) {
  return std::find(kSecretPaths.begin(), kSecretPaths.end(), pattern) != kSecretPaths.end();
}

// Keys shown by their fingerprint, so that two hosts' keys can be compared.
constexpr std::array<std::string_view, 2> kFingerprintPaths = {"security.hmacsecret", "security.hmacsecretnext"};

// "fingerprint sha256:..." for a key of kFingerprintPaths, else empty.
std::string FingerprintNote(const std::string& v, const std::string& pattern) {
  if (v.empty() || std::find(kFingerprintPaths.begin(), kFingerprintPaths.end(), pattern) == kFingerprintPaths.end()) {
    return {};
  }
  Result<std::string> key = HexDecode(v);
  return key && !key->empty() ? "fingerprint " + KeyFingerprint(*key) : std::string();
}

// Masks the password or token in the user information of a URL
// ("nats://user:pw@host" keeps the user, "nats://token@host" keeps nothing)
// and the value of a "password=" item of a keyword connection string.
std::string MaskCredentials(std::string text) {
  if (text.find("://") != std::string::npos) text = RedactURL(text);
  for (size_t pos = 0; (pos = text.find("password=", pos)) != std::string::npos;) {
    if (pos > 0 && text[pos - 1] != ' ') {
      pos += 9;
      continue;
    }
    const size_t from = pos + 9;
    const size_t end = std::min(text.find(' ', from), text.size());
    text.replace(from, end - from, kSecretMask);
    pos = from + kSecretMask.size();
  }
  return text;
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
};

class Shower {
 public:
  explicit Shower(Emitter& e) : e_(e) {}

  template <Record T>
  void Fields(T& record, const At& at) {
    auto field = [&](std::string_view key, auto& value) {
      const Node* child = at.src != nullptr && at.src->IsMapping() ? at.src->Lookup(key) : nullptr;
      Field(YAMLText(key), value, At{child, Child(at.pattern, key), at.indent, at.annotate});
    };
    VisitFields(field, record);
  }

  template <Record T>
  void Field(const std::string& key, T& record, const At& at) {
    e_.Line(at.indent, key + ":", "");
    Fields(record, At{at.src, at.pattern, at.indent + 2, at.annotate});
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
      Item(item, At{nullptr, at.pattern + "[]", at.indent + 4, false});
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
      Field(YAMLText(name), value, At{src, at.pattern + "[]", at.indent + 2, at.annotate});
    }
  }

  template <class T>
  void Field(const std::string& key, T& v, const At& at) {
    std::string note;
    if constexpr (std::is_same_v<T, std::string>) note = FingerprintNote(v, at.pattern);
    e_.Line(at.indent, key + ": " + Scalar(v, at.pattern), Origin(at), note);
  }

 private:
  template <Record T>
  void Item(T& record, const At& at) {
    Fields(record, at);
  }
  template <class T>
  void Item(T& v, const At& at) {
    e_.Line(at.indent, Scalar(v, at.pattern), "");
  }

  std::string_view Origin(const At& at) const {
    if (!at.annotate) return {};
    return at.src != nullptr && !at.src->origin.empty() ? std::string_view(at.src->origin) : kOriginDefault;
  }

  static std::string Scalar(const std::string& v, const std::string& pattern) {
    if (IsSecretPath(pattern) && !v.empty()) return std::string(kSecretMask);
    return YAMLText(MaskCredentials(v));
  }
  static std::string Scalar(int64_t v, const std::string&) { return std::to_string(v); }
  static std::string Scalar(bool v, const std::string&) { return v ? "true" : "false"; }
  static std::string Scalar(double v, const std::string&) {
    if (std::isnan(v)) return ".nan";
    if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
    return FormatFloat(v);
  }
  static std::string Scalar(Duration v, const std::string&) { return YAMLText(FormatDuration(v)); }
  static std::string Scalar(Time v, const std::string&) { return YAMLText(FormatRFC3339NanoUTC(v)); }

  Emitter& e_;
};

}  // namespace

std::string ShowYAML(const Config& cfg, const LoadTrace* trace) {
  Emitter e(trace != nullptr);
  Shower shower(e);
  Config copy = cfg;  // the field lists walk mutable records
  shower.Fields(copy, At{trace != nullptr ? &trace->merged : nullptr, "", 0, true});
  return e.take();
}

}  // namespace ombrix::config

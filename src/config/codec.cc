#include "config/codec.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <concepts>

#include "common/gotext.h"
#include "config/fields.h"
#include "config/inspect.h"

namespace ombrix::config {
namespace {

// ---- encoding ----------------------------------------------------------------

Node Encode(std::string& v) { return Node::Text(v); }
Node Encode(int64_t& v) { return Node::Int(v); }
Node Encode(double& v) { return Node::Float(v); }
Node Encode(bool& v) { return Node::Bool(v); }
Node Encode(Duration& v) { return Node::Int(v.count()); }
Node Encode(Time& v) { return Node::Text(FormatRFC3339NanoUTC(v)); }
template <class T>
Node Encode(std::vector<T>& v);
template <class T>
Node Encode(std::map<std::string, T>& v);
template <class T>
Node Encode(std::optional<T>& v);
template <Record T>
Node Encode(T& v);

template <class T>
Node Encode(std::vector<T>& v) {
  Node n = Node::Sequence();
  for (T& item : v) n.items.push_back(Encode(item));
  return n;
}

template <class T>
Node Encode(std::map<std::string, T>& v) {
  Node n = Node::Mapping();
  for (auto& [key, value] : v) n.entries.emplace(key, Encode(value));
  return n;
}

template <class T>
Node Encode(std::optional<T>& v) {
  return v ? Encode(*v) : Node{};
}

template <Record T>
Node Encode(T& v) {
  Node n = Node::Mapping();
  auto field = [&n](std::string_view key, auto& value) { n.entries.emplace(std::string(key), Encode(value)); };
  VisitFields(field, v);
  return n;
}

// ---- decoding ----------------------------------------------------------------

// Numbers as text: the shortest decimal form without an exponent.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string Child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

class Decoder {
 public:
  const std::vector<std::string>& errors() const { return errors_; }

  void Decode(const Node& n, std::string& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return Bad(path, "expected text, got " + n.Describe());
    switch (n.type) {
      case Node::Type::Text:
        out = n.text;
        return;
      case Node::Type::Bool:
        out = n.boolean ? "1" : "0";
        return;
      case Node::Type::Int:
        out = std::to_string(n.integer);
        return;
      case Node::Type::Float:
        out = FloatText(n.number);
        return;
    }
  }

  void Decode(const Node& n, int64_t& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return Bad(path, "expected an integer, got " + n.Describe());
    switch (n.type) {
      case Node::Type::Int:
        out = n.integer;
        return;
      case Node::Type::Bool:
        out = n.boolean ? 1 : 0;
        return;
      case Node::Type::Float:
        // Truncated toward zero; only values that fit are converted.
        if (std::isfinite(n.number) && n.number >= -9223372036854775808.0 && n.number < 9223372036854775808.0) {
          out = static_cast<int64_t>(n.number);
          return;
        }
        return Bad(path, "cannot convert " + n.Describe() + " to an integer");
      case Node::Type::Text:
        if (n.text.empty()) {
          out = 0;
          return;
        }
        if (Result<int64_t> v = ParseInt(n.text)) {
          out = *v;
        } else {
          Bad(path, fmt::format("cannot parse {} as an integer: {}", Quote(n.text), v.error().message()));
        }
        return;
    }
  }

  void Decode(const Node& n, double& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return Bad(path, "expected a number, got " + n.Describe());
    switch (n.type) {
      case Node::Type::Float:
        out = n.number;
        return;
      case Node::Type::Int:
        out = static_cast<double>(n.integer);
        return;
      case Node::Type::Bool:
        out = n.boolean ? 1 : 0;
        return;
      case Node::Type::Text:
        if (n.text.empty()) {
          out = 0;
          return;
        }
        if (Result<double> v = ParseFloat(n.text)) {
          out = *v;
        } else {
          Bad(path, fmt::format("cannot parse {} as a number: {}", Quote(n.text), v.error().message()));
        }
        return;
    }
  }

  void Decode(const Node& n, bool& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return Bad(path, "expected a boolean, got " + n.Describe());
    switch (n.type) {
      case Node::Type::Bool:
        out = n.boolean;
        return;
      case Node::Type::Int:
        out = n.integer != 0;
        return;
      case Node::Type::Float:
        out = n.number != 0;
        return;
      case Node::Type::Text:
        if (n.text.empty()) {
          out = false;
          return;
        }
        if (Result<bool> v = ParseBool(n.text)) {
          out = *v;
        } else {
          Bad(path, fmt::format("cannot parse {} as a boolean: {}", Quote(n.text), v.error().message()));
        }
        return;
    }
  }

  // Duration text. A number is a count of nanoseconds only in the defaults
  // layer; one written by hand is read as duration text, so "30" meant as
  // seconds is refused for its missing unit, as from the environment (0 is
  // still 0).
  void Decode(const Node& n, Duration& out, const std::string& path) {
    const bool number = n.IsScalar() && (n.type == Node::Type::Int || n.type == Node::Type::Float);
    if (n.IsScalar() && (n.type == Node::Type::Text || (number && n.origin != kOriginDefault))) {
      const std::string text = n.type == Node::Type::Int     ? std::to_string(n.integer)
                                : n.type == Node::Type::Float ? fmt::format("{}", n.number)
                                                              : n.text;
      if (Result<Duration> d = ParseDuration(text)) {
        out = *d;
      } else {
        Bad(path, d.error().message());
      }
      return;
    }
    int64_t ns = 0;
    const size_t before = errors_.size();
    Decode(n, ns, path);
    if (errors_.size() == before) out = Duration(ns);
  }

  void Decode(const Node& n, Time& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!n.IsScalar() || n.type != Node::Type::Text) {
      return Bad(path, "expected an RFC 3339 timestamp, got " + n.Describe());
    }
    if (Result<Time> t = ParseRFC3339(n.text)) {
      out = *t;
    } else {
      Bad(path, t.error().message());
    }
  }

  // A value that is not a sequence becomes a list of one.
  template <class T>
  void Decode(const Node& n, std::vector<T>& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      out.assign(1, T{});
      Decode(n, out[0], path + "[0]");
      return;
    }
    out.assign(n.items.size(), T{});
    for (size_t i = 0; i < n.items.size(); ++i) Decode(n.items[i], out[i], fmt::format("{}[{}]", path, i));
  }

  template <class T>
  void Decode(const Node& n, std::map<std::string, T>& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!n.IsMapping()) return Bad(path, "expected a mapping, got " + n.Describe());
    for (const auto& [key, value] : n.entries) Decode(value, out[key], fmt::format("{}[{}]", path, key));
  }

  // Present for any mapping, even an empty one; absent for null.
  template <class T>
  void Decode(const Node& n, std::optional<T>& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!n.IsMapping()) return Bad(path, "expected a mapping, got " + n.Describe());
    Decode(n, out.emplace(), path);
  }

  template <Record T>
  void Decode(const Node& n, T& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!n.IsMapping()) return Bad(path, "expected a mapping, got " + n.Describe());
    auto field = [&](std::string_view key, auto& value) {
      if (const Node* child = n.Lookup(key)) Decode(*child, value, Child(path, key));
    };
    VisitFields(field, out);
  }

 private:
  void Bad(const std::string& path, std::string what) {
    errors_.push_back(fmt::format("{}: {}", path.empty() ? "(root)" : path, what));
  }

  std::vector<std::string> errors_;
};

}  // namespace

Node EncodeTree(Config cfg) { return Encode(cfg); }

Result<Config> DecodeTree(const Node& root) {
  Config cfg;
  Decoder d;
  d.Decode(root, cfg, "");
  if (d.errors().empty()) return cfg;
  std::string msg = fmt::format("{} error(s) decoding:\n", d.errors().size());
  for (const std::string& e : d.errors()) msg += "\n* " + e;
  return Fail(std::move(msg));
}

}  // namespace ombrix::config

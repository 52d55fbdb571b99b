#include "config/yaml_reader.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "common/gotext.h"

namespace ombrix::config {
namespace {

// Deeper than the parser itself allows, so that only alias chains reach it;
// it bounds the recursion of every later walk over the tree.
constexpr size_t kMaxDepth = 1000;

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool Dec(char c) { return c >= '0' && c <= '9'; }
bool Oct(char c) { return c >= '0' && c <= '7'; }
bool Hex(char c) { return Dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<double> ParseFloatText(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ptr != s.data() + s.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow to infinity, underflow to zero, as a YAML reader would.
    const bool neg = !s.empty() && s[0] == '-';
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && Dec(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && Dec(s[i])) ++i, ++frac;
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!AllOf(s.substr(i), Dec)) return false;
    return true;
  }
  return i == s.size();
}

Node IntOrFloat(std::string_view digits, int base, bool neg, const std::string& text) {
  uint64_t mag = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (res.ec == std::errc() && mag <= limit) {
    Node n = Node::Int(neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag));
    n.text = text;
    return n;
  }
  // Too large for 64 bits: keep the magnitude as a float.
  double v = 0;
  if (base == 10) {
    v = ParseFloatText(digits).value_or(0);
  } else {
    for (char c : digits) v = v * base + (Dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  Node n = Node::Float(neg ? -v : v);
  n.text = text;
  return n;
}

// Collects parser events into a Node tree.
class TreeBuilder : public YAML::EventHandler {
 public:
  Result<Node> Finish() {
    if (err_) return Fail(err_);
    if (!root_) return Node{};
    return std::move(*root_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (err_) return;
    if (Charge(mark, 1)) Add(mark, Node{}, 1, 1, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (err_) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return SetError(mark, "alias of a node that is not complete");
    if (!Fits(mark, it->second.height) || !Charge(mark, it->second.count)) return;
    Add(mark, it->second.node, it->second.count, it->second.height, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (err_) return;
    // "!" marks a quoted scalar and "!!str" an explicit string; everything
    // else (plain, or another explicit tag) resolves like plain text.
    Node n = (tag == "!" || tag == "tag:yaml.org,2002:str") ? Node::Text(value) : ResolvePlainScalar(value);
    n.text = value;
    if (Charge(mark, 1)) Add(mark, std::move(n), 1, 1, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, Node::Sequence(), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, Node::Mapping(), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Node node;
    YAML::anchor_t anchor = 0;
    size_t count = 1;   // nodes in the subtree
    size_t height = 1;  // levels in the subtree
    std::optional<std::string> key;  // a mapping's key waiting for its value
  };
  struct Anchored {
    Node node;
    size_t count = 0;
    size_t height = 0;
  };

  void SetError(const YAML::Mark& mark, std::string_view what) {
    if (!err_) err_ = Error::New(fmt::format("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, what));
  }

  bool Charge(const YAML::Mark& mark, size_t count) {
    if (count > kMaxYAMLNodes - used_) {
      SetError(mark, fmt::format("document expands to more than {} nodes (excessive aliasing?)", kMaxYAMLNodes));
      return false;
    }
    used_ += count;
    return true;
  }

  // Whether a subtree of the given height may be placed at the current level.
  bool Fits(const YAML::Mark& mark, size_t height) {
    if (stack_.size() + height > kMaxDepth) {
      SetError(mark, "nesting too deep");
      return false;
    }
    return true;
  }

  void Open(const YAML::Mark& mark, Node node, YAML::anchor_t anchor) {
    if (err_) {
      ++skipped_;
      return;
    }
    if (!stack_.empty() && stack_.back().node.IsMapping() && !stack_.back().key) {
      SetError(mark, "a mapping key must be a scalar");
      ++skipped_;
      return;
    }
    if (!Fits(mark, 1) || !Charge(mark, 1)) {
      ++skipped_;
      return;
    }
    stack_.push_back(Frame{std::move(node), anchor, 1, 1, std::nullopt});
    marks_.push_back(mark);
  }

  void Close() {
    if (skipped_ > 0) {
      --skipped_;
      return;
    }
    if (err_ || stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    const YAML::Mark mark = marks_.back();
    marks_.pop_back();
    Add(mark, std::move(f.node), f.count, f.height, f.anchor);
  }

  // Places a finished, paid-for node into its parent (or makes it the root).
  void Add(const YAML::Mark& mark, Node node, size_t count, size_t height, YAML::anchor_t anchor) {
    if (anchor != 0) {
      // The copy kept for later aliases costs as much as the node.
      if (!Charge(mark, count)) return;
      anchors_[anchor] = Anchored{node, count, height};
    }
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& parent = stack_.back();
    parent.count += count;
    parent.height = std::max(parent.height, height + 1);
    if (parent.node.IsSequence()) {
      parent.node.items.push_back(std::move(node));
      return;
    }
    if (!parent.key) {
      if (!node.IsNull() && !node.IsScalar()) return SetError(mark, "a mapping key must be a scalar");
      parent.key = node.IsNull() ? std::string() : node.text;
      return;
    }
    std::string key = std::move(*parent.key);
    parent.key.reset();
    if (!parent.node.entries.emplace(key, std::move(node)).second) {
      SetError(mark, fmt::format("mapping key {} already defined", Quote(key)));
    }
  }

  std::vector<Frame> stack_;
  std::vector<YAML::Mark> marks_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::optional<Node> root_;
  size_t used_ = 0;
  size_t skipped_ = 0;  // containers opened after an error
  ombrix::Error err_;
};

}  // namespace

Node ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Node{};
  if (s == "true" || s == "True" || s == "TRUE") return Node::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Node::Bool(false);
  std::string_view v = s;
  if (v.size() > 2 && v[0] == '0' && v[1] == 'o' && AllOf(v.substr(2), Oct)) return IntOrFloat(v.substr(2), 8, false, s);
  if (v.size() > 2 && v[0] == '0' && v[1] == 'x' && AllOf(v.substr(2), Hex)) return IntOrFloat(v.substr(2), 16, false, s);
  const bool neg = !v.empty() && v[0] == '-';
  std::string_view unsigned_part = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? v.substr(1) : v;
  if (AllOf(unsigned_part, Dec)) return IntOrFloat(unsigned_part, 10, neg, s);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return Node::Float(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Node::Float(std::numeric_limits<double>::quiet_NaN());
  if (IsCoreFloat(v)) {
    if (std::optional<double> f = ParseFloatText(v)) return Node::Float(*f);
  }
  return Node::Text(s);
}

Result<Node> ParseYAMLDocument(std::string_view text) {
  TreeBuilder builder;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what()));  // "yaml-cpp: error at line ..."
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("yaml: ") + e.what()));
  }
  Result<Node> root = builder.Finish();
  if (!root) return root;
  if (root->IsNull()) return Node::Mapping();
  if (!root->IsMapping()) return Fail("yaml: the top level must be a mapping, got " + root->Describe());
  return root;
}

}  // namespace ombrix::config

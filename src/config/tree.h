// The layered key tree that Load merges before decoding.
//
// A Node is null, a scalar, a sequence or a mapping. Scalars remember what
// the YAML reader made of them (text, boolean, integer or float), so that the
// decoder can apply the weak conversions of the loader: a plain `true` in the
// file is a boolean, a quoted "true" or any environment value is text.
// Internal to the config module.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::config {

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  enum class Type { Text, Bool, Int, Float };  // of a scalar

  Kind kind = Kind::Null;
  Type type = Type::Text;
  std::string text;  // the text of a Text scalar
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::vector<Node> items;                          // Sequence
  std::map<std::string, Node, std::less<>> entries;  // Mapping
  // Which layer of the loader set this node: "default", "file" or the name
  // of the OMBRIX_ variable; empty for nodes made elsewhere. A mapping merged
  // key by key keeps the origin of the layer that created it.
  std::string origin;

  static Node Text(std::string s);
  static Node Bool(bool b);
  static Node Int(int64_t i);
  static Node Float(double f);
  static Node Sequence();
  static Node Mapping();

  bool IsNull() const { return kind == Kind::Null; }
  bool IsScalar() const { return kind == Kind::Scalar; }
  bool IsSequence() const { return kind == Kind::Sequence; }
  bool IsMapping() const { return kind == Kind::Mapping; }

  // The value under key: the exact key when present, else the first key
  // that equals it ignoring ASCII case; nullptr when neither exists.
  const Node* Lookup(std::string_view key) const;

  // How the value reads in an error message.
  std::string Describe() const;
};

// Merges incoming into stored: two mappings merge key by key (recursively);
// otherwise incoming replaces stored whole.
void Merge(Node& stored, Node incoming);

// Marks n and everything below it as coming from origin. Walks with a stack
// of its own, so the depth of the tree costs no native stack.
void SetOrigin(Node& n, std::string_view origin);

}  // namespace ombrix::config

#include "config/tree.h"

#include <fmt/format.h>

#include "common/gotext.h"

namespace ombrix::config {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

namespace {

Node Scalar(Node::Type type) {
  Node n;
  n.kind = Node::Kind::Scalar;
  n.type = type;
  return n;
}

}  // namespace

Node Node::Text(std::string s) {
  Node n = Scalar(Type::Text);
  n.text = std::move(s);
  return n;
}

Node Node::Bool(bool b) {
  Node n = Scalar(Type::Bool);
  n.boolean = b;
  return n;
}

Node Node::Int(int64_t i) {
  Node n = Scalar(Type::Int);
  n.integer = i;
  return n;
}

Node Node::Float(double f) {
  Node n = Scalar(Type::Float);
  n.number = f;
  return n;
}

Node Node::Sequence() {
  Node n;
  n.kind = Kind::Sequence;
  return n;
}

Node Node::Mapping() {
  Node n;
  n.kind = Kind::Mapping;
  return n;
}

const Node* Node::Lookup(std::string_view key) const {
  if (auto it = entries.find(key); it != entries.end()) return &it->second;
  for (const auto& [k, v] : entries) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

std::string Node::Describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Sequence:
      return "a list";
    case Kind::Mapping:
      return "a mapping";
    case Kind::Scalar:
      break;
  }
  switch (type) {
    case Type::Text:
      return "text " + Quote(text);
    case Type::Bool:
      return boolean ? "boolean true" : "boolean false";
    case Type::Int:
      return fmt::format("integer {}", integer);
    case Type::Float:
      return "float " + FormatFloat(number);
  }
  return "value";
}

void Merge(Node& stored, Node incoming) {
  if (stored.IsMapping() && incoming.IsMapping()) {
    for (auto& [key, value] : incoming.entries) {
      auto it = stored.entries.find(key);
      if (it == stored.entries.end()) {
        stored.entries.emplace(key, std::move(value));
      } else {
        Merge(it->second, std::move(value));
      }
    }
    return;
  }
  stored = std::move(incoming);
}

void SetOrigin(Node& n, std::string_view origin) {
  std::vector<Node*> pending{&n};
  while (!pending.empty()) {
    Node* at = pending.back();
    pending.pop_back();
    at->origin = origin;
    for (Node& item : at->items) pending.push_back(&item);
    for (auto& [key, value] : at->entries) pending.push_back(&value);
  }
}

}  // namespace ombrix::config

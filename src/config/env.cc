#include "config/env.h"

#include "config/config.h"

namespace ombrix::config {

std::string envKeyMapper(std::string_view name) {
  if (name.substr(0, kEnvPrefix.size()) == kEnvPrefix) name.remove_prefix(kEnvPrefix.size());
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '.';
  }
  return key;
}

Node EnvTree(char** envp) {
  Node root = Node::Mapping();
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, kEnvPrefix.size()) != kEnvPrefix) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string path = envKeyMapper(name);
    if (path.empty()) continue;
    // Walk the path, turning anything in the way into a mapping.
    Node* at = &root;
    size_t start = 0;
    while (true) {
      const size_t dot = path.find('.', start);
      const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!at->IsMapping()) {
        *at = Node::Mapping();
        at->origin = name;
      }
      at = &at->entries[key];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    *at = Node::Text(std::string(entry.substr(eq + 1)));
    at->origin = name;
  }
  return root;
}

}  // namespace ombrix::config

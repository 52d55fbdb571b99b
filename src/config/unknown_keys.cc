// UnknownFileKeys: the keys of the file that the decoder never reads.
#include <fmt/format.h>

#include <algorithm>

#include "config/fields.h"
#include "config/inspect.h"

namespace ombrix::config {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Edit distance, bounded: keys longer than this are not compared (a hostile
// file's long keys cost nothing).
constexpr size_t kMaxComparedKey = 64;

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The field a misspelt key most likely meant: the same name in other
// capitals, else the nearest name within two edits; empty when none.
std::string_view Nearest(std::string_view key, const std::vector<std::string_view>& fields) {
  if (key.size() > kMaxComparedKey) return {};
  const std::string lower = LowerText(key);
  std::string_view best;
  size_t best_distance = 3;
  for (std::string_view f : fields) {
    const size_t d = EditDistance(lower, f);
    if (d < best_distance) {
      best = f;
      best_distance = d;
    }
  }
  return best;
}

std::string Child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

class Finder {
 public:
  std::vector<UnknownKey>& found() { return found_; }

  // Scalars have nothing below them that a field could read.
  template <class T>
  void Walk(const Node&, T&, const std::string&) {}

  // A single value given for a list is read as a list of one.
  template <class T>
  void Walk(const Node& n, std::vector<T>&, const std::string& path) {
    T item{};
    if (!n.IsSequence()) return Walk(n, item, path + "[0]");
    for (size_t i = 0; i < n.items.size(); ++i) {
      item = T{};
      Walk(n.items[i], item, fmt::format("{}[{}]", path, i));
    }
  }

  template <class T>
  void Walk(const Node& n, std::map<std::string, T>&, const std::string& path) {
    if (!n.IsMapping()) return;
    for (const auto& [key, value] : n.entries) {
      T item{};
      Walk(value, item, fmt::format("{}[{}]", path, key));
    }
  }

  template <class T>
  void Walk(const Node& n, std::optional<T>&, const std::string& path) {
    T item{};
    Walk(n, item, path);
  }

  // A record reads, for each field, the node Lookup finds (the exact key,
  // else the first that matches ignoring case); every other key is unread.
  template <Record T>
  void Walk(const Node& n, T& record, const std::string& path) {
    if (!n.IsMapping()) return;
    std::vector<const Node*> read;
    std::vector<std::string_view> fields;
    auto field = [&](std::string_view key, auto& value) {
      fields.push_back(key);
      if (const Node* child = n.Lookup(key)) {
        read.push_back(child);
        Walk(*child, value, Child(path, key));
      }
    };
    VisitFields(field, record);
    for (const auto& [key, value] : n.entries) {
      if (value.origin != kOriginFile || std::find(read.begin(), read.end(), &value) != read.end()) continue;
      const std::string_view near = Nearest(key, fields);
      found_.push_back({Child(path, key), near.empty() ? std::string() : Child(path, near)});
    }
  }

 private:
  std::vector<UnknownKey> found_;
};

}  // namespace

std::vector<UnknownKey> UnknownFileKeys(const Node& merged) {
  Finder finder;
  Config schema;
  finder.Walk(merged, schema, "");
  std::vector<UnknownKey>& found = finder.found();
  std::sort(found.begin(), found.end(), [](const UnknownKey& a, const UnknownKey& b) { return a.path < b.path; });
  return std::move(found);
}

}  // namespace ombrix::config

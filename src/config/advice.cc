#include "config/advice.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "common/gotext.h"
#include "config/fields.h"

namespace ombrix::config {
namespace {

std::string Child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

bool FromEnvironment(const Node& n) { return n.origin.starts_with("OMBRIX_"); }

// Walks the merged tree along the schema's records, as the decoder reads
// it, and notes each list of text that a variable set to a text with a
// comma. The schema's nesting bounds the depth.
class CommaFinder {
 public:
  std::vector<std::string>& found() { return found_; }

  void Walk(const Node& n, std::vector<std::string>&, const std::string& path) {
    if (!n.IsScalar() || n.type != Node::Type::Text || !FromEnvironment(n)) return;
    if (n.text.find(',') == std::string::npos) return;
    found_.push_back(fmt::format("{}: {} takes the whole value as one entry, commas included ({}); list the "
                                 "entries in the file",
                                 n.origin, path, Quote(n.text)));
  }

  // Lists of records, maps and optional records take no list of text from
  // a variable; other values are no lists.
  template <class T>
  void Walk(const Node&, T&, const std::string&) {}

  template <Record T>
  void Walk(const Node& n, T& record, const std::string& path) {
    if (!n.IsMapping()) return;
    auto field = [&](std::string_view key, auto& value) {
      if (const Node* child = n.Lookup(key)) Walk(*child, value, Child(path, key));
    };
    VisitFields(field, record);
  }

 private:
  std::vector<std::string> found_;
};

bool Anchored(const std::string& re) { return re.starts_with('^') && re.ends_with('$') && !re.ends_with("\\$"); }

}  // namespace

std::vector<std::string> Advice(const Config& cfg, const LoadTrace& trace) {
  std::vector<std::string> out;
  const std::vector<std::string>& allow = cfg.Security.CommandAllowRegexes;
  for (size_t i = 0; i < allow.size(); ++i) {
    if (Anchored(allow[i])) continue;
    out.push_back(fmt::format(
        "security.commandallowregexes[{}] {} is not anchored with ^...$: it matches anywhere in the command line, "
        "arguments included",
        i, Quote(allow[i])));
  }
  CommaFinder finder;
  Config schema;
  finder.Walk(trace.merged, schema, "");
  for (std::string& line : finder.found()) out.push_back(std::move(line));
  return out;
}

}  // namespace ombrix::config

// The bash completion file lists exactly the sub-commands and flags of the
// command tree, and works when bash runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <re2/re2.h>

#include "app/commands.h"

namespace ombrix::app {
namespace {

using Words = std::set<std::string>;

struct Listed {
  Words value_options;
  std::set<std::string> paths;          // sub-command paths the scan can reach
  std::map<std::string, Words> words;  // per sub-command path
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Words Split(const std::string& text) {
  std::istringstream in(text);
  Words out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// The lines between "# BEGIN <name>" and "# END <name>".
std::vector<std::string> Section(const std::string& file, const std::string& name) {
  std::istringstream in(file);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("# END " + name) != std::string::npos) break;
    if (inside) lines.push_back(line);
    if (line.find("# BEGIN " + name) != std::string::npos) inside = true;
  }
  return lines;
}

Listed Parse(const std::string& file) {
  Listed l;
  for (const std::string& line : Section(file, "options with a value")) {
    std::string options;
    if (RE2::PartialMatch(line, R"(value_options=" (.*) ")", &options)) l.value_options = Split(options);
  }
  for (const std::string& line : Section(file, "sub-commands")) {
    std::string parent, name, path;
    EXPECT_TRUE(RE2::PartialMatch(line, R"re("([^"]*):([^"]*)"\) path="([^"]*)" ;;)re", &parent, &name, &path)) << line;
    EXPECT_EQ(path, parent.empty() ? name : parent + " " + name) << line;
    l.paths.insert(path);
  }
  for (const std::string& line : Section(file, "words")) {
    std::string path, words;
    EXPECT_TRUE(RE2::PartialMatch(line, R"re("([^"]*)"\) words="([^"]*)" ;;)re", &path, &words)) << line;
    l.words[path] = Split(words);
  }
  return l;
}

Words Names(const CLI::Option* opt) {
  Words out;
  for (const std::string& n : opt->get_lnames()) out.insert("--" + n);
  for (const std::string& n : opt->get_snames()) out.insert("-" + n);
  return out;
}

// What the tree offers at each sub-command path: its sub-commands, its own
// flags and the root's flags that every sub-command inherits (all but help
// and version).
void Walk(CLI::App* cmd, const std::string& path, const Words& inherited, Listed& out) {
  Words& words = out.words[path];
  words = inherited;
  for (const CLI::Option* opt : cmd->get_options()) {
    const Words names = Names(opt);
    words.insert(names.begin(), names.end());
    if (opt->get_expected_min() > 0) out.value_options.insert(names.begin(), names.end());
  }
  Words inherit = inherited;
  if (path.empty()) {
    for (const CLI::Option* opt : cmd->get_options()) {
      if (opt == cmd->get_help_ptr() || opt == cmd->get_version_ptr()) continue;
      const Words names = Names(opt);
      inherit.insert(names.begin(), names.end());
    }
  }
  for (CLI::App* sub : cmd->get_subcommands([](CLI::App*) { return true; })) {
    words.insert(sub->get_name());
    const std::string sub_path = path.empty() ? sub->get_name() : path + " " + sub->get_name();
    out.paths.insert(sub_path);
    Walk(sub, sub_path, inherit, out);
  }
}

TEST(CompletionTest, ListsTheCommandTreeExactly) {
  const std::string file = ReadFile(OMBRIX_COMPLETION_FILE);
  ASSERT_FALSE(file.empty()) << OMBRIX_COMPLETION_FILE;
  const Listed listed = Parse(file);
  auto root = newCommand();
  Listed tree;
  Walk(&root->App(), "", {}, tree);

  EXPECT_EQ(listed.paths, tree.paths) << "sub-commands";
  EXPECT_EQ(listed.value_options, tree.value_options) << "options with a value";
  for (const auto& [path, words] : tree.words) {
    ASSERT_TRUE(listed.words.count(path)) << "no words for \"" << path << "\"";
    EXPECT_EQ(listed.words.at(path), words) << "words for \"" << path << "\"";
  }
  EXPECT_EQ(listed.words.size(), tree.words.size()) << "words for a path the tree lacks";
}

// COMPREPLY of the completion function for a command line whose last word
// is being completed.
std::string Complete(const std::string& words) {
  const std::string script = "source '" OMBRIX_COMPLETION_FILE "'; COMP_WORDS=(" + words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ombrix_agent; echo \"${COMPREPLY[*]}\"";
  const std::string command = "bash --norc --noprofile -c \"$OMBRIX_SCRIPT\"";
  setenv("OMBRIX_SCRIPT", script.c_str(), 1);
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  unsetenv("OMBRIX_SCRIPT");
  return out;
}

TEST(CompletionTest, BashCompletesWords) {
  EXPECT_EQ(Complete("ombrix-agent co"), "config\n");
  EXPECT_EQ(Complete("ombrix-agent config ''"), "check show --config --help -h\n");
  EXPECT_EQ(Complete("ombrix-agent --config config config show --o"), "--origin\n");
  EXPECT_EQ(Complete("ombrix-agent --config /dev/nul"), "/dev/null\n");
  EXPECT_EQ(Complete("ombrix-agent service install --dry-run --unit-dir /de"), "/dev\n");
  EXPECT_EQ(Complete("ombrix-agent service install --user roo"), "root\n");
  EXPECT_EQ(Complete("ombrix-agent service st"), "status\n");
  EXPECT_EQ(Complete("ombrix-agent service install --group roo"), "root\n");
  EXPECT_EQ(Complete("ombrix-agent bootstrap --mode ''"), "demo\n");
  EXPECT_EQ(Complete("ombrix-agent bootstrap --join-token ''"), "\n");
  EXPECT_EQ(Complete("ombrix-agent iden"), "identity\n");
  EXPECT_EQ(Complete("ombrix-agent identity create --out /dev/nul"), "/dev/null\n");
  EXPECT_EQ(Complete("ombrix-agent broker-permissions --cluster prod --op"), "--operator\n");
  EXPECT_EQ(Complete("ombrix-agent broker-permissions --nkey ''"), "\n");
}

}  // namespace
}  // namespace ombrix::app

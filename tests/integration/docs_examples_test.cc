// The examples of the documentation, run: every ```console block of
// README.md and docs/*.md is a session whose "$ " lines are run, in order,
// by /bin/sh against the built programs, and whose other lines are the
// output they must print (standard output and error together).
//
// In the expected output a line "..." stands for any number of lines, and
// "..." inside a line for any text. A command ending in " \" goes on on the
// next line. `echo $?` shows the status of the command before it.
//
// The session runs in a scratch directory laid out as the documents assume:
// /etc/ombrix/agent.yaml is the hardened example agent file of
// docs/configuration.md, its agent web-01 runs on a broker that stands in
// for nats://broker:4222 (and the example's broker-N.example URLs), and
// hmac.key holds the example file's key. /etc/ombrix/ is rewritten to the
// scratch directory in commands and output alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/test_support.h"
#include "tests/integration/agent_process.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Whether line matches pattern, where "..." stands for any text.
bool LineMatches(const std::string& pattern, const std::string& line) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t dots = pattern.find("...", start);
    parts.push_back(pattern.substr(start, dots == std::string::npos ? std::string::npos : dots - start));
    if (dots == std::string::npos) break;
    start = dots + 3;
  }
  if (parts.size() == 1) return pattern == line;
  if (!line.starts_with(parts.front()) || !line.ends_with(parts.back()) ||
      line.size() < parts.front().size() + parts.back().size()) {
    return false;
  }
  size_t at = parts.front().size();
  const size_t end = line.size() - parts.back().size();
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    at = line.find(parts[i], at);
    if (at == std::string::npos || at + parts[i].size() > end) return false;
    at += parts[i].size();
  }
  return true;
}

// Whether the lines match the expected ones, a "..." line standing for any
// number of lines.
bool OutputMatches(const std::vector<std::string>& want, size_t wi, const std::vector<std::string>& got, size_t gi) {
  for (; wi < want.size(); ++wi, ++gi) {
    if (want[wi] == "...") {
      for (size_t skip = gi; skip <= got.size(); ++skip) {
        if (OutputMatches(want, wi + 1, got, skip)) return true;
      }
      return false;
    }
    if (gi >= got.size() || !LineMatches(want[wi], got[gi])) return false;
  }
  return gi == got.size();
}

struct Step {
  std::string where;  // file:line of the command
  std::string command;
  std::vector<std::string> output;
};

// The sessions of one document, each a list of steps.
std::vector<std::vector<Step>> Sessions(const std::string& path, const std::string& name) {
  std::vector<std::vector<Step>> sessions;
  const std::vector<std::string> lines = Lines(ReadFile(path));
  bool in_block = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!in_block) {
      if (line == "```console") {
        in_block = true;
        sessions.emplace_back();
      }
      continue;
    }
    if (line == "```") {
      in_block = false;
      continue;
    }
    std::vector<Step>& steps = sessions.back();
    if (line.starts_with("$ ")) {
      Step step{name + ":" + std::to_string(i + 1), line.substr(2), {}};
      while (step.command.ends_with(" \\") && i + 1 < lines.size()) {
        step.command.resize(step.command.size() - 1);
        const std::string& next = lines[++i];
        step.command += next.substr(std::min(next.find_first_not_of(' '), next.size()));
      }
      steps.push_back(std::move(step));
    } else if (!steps.empty()) {
      steps.back().output.push_back(line);
    }
  }
  return sessions;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string Dir(const std::string& file) { return fs::path(file).parent_path().string(); }

class DocsExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = NatsServer::Start({});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    fs::create_directories(dir_.path() + "/etc/ombrix");

    // The hardened example agent file, on this broker.
    const std::string reference = ReadFile(std::string(OMBRIX_SOURCE_DIR) + "/docs/configuration.md");
    const size_t heading = reference.find("### Example agent file");
    ASSERT_NE(heading, std::string::npos);
    const size_t start = reference.find("```yaml\n", heading);
    ASSERT_NE(start, std::string::npos);
    const size_t end = reference.find("```\n", start + 8);
    std::string yaml = reference.substr(start + 8, end - start - 8);
    Substitute(yaml);
    const std::string config = dir_.Write("etc/ombrix/agent.yaml", yaml);
    const size_t key = yaml.find("hmacsecret: \"");
    ASSERT_NE(key, std::string::npos);
    dir_.Write("hmac.key", yaml.substr(key + 13, yaml.find('"', key + 13) - key - 13) + "\n");

    agent_ = AgentProcess::Start({"--config", config});
    ASSERT_NE(agent_, nullptr);
    ASSERT_TRUE(agent_->out().WaitFor("agent: started", 1, 60s))
        << agent_->out().Contents() << agent_->err().Contents();
  }
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(60s);
    }
  }

  // The documents' host names and paths, made this machine's.
  void Substitute(std::string& text) const {
    for (const char* broker : {"nats://broker:4222", "nats://broker-1.example:4222", "nats://broker-2.example:4222"}) {
      ReplaceAll(text, broker, server_->url());
    }
    ReplaceAll(text, "/etc/ombrix/", dir_.path() + "/etc/ombrix/");
  }

  // Runs one document's sessions; each failure names the command's line.
  void RunDocument(const std::string& name, size_t* commands) {
    const std::string path = std::string(OMBRIX_SOURCE_DIR) + "/" + name;
    const std::string bin_path = Dir(OMBRIX_AGENT_BINARY) + ":" + Dir(OMBRIX_CMD_BINARY) + ":" +
                                 (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (const std::vector<Step>& session : Sessions(path, name)) {
      int last = 0;
      for (const Step& step : session) {
        std::string command = step.command;
        Substitute(command);
        std::vector<std::string> want;
        for (std::string line : step.output) {
          Substitute(line);
          want.push_back(std::move(line));
        }
        // `$?` is the status of the command before.
        const std::string script =
            "cd '" + dir_.path() + "' && (exit " + std::to_string(last) + "); " + command + " 2>&1";
        auto p = AgentProcess::StartBinary("/bin/sh", {"-c", script}, {{"PATH", bin_path}});
        ASSERT_NE(p, nullptr);
        const std::optional<int> status = p->Wait(60s);
        ASSERT_TRUE(status.has_value()) << step.where << ": " << step.command << " did not end";
        last = *status;
        const std::string got = p->out().Contents() + p->err().Contents();
        EXPECT_TRUE(OutputMatches(want, 0, Lines(got), 0))
            << step.where << ": $ " << step.command << "\n--- the document shows:\n"
            << Joined(want) << "--- it printed:\n"
            << got;
        ++*commands;
      }
    }
  }

  config::testing::TempDir dir_;
  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST(DocsMatchingTest, DotsStandForLinesAndText) {
  struct Case {
    std::vector<std::string> want, got;
    bool match;
  };
  const Case cases[] = {
      {{"a", "b"}, {"a", "b"}, true},
      {{"a", "b"}, {"a", "b", "c"}, false},
      {{"...", "b"}, {"a", "x", "b"}, true},
      {{"a", "...", "c", "..."}, {"a", "c"}, true},
      {{"a", "...", "c"}, {"a", "b"}, false},
      {{"Linux ..."}, {"Linux web-01 6.1.0 x86_64 GNU/Linux"}, true},
      {{"{\"id\":\"...\",\"ok\":true}"}, {"{\"id\":\"x1\",\"ok\":true}"}, true},
      {{"{\"id\":\"...\",\"ok\":true}"}, {"{\"id\":\"x1\",\"ok\":false}"}, false},
      {{"ab...ba"}, {"aba"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(OutputMatches(c.want, 0, c.got, 0), c.match) << c.want.front();
}

TEST_F(DocsExamplesTest, EverySessionOfTheDocumentsPrintsWhatTheyShow) {
  size_t commands = 0;
  std::vector<std::string> documents = {"README.md"};
  for (const auto& entry : fs::directory_iterator(std::string(OMBRIX_SOURCE_DIR) + "/docs")) {
    if (entry.path().extension() == ".md") documents.push_back("docs/" + entry.path().filename().string());
  }
  for (const std::string& name : documents) RunDocument(name, &commands);
  // The sessions the documents are known to hold: a lost fence would skip one silently.
  EXPECT_GE(commands, 10u);
}

}  // namespace
}  // namespace ombrix::testing

// Shared pieces of the unit tests: a temporary directory, file helpers and a
// recording fake Runner.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "systemd/runner.h"

namespace ombrix::systemd::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ombrix-systemd-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Records every call as "name arg..." and answers from a table keyed by
// that text; unknown calls succeed with no output.
class FakeRunner : public Runner {
 public:
  RunOutput Run(const Context&, const std::string& name, const std::vector<std::string>& args) override {
    std::string call = name;
    for (const auto& a : args) call += " " + a;
    calls.push_back(call);
    auto it = answers.find(call);
    return it == answers.end() ? RunOutput{} : it->second;
  }
  std::vector<std::string> calls;
  std::map<std::string, RunOutput> answers;
};

}  // namespace ombrix::systemd::testing

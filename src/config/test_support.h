// Test helpers of the config module: a temporary directory for YAML files
// and a guard that clears the OMBRIX_ environment for one test and restores
// it afterwards. Tests that use EnvGuard must not run beside threads that
// read the environment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

extern char** environ;

namespace ombrix::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-config-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::string path_;
};

class EnvGuard {
 public:
  EnvGuard() {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("OMBRIX_", 0) != 0) continue;
      const size_t eq = entry.find('=');
      saved_.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    }
    Clear();
  }
  ~EnvGuard() {
    Clear();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

 private:
  static void Clear() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("OMBRIX_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& n : names) ::unsetenv(n.c_str());
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

// A file and the whole message Load gives for it ("" for success).
struct RuleCase {
  const char* yaml;
  const char* want;
};

// The case as test listings show it: its YAML on one line, so the names
// ctest derives from it read well and stay the same from build to build.
inline void PrintTo(const RuleCase& c, std::ostream* os) {
  std::string line;
  for (const char* p = c.yaml; *p != '\0'; ++p) line += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  *os << line;
}

// A test name for a case: its index and the words of its YAML.
inline std::string RuleCaseName(const ::testing::TestParamInfo<RuleCase>& info) {
  std::string name = std::to_string(info.index);
  bool gap = true;
  for (const char* p = info.param.yaml; *p != '\0' && name.size() < 60; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      if (gap) name += '_';
      name += *p;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

// Loads yaml from a file with a clean environment; the error message, or
// "" on success.
inline std::string LoadError(const std::string& yaml) {
  EnvGuard env;
  TempDir dir;
  Result<Config> cfg = Load(dir.Write("config.yaml", yaml));
  return cfg ? std::string() : cfg.error().message();
}

}  // namespace ombrix::config::testing

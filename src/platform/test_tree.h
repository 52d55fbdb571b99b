// For tests: a temporary directory that is removed with everything in it,
// and a way to lay fixture files into it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ombrix::platform {

class TestTree {
 public:
  TestTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-platform-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
  }
  ~TestTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes content to root/rel, creating the parent directories.
  std::string Write(std::string_view rel, std::string_view content) const {
    const std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
  void MakeDir(std::string_view rel) const { std::filesystem::create_directories(Path(rel)); }

 private:
  std::string root_;
};

}  // namespace ombrix::platform

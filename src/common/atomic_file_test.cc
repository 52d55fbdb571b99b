#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrix {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFileTest, ReplacesContentAndModeLeavingNoTemporaryFile) {
  const fs::path dir = fs::temp_directory_path() / ("ombrix-atomic-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "state.json").string();
  ASSERT_TRUE(ReplaceFileAtomically(path, "old", 0644).ok());
  ASSERT_TRUE(ReplaceFileAtomically(path, "new", 0600).ok());
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  const Error err = ReplaceFileAtomically((dir / "missing" / "x").string(), "x", 0644);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("open "), std::string::npos);

  // A directory in the way of the rename: the data was written, the rename
  // failed, and the temporary file is gone.
  fs::create_directories(dir / "taken" / "child");
  ReplaceOutcome outcome;
  const Error rename_err = ReplaceFileAtomically((dir / "taken").string(), "x", 0644, &outcome);
  EXPECT_FALSE(rename_err.ok());
  EXPECT_TRUE(outcome.RenameFailed);
  EXPECT_EQ(outcome.TempPath.rfind((dir / "taken").string() + ".tmp." + std::to_string(getpid()) + ".", 0), 0u);
  EXPECT_FALSE(fs::exists(outcome.TempPath));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ombrix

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
  fs::remove_all(dir);
}

TEST(AtomicFileTest, DetailedOutcomeNamesTheStepAndCanApplyTheUmask) {
  const fs::path dir = fs::temp_directory_path() / ("ombrix-atomic-d-" + std::to_string(getpid()));
  fs::create_directories(dir / "taken" / "inside");
  const std::string path = (dir / "unit").string();

  const mode_t old_mask = umask(027);
  ReplaceOutcome ok = ReplaceFileAtomicallyDetailed(path, "x", 0644, UmaskRule::kApply);
  umask(old_mask);
  ASSERT_TRUE(ok.err.ok()) << ok.err.message();
  EXPECT_EQ(ok.temp_path.rfind(path + ".tmp." + std::to_string(getpid()) + ".", 0), 0u) << ok.temp_path;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A non-empty directory in the way: written whole, the rename fails.
  const ReplaceOutcome blocked = ReplaceFileAtomicallyDetailed((dir / "taken").string(), "x", 0644, UmaskRule::kIgnore);
  EXPECT_TRUE(blocked.rename_failed);
  EXPECT_EQ(blocked.err.message().rfind("rename " + blocked.temp_path + " ", 0), 0u) << blocked.err.message();
  EXPECT_FALSE(fs::exists(blocked.temp_path));

  const ReplaceOutcome no_dir =
      ReplaceFileAtomicallyDetailed((dir / "missing" / "x").string(), "x", 0644, UmaskRule::kIgnore);
  EXPECT_FALSE(no_dir.rename_failed);
  EXPECT_EQ(no_dir.err.message().rfind("open " + no_dir.temp_path + ": ", 0), 0u) << no_dir.err.message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ombrix

#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace ombrix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReplaceOnce = "--replace-once";

// This test binary run again as "--replace-once PATH" replaces PATH once and
// exits, before the test main: one replacement whose system calls a tracer
// can record, with nothing else of the tests around it.
struct ReplaceOnceDispatch {
  ReplaceOnceDispatch() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t begin = 0; begin < all.size();) {
      const size_t end = std::min(all.find('\0', begin), all.size());
      args.push_back(all.substr(begin, end - begin));
      begin = end + 1;
    }
    if (args.size() == 3 && args[1] == kReplaceOnce) _exit(ReplaceFileAtomically(args[2], "new", 0644).ok() ? 0 : 1);
  }
} replace_once;

std::string SelfExe() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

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

// The order that makes a replacement survive a power failure, read from the
// system calls of a real one: the temporary file is synced before the
// rename, and its directory after it.
TEST(AtomicFileTest, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path dir = fs::temp_directory_path() / ("ombrix-atomic-trace-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "state.json").string();
  const std::string trace = (dir.parent_path() / ("ombrix-atomic-trace-" + std::to_string(getpid()) + ".log")).string();
  const std::string command = "strace -f -qq -e trace=openat,fsync,fdatasync,close,rename,renameat,renameat2 -o " +
                              trace + " " + SelfExe() + " " + kReplaceOnce + " " + path;
  const int rc = std::system(command.c_str());
  std::ifstream in(trace);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  fs::remove(trace);
  if (rc != 0 && calls.empty()) GTEST_SKIP() << "strace cannot trace here (" << command << ")";
  ASSERT_EQ(rc, 0) << command;
  EXPECT_TRUE(fs::exists(path));

  // Positions in the trace, and the descriptors the opens gave.
  const std::string quoted_path = RE2::QuoteMeta(path);
  const RE2 open_tmp("openat\\(AT_FDCWD, \"" + quoted_path + "\\.tmp\\.[^\"]*\", [^)]*\\) = ([0-9]+)");
  const RE2 open_dir("openat\\(AT_FDCWD, \"" + RE2::QuoteMeta(dir.string()) + "\", [^)]*O_DIRECTORY[^)]*\\) = ([0-9]+)");
  const RE2 renamed("rename(at2?)?\\(.*\"" + quoted_path + "\\.tmp\\..*\"" + quoted_path + "\".*\\) = 0");
  auto synced = [](const std::string& call, const std::string& fd) {
    return !fd.empty() && RE2::PartialMatch(call, "fsync\\(" + fd + "\\) += 0");
  };
  std::string tmp_fd, dir_fd;
  int opened_tmp = -1, synced_tmp = -1, renamed_at = -1, opened_dir = -1, synced_dir = -1;
  for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
    const std::string& call = calls[i];
    if (opened_tmp < 0 && RE2::PartialMatch(call, open_tmp, &tmp_fd)) {
      opened_tmp = i;
    } else if (opened_tmp >= 0 && synced_tmp < 0 && synced(call, tmp_fd)) {
      synced_tmp = i;
    } else if (renamed_at < 0 && RE2::PartialMatch(call, renamed)) {
      renamed_at = i;
    } else if (renamed_at >= 0 && opened_dir < 0 && RE2::PartialMatch(call, open_dir, &dir_fd)) {
      opened_dir = i;
    } else if (opened_dir >= 0 && synced_dir < 0 && synced(call, dir_fd)) {
      synced_dir = i;
    }
  }
  std::string all;
  for (const std::string& c : calls) all += c + "\n";
  EXPECT_GE(opened_tmp, 0) << all;
  EXPECT_GT(synced_tmp, opened_tmp) << "the temporary file is synced\n" << all;
  EXPECT_GT(renamed_at, synced_tmp) << "after its sync, the rename\n" << all;
  EXPECT_GT(synced_dir, opened_dir) << "after the rename, the directory is synced\n" << all;
  EXPECT_GT(opened_dir, renamed_at) << all;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ombrix

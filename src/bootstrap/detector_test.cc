#include "bootstrap/detector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/test_tree.h"
#include "tests/support/log_capture.h"

namespace ombrix::bootstrap {
namespace {

using platform::TestTree;

platform::HostInfo Host() {
  platform::HostInfo h;
  h.OS = "linux";
  h.Platform = "hostdistro";
  h.PlatformVersion = "7";
  h.KernelVersion = "6.1.0-18-amd64";
  h.KernelArch = "x86_64";
  return h;
}

DetectionResult Detect(
    const TestTree& tree, std::function<Result<platform::HostInfo>()> host = [] { return Host(); },
    logging::LoggerPtr log = nullptr) {
  DetectorOptions opts;
  opts.Root = tree.root();
  opts.SearchPath = "";
  opts.HostInfo = std::move(host);
  auto r = NewDefaultDetector(std::move(log), opts)->Detect(Context());
  EXPECT_TRUE(r && *r);
  return **r;
}

TEST(DetectorTest, OSReleaseOverridesTheHostQuery) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* distro;
    const char* version;
  };
  const Case cases[] = {
      {"double quotes", "NAME=\"Ubuntu\"\nID=\"ubuntu\"\nVERSION_ID=\"22.04\"\n", "ubuntu", "22.04"},
      {"single quotes", "ID='alpine'\n", "alpine", "7"},
      {"mixed quotes kept", "ID=\"alpine'\n", "\"alpine'", "7"},
      {"empty ID keeps the host's", "ID=\nVERSION_ID=12\n", "hostdistro", "12"},
      {"last of duplicates", "ID=debian\nID=devuan\n", "devuan", "7"},
      {"indented lines ignored", " ID=indented\n\tVERSION_ID=9\n", "hostdistro", "7"},
      {"CRLF", "ID=rhel\r\nVERSION_ID=\"9.3\"\r\n", "rhel", "9.3"},
      {"no final line feed", "ID=arch", "arch", "7"},
      {"missing file", nullptr, "hostdistro", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTree tree;
    if (c.text != nullptr) tree.Write("etc/os-release", c.text);
    const DetectionResult r = Detect(tree);
    EXPECT_EQ(r.Distro, c.distro);
    EXPECT_EQ(r.DistroVersion, c.version);
  }
}

TEST(DetectorTest, HostFactsAndDefaults) {
  TestTree tree;
  DetectionResult r = Detect(tree);
  EXPECT_EQ(r.OS, "linux");
  EXPECT_EQ(r.KernelVersion, "6.1.0-18-amd64");
  EXPECT_EQ(r.Architecture, "x86_64");
  EXPECT_EQ(r.InitSystem, "unknown");
  EXPECT_EQ(r.PackageManager, "none");
  EXPECT_FALSE(r.AgentInstalled);
  EXPECT_EQ(r.AgentConfigPath, "/etc/ombrix/agent.yaml");

  // A failed query keeps the built-in values and says so.
  auto [log, logs] = testing::CapturingLogger();
  r = Detect(
      tree, [] { return Result<platform::HostInfo>(Fail("uname: boom")); }, log);
  EXPECT_EQ(r.OS, "linux");
  EXPECT_EQ(r.Architecture, platform::BuildArchitecture());
  EXPECT_EQ(r.Distro, "");
  EXPECT_EQ(r.KernelVersion, "");
  EXPECT_EQ(logs->Count("\"level\":\"WARN\""), 1);
  EXPECT_EQ(logs->Count("\"err\":\"uname: boom\""), 1);

  // Any entry at the fixed agent config path counts, wherever the operator
  // will write later.
  tree.MakeDir("etc/ombrix/agent.yaml");
  EXPECT_TRUE(Detect(tree).AgentInstalled);
}

TEST(DetectorTest, UnexpectedLookupFailureOfTheAgentConfigIsAWarning) {
  TestTree tree;
  tree.Write("etc/ombrix", "a file, so the lookup fails with not-a-directory");
  auto [log, logs] = testing::CapturingLogger();
  EXPECT_FALSE(Detect(
                   tree, [] { return Host(); }, log)
                   .AgentInstalled);
  EXPECT_EQ(logs->Count("bootstrap: stat agent config"), 1);
  EXPECT_EQ(logs->Count("\"path\":\"/etc/ombrix/agent.yaml\""), 1);
}

TEST(DetectorTest, InitSystem) {
  struct Case {
    const char* name;
    void (*setup)(const TestTree&);
    const char* want;
  };
  const Case cases[] = {
      {"nothing", [](const TestTree&) {}, "unknown"},
      {"systemd runtime dir", [](const TestTree& t) { t.MakeDir("run/systemd/system"); }, "systemd"},
      {"openrc-run", [](const TestTree& t) { t.Write("sbin/openrc-run", ""); }, "openrc"},
      {"systemd wins over openrc",
       [](const TestTree& t) {
         t.MakeDir("run/systemd/system");
         t.Write("sbin/openrc-run", "");
       },
       "systemd"},
      {"comm systemd", [](const TestTree& t) { t.Write("proc/1/comm", "systemd\n"); }, "systemd"},
      {"comm openrc-init", [](const TestTree& t) { t.Write("proc/1/comm", "  openrc-init \n"); }, "openrc"},
      {"comm init", [](const TestTree& t) { t.Write("proc/1/comm", "init\n"); }, "unknown"},
      {"comm unreadable", [](const TestTree& t) { t.MakeDir("proc/1/comm"); }, "unknown"},
  };
  for (const Case& c : cases) {
    TestTree tree;
    c.setup(tree);
    EXPECT_EQ(DetectInitSystem(tree.root()), c.want) << c.name;
  }
}

TEST(DetectorTest, PackageManagerIsTheFirstExecutableCandidateOnThePath) {
  TestTree tree;
  auto exe = [&](const std::string& rel) { chmod(tree.Write(rel, "#!/bin/sh\n").c_str(), 0755); };
  exe("a/yum");
  exe("b/dnf");
  tree.Write("a/apt-get", "not executable");
  tree.MakeDir("b/apk");  // a directory, even a searchable one, is no program
  const std::string path = tree.Path("missing") + ":" + tree.Path("a") + ":" + tree.Path("b");
  EXPECT_EQ(DetectPackageManager(path), "dnf");  // dnf is asked for before yum
  EXPECT_EQ(DetectPackageManager(tree.Path("a")), "yum");
  EXPECT_EQ(DetectPackageManager(tree.Path("missing")), "none");
  EXPECT_EQ(DetectPackageManager(""), "none");

  DetectorOptions opts;
  opts.Root = tree.root();
  opts.SearchPath = path;
  opts.HostInfo = [] { return Host(); };
  EXPECT_EQ((*NewDefaultDetector(nullptr, opts)->Detect(Context()))->PackageManager, "dnf");
}

}  // namespace
}  // namespace ombrix::bootstrap

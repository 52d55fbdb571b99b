// The service commands of the built binary: a temporary unit directory and a
// fake systemctl first on PATH that records its calls and answers is-active
// and is-enabled from files.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/integration/agent_process.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    std::string tmpl = (fs::temp_directory_path() / "ombrix-service-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    fs::create_directories(Bin());
    const std::string fake = Bin() + "/systemctl";
    Put(fake,
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> '" +
            root_ +
            "/calls'\n"
            "case \"$1\" in\n"
            "  is-active) s=$(cat '" +
            root_ +
            "/active'); echo \"$s\"; [ \"$s\" = active ] ;;\n"
            "  is-enabled) s=$(cat '" +
            root_ +
            "/enabled'); echo \"$s\"; [ \"$s\" = enabled ] ;;\n"
            "  daemon-reload) [ -e '" +
            root_ +
            "/hang' ] && exec sleep 600; exit 0 ;;\n"
            "  stop) [ -e '" +
            root_ +
            "/hang-stop' ] && exec sleep 600; exit 0 ;;\n"
            "  *) exit 0 ;;\n"
            "esac\n");
    chmod(fake.c_str(), 0755);
  }
  ~ServiceTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string Bin() const { return root_ + "/bin"; }
  std::string UnitDir() const { return root_ + "/units"; }
  std::string UnitPath() const { return UnitDir() + "/ombrix-agent.service"; }
  std::string Calls() const { return Slurp(root_ + "/calls"); }

  // The environment of every run: the fake first on PATH, plus extra.
  Env WithPath(Env extra = {}) const {
    const char* path = getenv("PATH");
    extra["PATH"] = Bin() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    return extra;
  }

  Outcome Service(std::vector<std::string> args, Env env = {}) const {
    args.insert(args.begin(), "service");
    auto p = AgentProcess::Start(args, WithPath(std::move(env)));
    if (!p) return {-1, "", "spawn failed"};
    const auto status = p->Wait(60s);
    return {status.value_or(-1), p->out().Contents(), p->err().Contents()};
  }

  std::string root_;
};

TEST_F(ServiceTest, StatusPrintsFourLinesAndExitsForScripts) {
  // No unit file: no systemctl call; OMBRIX_SERVICE_ENABLE is not status's.
  Outcome r = Service({"status", "--unit-dir", UnitDir()}, {{"OMBRIX_SERVICE_ENABLE", "yes"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unit:    ombrix-agent.service\npresent: false\nactive:   (false)\nenabled:  (false)\n");
  EXPECT_EQ(r.err, "error: unit not installed\n");
  EXPECT_EQ(Calls(), "");

  fs::create_directories(UnitDir());
  Put(UnitPath(), "[Unit]\n");
  struct Case {
    std::string active, enabled, err;
  };
  const Case cases[] = {
      {"active", "disabled", "error: unit not enabled (state=disabled)\n"},
      {"inactive", "enabled", "error: unit not active (state=inactive)\n"},
      {"active", "enabled", ""},
  };
  for (const auto& c : cases) {
    Put(root_ + "/active", c.active + "\n");
    Put(root_ + "/enabled", c.enabled + "\n");
    r = Service({"status", "--unit-dir", UnitDir()});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.active << " " << c.enabled;
    EXPECT_EQ(r.out, "unit:    ombrix-agent.service\npresent: true\nactive:  " + c.active + " (" +
                         (c.active == "active" ? "true" : "false") + ")\nenabled: " + c.enabled + " (" +
                         (c.enabled == "enabled" ? "true" : "false") + ")\n");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(Calls().find("is-active ombrix-agent.service\nis-enabled ombrix-agent.service\n"), 0u) << Calls();
}

TEST_F(ServiceTest, EnvironmentFallbacks) {
  // A malformed boolean of install fails first, before the configuration.
  Outcome r = Service({"install", "--unit-dir", UnitDir()},
                      {{"OMBRIX_SERVICE_ENABLE", "yes"}, {"OMBRIX_LOGGING_LEVEL", "loud"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: OMBRIX_SERVICE_ENABLE: parsing \"yes\": invalid syntax\n");
  // ...and is none of uninstall's business.
  r = Service({"uninstall", "--unit-dir", UnitDir()}, {{"OMBRIX_SERVICE_ENABLE", "yes"}});
  EXPECT_EQ(r.status, 0) << r.err;

  r = Service({"install", "--unit-dir", UnitDir()}, {{"OMBRIX_SERVICE_USER", "ombrix"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: service install: systemd: User and Group must be set together (or both empty for root)\n");

  // The flag wins over its variable; a dry run from the environment.
  r = Service({"install", "--unit-dir", UnitDir(), "--dry-run=false"},
              {{"OMBRIX_SERVICE_UNIT_DIR", root_ + "/elsewhere"},
               {"OMBRIX_SERVICE_DRY_RUN", "true"},
               {"OMBRIX_SERVICE_BINARY", "relative"}});
  EXPECT_EQ(r.err, "error: service install: systemd: BinaryPath must be absolute (got \"relative\")\n");
  r = Service({"install", "--unit-dir", UnitDir()},
              {{"OMBRIX_SERVICE_UNIT_DIR", root_ + "/elsewhere"}, {"OMBRIX_SERVICE_DRY_RUN", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\"unit_path\":\"" + UnitPath() + "\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"dry_run\":true"), std::string::npos) << r.err;
  EXPECT_EQ(Calls(), "");
}

TEST_F(ServiceTest, DryRunAndUninstallWithoutAUnitChangeNothing) {
  Outcome r = Service({"install", "--unit-dir", UnitDir(), "--dry-run", "--enable", "--start"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The unit it would write is printed.
  EXPECT_EQ(r.out.rfind("[Unit]\nDescription=Ombrix Agent\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nExecStart=/usr/bin/ombrix-agent --config /etc/ombrix/agent.yaml\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n[Install]\nWantedBy=multi-user.target\n")) << r.out;
  EXPECT_NE(r.err.find("\"msg\":\"service install complete\",\"unit_path\":\"" + UnitPath() +
                       "\",\"created\":false,\"updated\":false,\"enabled\":false,\"started\":false,\"dry_run\":true}"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(UnitDir()));

  r = Service({"uninstall", "--unit-dir", UnitDir()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\"msg\":\"service uninstall complete\",\"unit_path\":\"" + UnitPath() +
                       "\",\"no_unit\":true,\"removed\":false}"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(r.out, "");
}

TEST_F(ServiceTest, AnInvalidAgentConfigurationFailsEverySubcommand) {
  const std::string bad = root_ + "/agent.yaml";
  Put(bad, "logging:\n  level: loud\n");
  fs::create_directories(UnitDir());
  Put(UnitPath(), "[Unit]\n");
  for (const std::string sub : {"install", "uninstall", "status"}) {
    Outcome r = Service({sub, "--unit-dir", UnitDir(), "--config", bad});
    EXPECT_EQ(r.status, 1) << sub;
    EXPECT_EQ(r.err.rfind("error: config: ", 0), 0u) << sub << ": " << r.err;
    r = Service({"--config", "/dev/null", sub, "--unit-dir", UnitDir()}, {{"OMBRIX_LOGGING_FORMAT", "xml"}});
    EXPECT_EQ(r.status, 1) << sub;
    EXPECT_EQ(r.err.rfind("error: config: ", 0), 0u) << sub << ": " << r.err;
    EXPECT_EQ(r.out, "") << sub;
  }
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(Slurp(UnitPath()), "[Unit]\n");
}

// A real install creates the unit's default read-write paths. They are
// removed again when this test made them (and they are still empty).
class DefaultPathsGuard {
 public:
  DefaultPathsGuard() {
    for (const char* p : {"/var/lib/ombrix-agent", "/var/log/ombrix-agent"}) {
      if (!fs::exists(p)) made_.push_back(p);
    }
  }
  ~DefaultPathsGuard() {
    for (const auto& p : made_) rmdir(p.c_str());
  }
  bool CanInstall() const { return made_.empty() || geteuid() == 0; }

 private:
  std::vector<std::string> made_;
};

TEST_F(ServiceTest, InstallEnableStartThenUninstall) {
  DefaultPathsGuard guard;
  if (!guard.CanInstall()) GTEST_SKIP() << "installing creates /var/lib and /var/log paths: needs root here";

  Outcome r = Service({"install", "--unit-dir", UnitDir(), "--binary", OMBRIX_AGENT_BINARY, "--env", "A=1,B=two",
                       "--env", "C=3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string unit = Slurp(UnitPath());
  EXPECT_NE(unit.find("ExecStart=" OMBRIX_AGENT_BINARY " --config /etc/ombrix/agent.yaml\n"), std::string::npos);
  EXPECT_NE(unit.find("RestartSec=5s\nEnvironment=A=1\nEnvironment=B=two\nEnvironment=C=3\nStateDirectory="),
            std::string::npos)
      << unit;
  EXPECT_EQ(Calls(), "daemon-reload\n");
  EXPECT_NE(r.err.find("\"created\":true,\"updated\":false,\"enabled\":false,\"started\":false,\"dry_run\":false"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_directory("/var/log/ombrix-agent"));

  // The same unit again, now asking to enable and start it: the file has
  // converged, but enabling and starting are still done.
  r = Service({"install", "--unit-dir", UnitDir(), "--binary", OMBRIX_AGENT_BINARY, "--env", "A=1,B=two", "--env",
               "C=3", "--enable", "--start"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Calls(), "daemon-reload\nenable --now ombrix-agent.service\n");
  EXPECT_NE(r.err.find("\"created\":false,\"updated\":false,\"enabled\":true,\"started\":true"), std::string::npos)
      << r.err;
  // And once more with nothing asked: nothing done.
  r = Service({"install", "--unit-dir", UnitDir(), "--binary", OMBRIX_AGENT_BINARY, "--env", "A=1,B=two", "--env",
               "C=3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Calls(), "daemon-reload\nenable --now ombrix-agent.service\n");

  // SIGTERM while systemctl hangs kills it and fails that step (the unit
  // runs as an account that can read its configuration).
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  Put(root_ + "/agent.yaml", "");
  ASSERT_EQ(chmod((root_ + "/agent.yaml").c_str(), 0644), 0);
  Put(root_ + "/hang", "");
  const size_t calls_before = Calls().size();
  auto p = AgentProcess::Start({"service", "install", "--unit-dir", UnitDir(), "--user", "nobody", "--group", "nogroup",
                                "--config-path", root_ + "/agent.yaml"},
                               WithPath());
  ASSERT_TRUE(p);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (Calls().find("daemon-reload\n", calls_before) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(60s), 1);
  EXPECT_NE(p->err().Contents().find("error: service install: systemd: daemon-reload: systemctl [daemon-reload]: "
                                     "context canceled (output: )\n"),
            std::string::npos)
      << p->err().Contents();
  EXPECT_NE(Slurp(UnitPath()).find("User=nobody\nGroup=nogroup\n"), std::string::npos);
  fs::remove(root_ + "/hang");

  r = Service({"uninstall", "--unit-dir", UnitDir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(UnitPath()));
  EXPECT_NE(r.err.find("\"no_unit\":false,\"removed\":true"), std::string::npos) << r.err;
  const std::string calls = Calls();
  const std::string want = "stop ombrix-agent.service\ndisable ombrix-agent.service\ndaemon-reload\n";
  ASSERT_GE(calls.size(), want.size());
  EXPECT_EQ(calls.substr(calls.size() - want.size()), want);
}

// A unit systemd could not start, or whose agent could not read its
// configuration, is refused with the fix and nothing is written; a dry run
// warns and renders it.
TEST_F(ServiceTest, AUnitThatCannotStartIsRefused) {
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string config = root_ + "/agent.yaml";
  Put(config, "");
  ASSERT_EQ(chmod(config.c_str(), 0640), 0);
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  const Case cases[] = {
      {{"--user", "nobody", "--group", "nogroup"},
       "user \"nobody\" (group \"nogroup\") cannot read the configuration \"" + config +
           "\" (mode 0640, owner root:root): let the group read it: chgrp nogroup " + config + " && chmod 0640 " +
           config},
      {{"--environment-file", "/nonexistent"},
       "environment file \"/nonexistent\": No such file or directory: create it first (install -m 0600 /dev/null "
       "/nonexistent), or give \"-/nonexistent\" to make it optional"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    std::vector<std::string> args = {"install", "--unit-dir", UnitDir(), "--config-path", config, "--enable"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Service(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: service install: " + c.refusal + "\n");
    EXPECT_FALSE(fs::exists(UnitPath()));
    EXPECT_EQ(Calls(), "");

    args.push_back("--dry-run");
    r = Service(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\"level\":\"WARN\",\"msg\":\"service install: the unit would not start\",\"reason\":"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\nExecStart="), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(UnitPath()));
  }
  // Mended as the message says, the unit is installed.
  ASSERT_EQ(chown(config.c_str(), 0, getgrnam("nogroup")->gr_gid), 0);
  const Outcome r = Service({"install", "--unit-dir", UnitDir(), "--config-path", config, "--user", "nobody",
                             "--group", "nogroup", "--environment-file", "-/nonexistent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Slurp(UnitPath()).find("\nEnvironmentFile=-/nonexistent\n"), std::string::npos) << Slurp(UnitPath());
}

// An uninstall interrupted by SIGTERM while systemctl stop hangs keeps the
// unit file; one interrupted while systemd reloads has moved it aside. Either
// way the next uninstall ends with no file, the unit disabled and a reload.
TEST_F(ServiceTest, AnInterruptedUninstallIsFinishedByTheNext) {
  for (const std::string hang : {"hang-stop", "hang"}) {
    SCOPED_TRACE(hang);
    fs::create_directories(UnitDir());
    Put(UnitPath(), "[Unit]\n");
    Put(root_ + "/" + hang, "");
    Put(root_ + "/calls", "");
    const std::string waited_call = hang == "hang" ? "daemon-reload\n" : "stop ombrix-agent.service\n";
    auto p = AgentProcess::Start({"service", "uninstall", "--unit-dir", UnitDir()}, WithPath());
    ASSERT_TRUE(p);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (Calls().find(waited_call) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(60s), 1);
    EXPECT_NE(p->err().Contents().find("context canceled"), std::string::npos) << p->err().Contents();
    EXPECT_EQ(fs::exists(UnitPath()), hang == "hang-stop");
    fs::remove(root_ + "/" + hang);

    const Outcome r = Service({"uninstall", "--unit-dir", UnitDir()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(UnitPath()));
    EXPECT_EQ(fs::directory_iterator(UnitDir()), fs::directory_iterator()) << "something left in the unit directory";
    const std::string calls = Calls();
    EXPECT_NE(calls.find("disable ombrix-agent.service\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.substr(calls.size() - 14), "daemon-reload\n") << calls;
  }
}

// --env values may hold commas; only a comma followed by NAME= starts
// another entry.
TEST_F(ServiceTest, EnvValuesMayHoldCommas) {
  const Outcome r = Service({"install", "--unit-dir", UnitDir(), "--dry-run", "--env",
                             "OMBRIX_SECURITY_COMMANDALLOWGLOBS=/bin/uptime,/usr/bin/df", "--env", "A=1,B=2,3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nEnvironment=OMBRIX_SECURITY_COMMANDALLOWGLOBS=/bin/uptime,/usr/bin/df\n"
                       "Environment=A=1\nEnvironment=B=2,3\n"),
            std::string::npos)
      << r.out;
}

// Values with the characters systemd reads specially: the unit passes
// systemd-analyze verify without a word, or the value is refused and
// nothing is written.
TEST_F(ServiceTest, TheUnitMeansWhatWasGivenOrNothingIsWritten) {
  const std::string odd_dir = root_ + "/50% $dir with space";
  fs::create_directories(odd_dir);
  fs::create_symlink(OMBRIX_AGENT_BINARY, odd_dir + "/ombrix-agent");
  const Outcome r = Service({"install", "--unit-dir", UnitDir(), "--dry-run", "--binary", odd_dir + "/ombrix-agent",
                             "--config-path", "/etc/om%brix/\"q\" a\\b $HOME\\", "--env", "GREETING=hello world",
                             "--env", "P=50%", "--env", "Q=a\"b\\", "--env", "D=$HOME", "--user", "ombrix", "--group",
                             "ombrix", "--environment-file", "-/etc/ombrix/agent env"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nExecStart=\"" + root_ + "/50%% $dir with space/ombrix-agent\" --config "
                       "\"/etc/om%%brix/\\\"q\\\" a\\\\b $$HOME\\\\\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nEnvironment=\"GREETING=hello world\"\nEnvironment=P=50%%\nEnvironment=\"Q=a\\\"b\\\\\"\n"
                       "Environment=D=$HOME\n"),
            std::string::npos)
      << r.out;
  if (system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    Put(root_ + "/ombrix-agent.service", r.out);
    auto verify =
        AgentProcess::StartBinary("/usr/bin/env", {"systemd-analyze", "verify", root_ + "/ombrix-agent.service"});
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->Wait(60s), std::optional<int>(0));
    EXPECT_EQ(verify->out().Contents() + verify->err().Contents(), "");
  }

  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string kUserRule =
      " must be a numeric id or a name of letters, digits, '_' and '-' that begins with a letter or '_', at most 31 "
      "characters (got ";
  const Refused refused[] = {
      {{"--config-path", "/etc/ombrix/agent.yaml\n"},
       "systemd: ConfigPath must not contain control characters (got \"/etc/ombrix/agent.yaml\\n\")"},
      {{"--binary", "/opt/a\"b/ombrix-agent"},
       "systemd: BinaryPath must not contain a backslash or a quote (got \"/opt/a\\\"b/ombrix-agent\")"},
      {{"--binary", "/opt/ombrix-agent\\"},
       "systemd: BinaryPath must not contain a backslash or a quote (got \"/opt/ombrix-agent\\\\\")"},
      {{"--user", "a%b", "--group", "ombrix"},
       "systemd: User" + kUserRule + "\"a%b\")"},
      {{"--user", "svc", "--group", "svc\\"}, "systemd: Group" + kUserRule + "\"svc\\\\\")"},
      {{"--env", "1A=x"}, "systemd: ExtraEnv entry \"1A=x\" must be KEY=VALUE"},
      {{"--environment-file", "/etc/agent.env\\"},
       "systemd: EnvironmentFile must not begin or end with white space or end with a backslash (got "
       "\"/etc/agent.env\\\\\")"},
  };
  for (const Refused& c : refused) {
    std::vector<std::string> args = {"install", "--unit-dir", UnitDir(), "--enable", "--start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = Service(args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, "error: service install: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(UnitDir()));
  }
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace ombrix::testing

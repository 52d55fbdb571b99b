// Rendering and validation of the unit, and systemd's own check of the result.
#include "systemd/unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "systemd/process_runner.h"
#include "systemd/testing_test.h"

namespace ombrix::systemd {
namespace {

using testing::TempDir;

std::string DefaultUnit() {
  return std::string(
             "[Unit]\n"
             "Description=Ombrix Agent\n"
             "Documentation=") +
         DocumentationURL() +
         "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=exec\n"
         "ExecStart=/usr/bin/ombrix-agent --config /etc/ombrix/agent.yaml\n"
         "Restart=on-failure\n"
         "RestartSec=5s\n"
         "StateDirectory=ombrix-agent\n"
         "WorkingDirectory=/var/lib/ombrix-agent\n"
         "\n"
         "# Hardening (v1.0 secure-by-default).\n"
         "NoNewPrivileges=true\n"
         "ProtectSystem=strict\n"
         "ProtectHome=true\n"
         "PrivateTmp=true\n"
         "ProtectKernelTunables=true\n"
         "ProtectKernelModules=true\n"
         "ProtectControlGroups=true\n"
         "ReadWritePaths=/var/lib/ombrix-agent /var/log/ombrix-agent\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

TEST(RenderTest, AllDefaultsGiveTheTwentySixLines) {
  auto unit = Render(Params{});
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_EQ(*unit, DefaultUnit());
  EXPECT_EQ(std::count(unit->begin(), unit->end(), '\n'), 26);
}

TEST(RenderTest, OptionalLinesFollowRestartSecInOrder) {
  Params p;
  p.BinaryPath = "/opt/ombrix/bin/ombrix-agent";
  p.ConfigPath = "/srv/agent.yaml";
  p.User = "ombrix";
  p.Group = "ombrix";
  p.Description = "Agent on edge";
  p.ReadWritePaths = {"/srv/state"};
  p.EnvironmentFile = "/etc/default/ombrix-agent";
  p.ExtraEnv = {"B=2", "A=x=y"};
  auto unit = Render(p);
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_NE(unit->find("Description=Agent on edge\n"), std::string::npos);
  EXPECT_NE(unit->find("ExecStart=/opt/ombrix/bin/ombrix-agent --config /srv/agent.yaml\n"
                       "Restart=on-failure\n"
                       "RestartSec=5s\n"
                       "User=ombrix\n"
                       "Group=ombrix\n"
                       "EnvironmentFile=/etc/default/ombrix-agent\n"
                       "Environment=B=2\n"
                       "Environment=A=x=y\n"
                       "StateDirectory=ombrix-agent\n"),
            std::string::npos)
      << *unit;
  EXPECT_NE(unit->find("ProtectControlGroups=true\nReadWritePaths=/srv/state\n\n[Install]\n"), std::string::npos);
  EXPECT_EQ(std::count(unit->begin(), unit->end(), '\n'), 31);
}

TEST(RenderTest, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    Params params;
    std::string want;
  };
  auto with = [](auto edit) {
    Params p;
    edit(p);
    return p;
  };
  const Case cases[] = {
      {"relative binary", with([](Params& p) { p.BinaryPath = "bin/ombrix-agent"; }),
       "systemd: BinaryPath must be absolute (got \"bin/ombrix-agent\")"},
      {"relative config", with([](Params& p) { p.ConfigPath = "agent.yaml"; }),
       "systemd: ConfigPath must be absolute (got \"agent.yaml\")"},
      {"user alone", with([](Params& p) { p.User = "ombrix"; }),
       "systemd: User and Group must be set together (or both empty for root)"},
      {"group alone", with([](Params& p) { p.Group = "ombrix"; }),
       "systemd: User and Group must be set together (or both empty for root)"},
      {"env without =", with([](Params& p) {
         p.ExtraEnv = {"A=1", "JUSTKEY", "ALSO"};
       }),
       "systemd: ExtraEnv entry \"JUSTKEY\" must be KEY=VALUE"},
      {"binary before config", with([](Params& p) {
         p.BinaryPath = "x";
         p.ConfigPath = "y";
       }),
       "systemd: BinaryPath must be absolute (got \"x\")"},
  };
  for (const auto& c : cases) {
    auto unit = Render(c.params);
    ASSERT_FALSE(unit) << c.name;
    EXPECT_EQ(unit.error().message(), c.want) << c.name;
  }
}

// Values go into the unit verbatim: a line break would add a directive.
TEST(RenderTest, ControlCharactersInAnyValueAreRefused) {
  struct Case {
    const char* name;
    void (*edit)(Params&);
    std::string want;
  };
  const Case cases[] = {
      {"binary", [](Params& p) { p.BinaryPath = "/usr/bin/x\nExecStartPre=/bin/evil"; },
       "systemd: BinaryPath must not contain control characters (got \"/usr/bin/x\\nExecStartPre=/bin/evil\")"},
      {"config", [](Params& p) { p.ConfigPath = "/etc/a.yaml\r"; },
       "systemd: ConfigPath must not contain control characters (got \"/etc/a.yaml\\r\")"},
      {"user",
       [](Params& p) {
         p.User = "root\nUser=root";
         p.Group = "g";
       },
       "systemd: User must not contain control characters (got \"root\\nUser=root\")"},
      {"group",
       [](Params& p) {
         p.User = "u";
         p.Group = "g\t";
       },
       "systemd: Group must not contain control characters (got \"g\\t\")"},
      {"description", [](Params& p) { p.Description = "x\x7f"; },
       "systemd: Description must not contain control characters (got \"x\\x7f\")"},
      {"read-write path",
       [](Params& p) {
         p.ReadWritePaths = {"/a", "/b\n[Service]"};
       },
       "systemd: ReadWritePaths entry \"/b\\n[Service]\" must not contain control characters"},
      {"env",
       [](Params& p) {
         p.ExtraEnv = {"A=1", "B=2\nExecStartPre=/bin/evil"};
       },
       "systemd: ExtraEnv entry \"B=2\\nExecStartPre=/bin/evil\" must not contain control characters"},
      {"env file", [](Params& p) { p.EnvironmentFile = std::string("/etc/x\0y", 8); },
       "systemd: EnvironmentFile must not contain control characters (got \"/etc/x\\x00y\")"},
  };
  for (const auto& c : cases) {
    Params p;
    c.edit(p);
    auto unit = Render(p);
    ASSERT_FALSE(unit) << c.name;
    EXPECT_EQ(unit.error().message(), c.want) << c.name;
  }
  // Printable non-ASCII text is fine.
  Params p;
  p.Description = "Agent für Knoten";
  EXPECT_TRUE(Render(p));
}

TEST(RenderTest, DefaultsAreFilledOnACopy) {
  Params p;
  p.ExtraEnv = {"A=1"};
  const Params filled = fillDefaults(p);
  EXPECT_EQ(filled.BinaryPath, "/usr/bin/ombrix-agent");
  EXPECT_EQ(filled.ConfigPath, "/etc/ombrix/agent.yaml");
  EXPECT_EQ(filled.Description, "Ombrix Agent");
  EXPECT_EQ(filled.ReadWritePaths, (std::vector<std::string>{"/var/lib/ombrix-agent", "/var/log/ombrix-agent"}));
  EXPECT_TRUE(p.BinaryPath.empty());
  EXPECT_TRUE(p.ReadWritePaths.empty());
}

bool OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    begin = end + 1;
  }
  return false;
}

// systemd's own checker accepts the rendered unit without a warning.
TEST(RenderTest, SystemdAnalyzeVerifyAcceptsTheUnit) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  Params defaults;
  defaults.BinaryPath = OMBRIX_AGENT_BINARY;
  Params full = defaults;
  full.User = "ombrix";
  full.Group = "ombrix";
  full.EnvironmentFile = "/etc/default/ombrix-agent";
  full.ExtraEnv = {"OMBRIX_LOGGING_LEVEL=debug", "OMBRIX_AGENT_ID=node-1"};
  for (const Params& p : {defaults, full}) {
    auto unit = Render(p);
    ASSERT_TRUE(unit) << unit.error().message();
    TempDir dir;
    const std::string path = dir / "ombrix-agent.service";
    testing::WriteFile(path, *unit);
    ProcessRunner runner;
    const RunOutput out = runner.Run(Context::Background(), "systemd-analyze", {"verify", path});
    EXPECT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.output, "") << *unit;
  }
}

}  // namespace
}  // namespace ombrix::systemd

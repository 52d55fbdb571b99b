// Rendering and validation of the unit, and systemd's own check of the result.
#include "systemd/unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "systemd/process_runner.h"
#include "systemd/testing_test.h"
#include "systemd/unit_reader_test.h"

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

// What systemd reads back from the written unit is the value given: each
// value with the characters systemd treats specially, read back by the rules
// of its man pages (unit_reader_test.h).
TEST(RenderTest, SystemdReadsBackEveryValueAsGiven) {
  const std::string hostile[] = {"50%", "a\"b\"", "it's", "a\\b", "end\\", "two words", "$HOME", "${X}y", "$$"};
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h);
    Params p;
    p.BinaryPath = h.find_first_of("\\\"'") == std::string::npos ? "/opt/" + h + "/ombrix-agent" : "";
    p.ConfigPath = "/etc/" + h + "/agent.yaml" + (h == "end\\" ? "\\" : "");
    p.ExtraEnv = {"V=" + h, "W=x " + h};
    p.Description = "Agent " + h;
    if (h == "end\\") p.Description = "Agent";  // a trailing backslash is refused there (below)
    p.EnvironmentFile = "-/etc/" + h + ".env";
    auto unit = Render(p);
    ASSERT_TRUE(unit) << unit.error().message();
    const Params want = fillDefaults(p);
    std::vector<std::string> env;
    int exec_lines = 0;
    for (const auto& [key, value] : testing::Settings(*unit)) {
      if (key == "ExecStart") {
        ++exec_lines;
        auto words = testing::ExecStartWords(value);
        ASSERT_TRUE(words) << value;
        EXPECT_EQ(*words, (std::vector<std::string>{want.BinaryPath, "--config", want.ConfigPath})) << value;
      } else if (key == "Environment") {
        auto words = testing::Words(value);
        ASSERT_TRUE(words) << value;
        for (const auto& w : *words) env.push_back(testing::Specifiers(w).value_or("<bad specifier>"));
      } else if (key == "Description") {
        EXPECT_EQ(testing::Specifiers(value), want.Description) << value;
      } else if (key == "EnvironmentFile") {
        EXPECT_EQ(testing::Specifiers(value), want.EnvironmentFile) << value;
      } else {
        // Every fixed line still reads as itself: nothing ran into it.
        EXPECT_EQ(key.find_first_of(" \"\\"), std::string::npos) << key;
      }
    }
    EXPECT_EQ(exec_lines, 1);
    EXPECT_EQ(env, want.ExtraEnv);
    EXPECT_NE(unit->find("\nRestart=on-failure\n"), std::string::npos) << *unit;
    EXPECT_NE(unit->find("\nStateDirectory=ombrix-agent\n"), std::string::npos) << *unit;
  }
}

// What no spelling carries is refused, naming the value.
TEST(RenderTest, ValuesSystemdCannotReadBackAreRefused) {
  struct Case {
    const char* name;
    void (*edit)(Params&);
    std::string want;
  };
  const std::string user_rule =
      " must be a numeric id or a name of letters, digits, '_' and '-' that begins with a letter or '_', at most 31 "
      "characters (got ";
  const Case cases[] = {
      {"quote in the program", [](Params& p) { p.BinaryPath = "/opt/a\"b/ombrix-agent"; },
       "systemd: BinaryPath must not contain a backslash or a quote (got \"/opt/a\\\"b/ombrix-agent\")"},
      {"backslash in the program", [](Params& p) { p.BinaryPath = "/opt/ombrix-agent\\"; },
       "systemd: BinaryPath must not contain a backslash or a quote (got \"/opt/ombrix-agent\\\\\")"},
      {"% in a user name",
       [](Params& p) {
         p.User = "a%b";
         p.Group = "g";
       },
       "systemd: User" + user_rule + "\"a%b\")"},
      {"trailing backslash in a group",
       [](Params& p) {
         p.User = "svc";
         p.Group = "svc\\";
       },
       "systemd: Group" + user_rule + "\"svc\\\\\")"},
      {"dotted user name",
       [](Params& p) {
         p.User = "john.doe";
         p.Group = "users";
       },
       "systemd: User" + user_rule + "\"john.doe\")"},
      {"env key", [](Params& p) { p.ExtraEnv = {"1A=x"}; }, "systemd: ExtraEnv entry \"1A=x\" must be KEY=VALUE"},
      {"env key with a space", [](Params& p) { p.ExtraEnv = {"A B=x"}; },
       "systemd: ExtraEnv entry \"A B=x\" must be KEY=VALUE"},
      {"relative environment file", [](Params& p) { p.EnvironmentFile = "agent.env"; },
       "systemd: EnvironmentFile must be absolute (got \"agent.env\")"},
      {"environment file ending in a backslash", [](Params& p) { p.EnvironmentFile = "/etc/agent.env\\"; },
       "systemd: EnvironmentFile must not begin or end with white space or end with a backslash (got "
       "\"/etc/agent.env\\\\\")"},
      {"description with a space at the end", [](Params& p) { p.Description = "Agent "; },
       "systemd: Description must not begin or end with white space or end with a backslash (got \"Agent \")"},
      {"not UTF-8", [](Params& p) { p.ConfigPath = "/etc/\xff.yaml"; },
       "systemd: ConfigPath must be UTF-8 text (got \"/etc/\\xff.yaml\")"},
      {"read-write path with a space", [](Params& p) { p.ReadWritePaths = {"/var/a b"}; },
       "systemd: ReadWritePaths entry \"/var/a b\" must not be empty or contain white space, a quote or a backslash"},
      {"read-write path with a backslash", [](Params& p) { p.ReadWritePaths = {"/var/a\\"}; },
       "systemd: ReadWritePaths entry \"/var/a\\\\\" must not be empty or contain white space, a quote or a "
       "backslash"},
  };
  for (const auto& c : cases) {
    Params p;
    c.edit(p);
    auto unit = Render(p);
    ASSERT_FALSE(unit) << c.name;
    EXPECT_EQ(unit.error().message(), c.want) << c.name;
  }
  // Numeric ids and the usual service account names pass.
  for (const char* name : {"ombrix", "_ombrix", "ombrix-agent", "svc_1", "1000"}) {
    Params p;
    p.User = name;
    p.Group = name;
    EXPECT_TRUE(Render(p)) << name;
  }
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

// systemd's own checker accepts the rendered unit without a warning, with
// ordinary values and with values full of what systemd reads specially (the
// program is the built daemon, linked from such a path).
TEST(RenderTest, SystemdAnalyzeVerifyAcceptsTheUnit) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  Params defaults;
  defaults.BinaryPath = OMBRIX_AGENT_BINARY;
  Params full = defaults;
  full.User = "ombrix";
  full.Group = "ombrix";
  full.EnvironmentFile = "/etc/default/ombrix-agent";
  full.ExtraEnv = {"OMBRIX_LOGGING_LEVEL=debug", "OMBRIX_AGENT_ID=node-1"};
  TempDir bin;
  const std::string odd_dir = bin / "50% $HOME dir";
  testing::fs::create_directories(odd_dir);
  testing::fs::create_symlink(OMBRIX_AGENT_BINARY, odd_dir + "/ombrix-agent");
  Params odd = full;
  odd.BinaryPath = odd_dir + "/ombrix-agent";
  odd.ConfigPath = "/etc/om%brix/\"a\" b\\c $HOME\\";
  odd.EnvironmentFile = "-/etc/50% x.env";
  odd.ExtraEnv = {"GREETING=hello world", "P=50%", "Q=a\"b\\", "D=$HOME", "GLOBS=/bin/uptime,/usr/bin/df"};
  odd.Description = "Ombrix \"agent\" at 100%";
  for (const Params& p : {defaults, full, odd}) {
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

#include "config/advice.h"

#include <gtest/gtest.h>

#include "config/test_support.h"

namespace ombrix::config {
namespace {

using testing::EnvGuard;
using testing::TempDir;

std::vector<std::string> AdviceFor(const std::string& yaml, const std::map<std::string, std::string>& env = {}) {
  EnvGuard guard;
  for (const auto& [name, value] : env) guard.Set(name, value);
  TempDir dir;
  LoadTrace trace;
  auto cfg = Load(dir.Write("agent.yaml", yaml), &trace);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return cfg ? Advice(*cfg, trace) : std::vector<std::string>{};
}

TEST(AdviceTest, UnanchoredAllowRegexes) {
  EXPECT_EQ(AdviceFor("security:\n  commandallowregexes: ['^/usr/bin/uname( -a)?$', uname, '^/bin/df', 'x\\$']\n"
                      "  commanddenyregexes: [rm]\n"),
            (std::vector<std::string>{
                "security.commandallowregexes[1] \"uname\" is not anchored with ^...$: it matches anywhere in the "
                "command line, arguments included",
                "security.commandallowregexes[2] \"^/bin/df\" is not anchored with ^...$: it matches anywhere in the "
                "command line, arguments included",
                "security.commandallowregexes[3] \"x\\\\$\" is not anchored with ^...$: it matches anywhere in the "
                "command line, arguments included",
            }));
}

TEST(AdviceTest, ACommaInAListFromTheEnvironment) {
  const std::vector<std::string> advice =
      AdviceFor("security:\n  commanddenyglobs: ['/bin/a,b']\n",
                {{"OMBRIX_SECURITY_COMMANDALLOWGLOBS", "/usr/bin/uname,/usr/bin/id"},
                 {"OMBRIX_SECURITY_ENVVARALLOWLIST", "LANG"},
                 {"OMBRIX_AGENT_LABELS_TEAMS", "web,db"}});
  EXPECT_EQ(advice, (std::vector<std::string>{
                        "OMBRIX_SECURITY_COMMANDALLOWGLOBS: security.commandallowglobs takes the whole value as one "
                        "entry, commas included (\"/usr/bin/uname,/usr/bin/id\"); list the entries in the file",
                    }));
}

TEST(AdviceTest, NothingToSayAboutTheDefaults) { EXPECT_EQ(AdviceFor(""), std::vector<std::string>{}); }

}  // namespace
}  // namespace ombrix::config

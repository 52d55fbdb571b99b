#include "bootstrap/tui/wizard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "bootstrap/tui/scripted_form.h"
#include "messages/ed25519.h"
#include "platform/test_tree.h"
#include "tests/support/log_capture.h"

namespace ombrix::bootstrap::tui {
namespace {

using Step = ScriptedForm::Step;
using SF = ScriptedForm;

Defaults someDefaults() {
  return Defaults{"prod-east", "node-1", "worker", "nats://broker:4222", "/etc/ombrix/agent.yaml", "", "", false};
}

// Runs the wizard with a scripted operator.
struct WizardRun {
  WizardRun(std::vector<Step> script, Defaults defaults = someDefaults(),
      std::optional<DetectionResult> detection = std::nullopt, Context ctx = Context()) {
    auto [logger, capture] = testing::CapturingLogger();
    log = capture;
    form = std::make_shared<ScriptedForm>(std::move(script));
    wizard = NewConfigurer(logger, std::move(defaults), form);
    result = wizard->Configure(ctx, detection);
  }
  std::shared_ptr<testing::LogCapture> log;
  std::shared_ptr<ScriptedForm> form;
  std::unique_ptr<Configurer> wizard;
  Result<std::optional<Configuration>> result;
};

// Through every page keeping the defaults, confirming at the end.
std::vector<Step> acceptAll() {
  return {SF::Next(), SF::Next(), SF::Next(), SF::Next(), SF::Next(), SF::Next(), SF::Next(),
          SF::Next(), SF::Next(), SF::Next(), SF::Next(), SF::Answer(true),       SF::Next()};
}

TEST(WizardTest, AnswersAsTypedBecomeTheConfiguration) {
  WizardRun run({SF::Next(),                                   // Welcome: demo
           SF::Type("edge"), SF::Next(),               // cluster name
           SF::Type("node-7"), SF::Next(),             // agent id
           SF::Type(" db "), SF::Next(),               // node role, spaces kept
           SF::Type("tls://[fe80::1]:4443"), SF::Next(),
           SF::Type("s3cr3t-token"), SF::Next(),       // masked
           SF::Type("/srv/agent.yaml"), SF::Next(),
           SF::Answer(true), SF::Next(),               // dry run
           SF::Next(), SF::Next(), SF::Next(),         // no key, principal kept, no identity
           SF::Answer(true), SF::Next()});             // confirm
  ASSERT_TRUE(run.result) << run.result.error().message();
  ASSERT_TRUE(*run.result);
  const Configuration& c = **run.result;
  EXPECT_EQ(c.Mode, "demo");
  EXPECT_EQ(c.ClusterName, "edge");
  EXPECT_EQ(c.AgentID, "node-7");
  EXPECT_EQ(c.NodeRole, " db ");
  EXPECT_EQ(c.JoinURL, "tls://[fe80::1]:4443");
  EXPECT_EQ(c.JoinToken, "s3cr3t-token");
  EXPECT_EQ(c.ConfigPath, "/srv/agent.yaml");
  EXPECT_TRUE(c.DryRun);
  EXPECT_FALSE(c.GenerateCerts);
  // The token was drawn as mask characters only, and never logged.
  bool saw_mask = false;
  for (const auto& s : run.form->screens()) {
    EXPECT_EQ(s.shown.find("s3cr3t"), std::string::npos) << s.field;
    for (const auto& line : s.echoes) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    if (s.field == "NATS join token") saw_mask = saw_mask || s.shown == "************";
  }
  EXPECT_TRUE(saw_mask);
  EXPECT_EQ(run.log->Contents().find("s3cr3t"), std::string::npos);
}

TEST(WizardTest, LeavingATextFieldRunsItsCheckAndKeepsTheFocusUntilFixed) {
  Defaults d = someDefaults();
  d.ClusterName = "";
  WizardRun run({SF::Next(),                                // Welcome
           SF::Next(),                                // empty cluster name: refused
           SF::Back(),                                // leaving backwards is checked too
           SF::Type(std::string(254, 'c')), SF::Next(),
           SF::Type("ok"), SF::Next(),              // fixed: on to agent id
           SF::Next(), SF::Next(),                  // agent id, node role
           SF::Type("nats://::1:4222"), SF::Next(), // join URL refused
           SF::Type("nats://[::1]:4222"), SF::Next(),
           SF::Next(),                                // token
           SF::Type("etc/agent.yaml"), SF::Next(),  // refused
           SF::Abort()},
          d);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "tui: user aborted");
  EXPECT_TRUE(Is(run.result.error(), ErrAborted()));
  const auto& screens = run.form->screens();
  ASSERT_GE(screens.size(), 4u);
  // The emptied field starts empty and cannot be left empty.
  EXPECT_EQ(screens[1].field, "Cluster name");
  EXPECT_EQ(screens[1].shown, "");
  EXPECT_EQ(screens[1].error, "cluster name is required");
  EXPECT_EQ(screens[2].field, "Cluster name");
  // An error stays shown while the operator types, until the field is left
  // with a value that passes.
  EXPECT_EQ(run.form->errors(), (std::vector<std::string>{
                                    "cluster name is required",  // Next
                                    "cluster name is required",  // Back
                                    "cluster name is required",  // typing
                                    "cluster name is 254 chars; keep it under 253",
                                    "cluster name is 254 chars; keep it under 253",
                                    "ipv6 hosts must be bracketed: nats://[::1]:4222",
                                    "ipv6 hosts must be bracketed: nats://[::1]:4222",
                                    "config path must be absolute (got \"etc/agent.yaml\")",
                                }));
  EXPECT_EQ(screens.back().page, "Config path");
  EXPECT_EQ(screens.back().field, "Config path");
}

// What the daemon would refuse is refused at the field, which keeps the
// focus until it is fixed.
TEST(WizardTest, ValuesTheDaemonRefusesAreRefusedAtTheirField) {
  const std::string token_rule =
      " must be one subject token (ASCII letters, digits and punctuation other than '.', '*' and '>')";
  WizardRun run({SF::Next(),                                   // Welcome
                 SF::Type("lab.east"), SF::Next(),           // refused
                 SF::Type("lab-east"), SF::Next(),
                 SF::Type("web.01"), SF::Next(),             // refused
                 SF::Type("w\u00e9b-01"), SF::Next(),        // refused
                 SF::Type("web-01"), SF::Next(),
                 SF::Next(), SF::Next(), SF::Next(),         // role, join URL, token
                 SF::Type(" /tmp/x/agent.yaml"), SF::Next(), // refused: not absolute as typed
                 SF::Abort()});
  ASSERT_FALSE(run.result);
  const auto& screens = run.form->screens();
  ASSERT_EQ(screens.size(), 16u);  // one per step before the abort
  EXPECT_EQ(screens[2].field, "Cluster name");
  EXPECT_EQ(screens[2].error, "cluster name \"lab.east\"" + token_rule);
  EXPECT_EQ(screens[6].field, "Agent ID");
  EXPECT_EQ(screens[6].error, "agent id \"web.01\"" + token_rule);
  EXPECT_EQ(screens[8].page, "Cluster identity");
  EXPECT_EQ(screens[8].error, "agent id \"w\u00e9b-01\"" + token_rule);
  EXPECT_EQ(screens[10].field, "Node role");
  EXPECT_EQ(screens[15].field, "Config path");
  EXPECT_EQ(screens[15].error, "config path must be absolute (got \" /tmp/x/agent.yaml\")");
}

// The last page shows what is about to be applied, the secrets hidden.
TEST(WizardTest, TheConfirmPageShowsTheAnswers) {
  WizardRun run({SF::Next(), SF::Next(), SF::Next(), SF::Next(),  // defaults up to the join URL
                 SF::Type("nats://S3cretT0k@broker:4222"), SF::Next(),
                 SF::Type("t0ken"), SF::Next(), SF::Next(), SF::Answer(true), SF::Next(),
                 SF::Next(), SF::Next(), SF::Answer(true), SF::Next(),  // no key; an identity
                 SF::Answer(true), SF::Next()});
  ASSERT_TRUE(run.result) << run.result.error().message();
  const auto& screens = run.form->screens();
  ASSERT_GE(screens.size(), 2u);
  const auto& confirm = screens[screens.size() - 2];
  EXPECT_EQ(confirm.page, "Confirm");
  EXPECT_EQ(confirm.echoes, (std::vector<std::string>{
                                "Mode:         demo",
                                "Cluster:      prod-east",
                                "Agent ID:     node-1",
                                "Node role:    worker",
                                "Join URL:     nats://***@broker:4222",
                                "Join token:   set",
                                "Config path:  /etc/ombrix/agent.yaml",
                                "Dry run:      yes",
                                "Trusted key:  none",
                                "Principal:    ops",
                                "Identity:     yes",
                            }));
  EXPECT_EQ((*run.result)->JoinURL, "nats://S3cretT0k@broker:4222");
}

TEST(WizardTest, TheConfirmPageCannotBeSubmittedWithNo) {
  std::vector<Step> script = acceptAll();
  script.resize(script.size() - 2);
  script.push_back(SF::Next());  // the confirmation starts at no
  script.push_back(SF::Answer(false));
  script.push_back(SF::Next());
  WizardRun refused(script);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().message(), "tui: script: ended before the form was submitted");
  EXPECT_EQ(refused.form->screens().back().page, "Confirm");
  EXPECT_EQ(refused.form->screens().back().shown, "No — abort");
  EXPECT_EQ(refused.form->errors(), std::vector<std::string>(3, "aborted by operator"));

  script.push_back(SF::Answer(true));
  script.push_back(SF::Next());
  WizardRun accepted(script);
  ASSERT_TRUE(accepted.result) << accepted.result.error().message();
  EXPECT_EQ((*accepted.result)->ClusterName, "prod-east");
}

TEST(WizardTest, AbortAndCancellationEndWithTuiErrors) {
  WizardRun aborted({SF::Next(), SF::Abort()});
  ASSERT_FALSE(aborted.result);
  EXPECT_EQ(aborted.result.error().message(), "tui: user aborted");

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  WizardRun cancelled(acceptAll(), someDefaults(), std::nullopt, ctx);
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(cancelled.result.error().message(), "tui: context canceled");
  EXPECT_TRUE(Is(cancelled.result.error(), ErrCanceled()));
  EXPECT_EQ(cancelled.log->Contents(), "");
}

TEST(WizardTest, AReservedModeIsRefusedAndLogged) {
  std::vector<Step> script = acceptAll();
  script.insert(script.begin(), SF::Choose("production"));
  WizardRun run(script);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(),
            "bootstrap: production mode is reserved for v1.x (see docs/project/ROADMAP.md); use demo mode for v1.0");
  const std::string log = run.log->Contents();
  EXPECT_NE(log.find("\"level\":\"WARN\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"bootstrap: tui form rejected\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"selected_mode\":\"production\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"err\":\"bootstrap: production mode is reserved"), std::string::npos) << log;
}

TEST(WizardTest, ConfigurationFromValuesChecksTheGateFirstThenTheWhole) {
  formValues v{"demo", " c ", "  ", "", "", "", "/p", false, "", "", false};
  auto ok = configurationFromValues(v);  // white space is not empty here
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->AgentID, "  ");
  v.AgentID = "";
  EXPECT_EQ(configurationFromValues(v).error().message(), "tui: configuration invalid: agent_id: must not be empty");
  v.Mode = "enterprise";
  EXPECT_EQ(configurationFromValues(v).error().message(),
            "bootstrap: enterprise mode is reserved for v1.x (see docs/project/ROADMAP.md); use demo mode for v1.0");
}

TEST(WizardTest, IntroNoteShowsTheDetection) {
  EXPECT_EQ(buildIntroNote(std::nullopt).title, "Ombrix agent bootstrap");
  EXPECT_EQ(buildIntroNote(std::nullopt).description, "Detection results unavailable.");
  DetectionResult d{"linux", "debian", "12", "6.1.0-18-amd64", "amd64", "systemd", "apt", false, ""};
  EXPECT_EQ(buildIntroNote(d).description,
            "OS: linux   Distro: debian 12\nKernel: 6.1.0-18-amd64   Arch: amd64\nInit: systemd   Package mgr: apt");
  EXPECT_EQ(buildIntroNote(DetectionResult{"linux", "alpine", "", "", "", "", "", false, ""}).description,
            "OS: linux   Distro: alpine \nKernel: unknown   Arch: unknown\nInit: unknown   Package mgr: unknown");
  EXPECT_EQ(buildIntroNote(DetectionResult{}).description,
            "OS: unknown   Distro: unknown \nKernel: unknown   Arch: unknown\nInit: unknown   Package mgr: unknown");
}

TEST(WizardTest, ThePagesInOrder) {
  formValues v;
  bool confirmed = true;
  const Form form = buildForm(std::nullopt, v, confirmed);
  EXPECT_FALSE(confirmed);
  std::vector<std::string> titles;
  for (const Page& p : form.pages) {
    for (const Field& f : p.fields) {
      titles.push_back(p.title + " / " + std::visit([](const auto& x) { return x.title; }, f));
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "Welcome / Ombrix agent bootstrap", "Welcome / Mode", "Cluster identity / Cluster name",
                        "Cluster identity / Agent ID", "Node role / Node role", "NATS join / NATS join URL",
                        "NATS join / NATS join token", "Config path / Config path", "Config path / Dry run?",
                        "Security / Operator key file", "Security / Principal",
                        "Security / Create an NKey identity?", "Confirm / Configuration to apply",
                        "Confirm / Apply this configuration?"}));
  const auto& mode = std::get<Select>(form.pages[0].fields[1]);
  ASSERT_EQ(mode.options.size(), 3u);
  EXPECT_EQ(mode.options[1].label, "production [v1.x — needs TLS cert collection]");
  EXPECT_TRUE(std::get<Input>(form.pages[3].fields[1]).masked);
  const auto& confirm = std::get<Confirm>(form.pages[6].fields[1]);
  EXPECT_EQ(confirm.affirmative, "Yes — proceed");
  EXPECT_EQ(confirm.negative, "No — abort");
}

// The security page: a key file is checked as the operator leaves it, and
// the key it holds is what the configuration trusts, for the principal.
TEST(WizardTest, AnOperatorKeyAndAnIdentityFromTheSecurityPage) {
  platform::TestTree tree;
  auto key = messages::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key);
  const std::string pub_file = tree.Write("ops.pub", key->PublicKey().PEM());
  const std::string key_file = tree.Write("ops.key", key->PEM());
  std::vector<Step> script = {SF::Next(), SF::Next(), SF::Next(), SF::Next(), SF::Next(), SF::Next(), SF::Next(),
                              SF::Next(),                                       // up to the security page
                              SF::Type(tree.Path("none.pub")), SF::Next(),      // refused
                              SF::Type(key_file), SF::Next(),                   // refused: a private key
                              SF::Type(pub_file), SF::Next(),
                              SF::Type(" "), SF::Next(),                        // principal refused
                              SF::Type("release\tops"), SF::Next(),             // refused
                              SF::Type("release"), SF::Next(),
                              SF::Answer(true), SF::Next(),                     // an identity
                              SF::Answer(true), SF::Next()};
  WizardRun run(script);
  ASSERT_TRUE(run.result) << run.result.error().message();
  const Configuration& c = **run.result;
  EXPECT_EQ(c.TrustedKeyFile, pub_file);
  EXPECT_EQ(c.TrustedKeyID, key->PublicKey().Fingerprint());
  EXPECT_EQ(c.TrustedPublicKey, key->PublicKey().Base64());
  EXPECT_EQ(c.TrustedPrincipal, "release");
  EXPECT_TRUE(c.CreateIdentity);
  EXPECT_EQ(run.form->errors(),
            (std::vector<std::string>{
                "open " + tree.Path("none.pub") + ": No such file or directory",
                "open " + tree.Path("none.pub") + ": No such file or directory",
                key_file + " holds a private key; give the operator's public key (keep the private key off the hosts)",
                key_file + " holds a private key; give the operator's public key (keep the private key off the hosts)",
                "principal is required",
                "principal is required",
                "\"release\\tops\" holds a control character",
                "\"release\\tops\" holds a control character",
            }));
  EXPECT_EQ(run.form->screens()[run.form->screens().size() - 2].echoes[8], "Trusted key:  " + pub_file);

  // Without a key file the principal is not trusted for anything.
  WizardRun none(acceptAll());
  ASSERT_TRUE(none.result) << none.result.error().message();
  EXPECT_EQ((*none.result)->TrustedPrincipal, "");
  EXPECT_EQ((*none.result)->TrustedPublicKey, "");
  EXPECT_FALSE((*none.result)->CreateIdentity);

  // A key file gone between its field and the end refuses the answers.
  formValues v{"demo", "c", "a", "", "", "", "/p", false, pub_file, "ops", false};
  ASSERT_TRUE(configurationFromValues(v));
  std::filesystem::remove(pub_file);
  EXPECT_EQ(configurationFromValues(v).error().message(),
            "tui: configuration invalid: trusted key: open " + pub_file + ": No such file or directory");
}

TEST(WizardTest, EmptyDefaultsFallBack) {
  auto wizard = NewConfigurer(nullptr, Defaults{}, std::make_shared<ScriptedForm>(std::vector<Step>{}));
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(wizard->defaults().ClusterName, "");
  EXPECT_EQ(wizard->defaults().AgentID, DefaultAgentID(host));
  EXPECT_EQ(wizard->defaults().NodeRole, "worker");
  EXPECT_EQ(wizard->defaults().JoinURL, "nats://localhost:4222");
  EXPECT_EQ(wizard->defaults().ConfigPath, "/etc/ombrix/agent.yaml");
  EXPECT_EQ(wizard->defaults().TrustedKeyFile, "");
  EXPECT_EQ(wizard->defaults().TrustedPrincipal, "ops");
  // Given values stay.
  auto given = NewConfigurer(nullptr, someDefaults(), std::make_shared<ScriptedForm>(std::vector<Step>{}));
  EXPECT_EQ(given->defaults().AgentID, "node-1");
  EXPECT_EQ(given->defaults().JoinURL, "nats://broker:4222");
}

}  // namespace
}  // namespace ombrix::bootstrap::tui

#include "security/security.h"

#include <atomic>
#include <cctype>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "messages/signing.h"
#include "security/glob.h"

// Policies below name only the fields a case sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ombrix::security {
namespace {

using messages::CommandRequest;

const std::string kKey = "0123456789abcdef0123456789abcdef";

CommandRequest ExampleRequest() {
  CommandRequest r;
  r.MessageID = "m1";
  r.Principal = "ops";
  r.Command = "ls";
  r.Args = {"-l"};
  r.TimeoutSeconds = 5;
  return r;
}

struct Audited {
  std::shared_ptr<SecurityEnforcer> enforcer;
  std::shared_ptr<logging::MemorySink> sink;

  // The audit records written so far, parsed.
  std::vector<rapidjson::Document> Records() {
    std::vector<rapidjson::Document> out;
    std::istringstream lines(sink->Contents());
    for (std::string line; std::getline(lines, line);) {
      auto doc = json::Parse(line);
      EXPECT_TRUE(doc.has_value()) << line;
      if (doc) out.push_back(std::move(*doc));
    }
    return out;
  }
};

Audited Make(SecurityPolicy policy) {
  auto sink = std::make_shared<logging::MemorySink>();
  auto log = logging::New("debug", "json", sink);
  EXPECT_TRUE(log.has_value());
  auto enforcer = NewSecurityEnforcer(std::move(policy), *log);
  EXPECT_TRUE(enforcer.has_value()) << enforcer.error().message();
  return {enforcer ? *enforcer : nullptr, sink};
}

Error Check(const SecurityEnforcer& e, const CommandRequest& r) { return e.Validate(Context::Background(), r); }

TEST(SigningTest, CanonicalFormOfTheExampleRequest) {
  const std::string want = std::string("MessageID:m1\nPrincipal:ops\nCommand:ls\nWorkingDir:\nUser:\nTimeoutSeconds:") +
                           std::string("\x00\x00\x00\x05", 4) + "\nArgs:" +
                           std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8) + "-l\nEnv:" +
                           std::string("\x00\x00\x00\x00", 4);
  const std::string got = CanonicalForm(ExampleRequest());
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(got, want);
}

TEST(SigningTest, WhatTheFormCoversAndWhatItDoesNot) {
  CommandRequest a = ExampleRequest();
  a.TimeoutSeconds = -1;
  a.Env = {{"B", "2"}, {"A", "1"}};
  a.WorkingDir = "/tmp";
  a.User = "u";
  const std::string form = CanonicalForm(a);
  EXPECT_NE(form.find(std::string("TimeoutSeconds:\xff\xff\xff\xff\n", 20)), std::string::npos);
  EXPECT_NE(form.find(std::string("\nEnv:\x00\x00\x00\x02\x00\x00\x00\x01" "A\x00\x00\x00\x01" "1", 19)),
            std::string::npos)
      << "keys in ascending order";

  CommandRequest b = a;
  b.Env.clear();
  b.Env.emplace("A", "1");
  b.Env.emplace("B", "2");
  EXPECT_EQ(CanonicalForm(b), form) << "the order environment entries arrive in does not count";
  b.Signature = "anything";
  EXPECT_EQ(CanonicalForm(b), form) << "the signature is outside the form";

  CommandRequest c = ExampleRequest();
  c.Args = {"x", "y"};
  CommandRequest d = c;
  d.Args = {"y", "x"};
  EXPECT_NE(CanonicalForm(c), CanonicalForm(d)) << "argument order counts";
  // Length prefixes keep argument boundaries apart.
  d.Args = {"xy"};
  EXPECT_NE(CanonicalForm(c), CanonicalForm(d));
}

TEST(SecurityEnforcerTest, Signatures) {
  SecurityPolicy policy;
  policy.HMACSecret = kKey;
  policy.DefaultPolicy = "allow";
  auto a = Make(policy);
  CommandRequest req = ExampleRequest();
  const std::string sig = SignRequest(kKey, req);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);

  req.Signature = sig;
  EXPECT_FALSE(Check(*a.enforcer, req));
  for (char& ch : req.Signature) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(Check(*a.enforcer, req)) << "upper-case hex";

  const std::string bad[] = {"", sig.substr(1), "zz" + sig.substr(2), sig.substr(0, 62), sig + "00",
                             SignRequest("other key", req)};
  for (const auto& s : bad) {
    req.Signature = s;
    const Error err = Check(*a.enforcer, req);
    EXPECT_TRUE(Is(err, ErrInvalidSignature())) << s;
    EXPECT_EQ(err.message(), "security: invalid HMAC signature");
  }
  // A request signed under another message id (a replay in a new envelope).
  req.Signature = sig;
  req.MessageID = "m2";
  EXPECT_TRUE(Is(Check(*a.enforcer, req), ErrInvalidSignature()));

  // Without a secret nothing is checked.
  auto open = Make(SecurityPolicy{.DefaultPolicy = "allow"});
  req.Signature = "not even hex";
  EXPECT_FALSE(Check(*open.enforcer, req));
}

TEST(SecurityEnforcerTest, Principals) {
  auto a = Make(SecurityPolicy{.PrincipalAllowlist = {"ops", "deploy"}, .DefaultPolicy = "allow"});
  CommandRequest req = ExampleRequest();
  EXPECT_FALSE(Check(*a.enforcer, req));
  for (const char* p : {"Ops", "ops ", "", "admin"}) {
    req.Principal = p;
    const Error err = Check(*a.enforcer, req);
    EXPECT_TRUE(Is(err, ErrPrincipalNotAllowed())) << p;
    EXPECT_EQ(err.message(), "security: principal not in allowlist");
  }
  auto any = Make(SecurityPolicy{.DefaultPolicy = "allow"});
  EXPECT_FALSE(Check(*any.enforcer, req)) << "an empty allowlist admits any principal, the empty one too";
}

TEST(SecurityEnforcerTest, CommandRules) {
  struct Case {
    const char* name;
    CommandRules rules;
    Policy default_policy;
    std::string command;
    std::vector<std::string> args;
    bool allowed;
  };
  const Case cases[] = {
      {"deny glob * blocks a bare name", {.AllowGlobs = {"ls"}, .DenyGlobs = {"*"}}, "allow", "ls", {}, false},
      {"deny glob * leaves a path alone", {.DenyGlobs = {"*"}}, "allow", "/bin/ls", {}, true},
      {"deny regex on part of an argument", {.DenyRegexes = {"passwd"}}, "allow", "cat", {"/etc/passwd"}, false},
      {"the same text as a deny glob", {.DenyGlobs = {"passwd"}}, "allow", "cat", {"/etc/passwd"}, true},
      {"deny regex wins over allow glob", {.AllowGlobs = {"rm"}, .DenyRegexes = {"-rf"}}, "deny", "rm", {"-rf", "/"},
       false},
      {"deny glob wins over allow regex", {.AllowRegexes = {"."}, .DenyGlobs = {"r?"}}, "allow", "rm", {}, false},
      {"allow glob", {.AllowGlobs = {"/usr/bin/*"}}, "deny", "/usr/bin/uptime", {}, true},
      {"allow glob sees the program only", {.AllowGlobs = {"ls -l"}}, "deny", "ls", {"-l"}, false},
      {"allow regex sees the command line", {.AllowRegexes = {"^ls -l$"}}, "deny", "ls", {"-l"}, true},
      {"regex line without arguments", {.AllowRegexes = {"^uptime$"}}, "deny", "uptime", {}, true},
      {"nothing matches, deny", {.AllowGlobs = {"ls"}}, "deny", "cat", {}, false},
      {"nothing matches, allow", {.DenyGlobs = {"rm"}}, "allow", "cat", {}, true},
      {"no rules, allow", {}, "allow", "anything", {"at", "all"}, true},
      {"no rules, deny", {}, "deny", "ls", {}, false},
      {"no rules, default policy", {}, "", "ls", {}, false},
  };
  for (const auto& c : cases) {
    auto a = Make(SecurityPolicy{.CommandRules = c.rules, .DefaultPolicy = c.default_policy});
    CommandRequest req = ExampleRequest();
    req.Command = c.command;
    req.Args = c.args;
    const Error err = Check(*a.enforcer, req);
    if (c.allowed) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(Is(err, ErrCommandBlocked())) << c.name;
      EXPECT_EQ(err.message(), "security: command blocked by policy") << c.name;
    }
  }
}

TEST(SecurityEnforcerTest, ArgumentSizeBound) {
  auto a = Make(SecurityPolicy{.MaxArgsBytes = 10, .DefaultPolicy = "allow"});
  CommandRequest req = ExampleRequest();
  req.Command = std::string(100, 'c');  // the program name does not count
  req.Args = {"abcd", "efghij"};
  EXPECT_FALSE(Check(*a.enforcer, req));
  req.Args = {"abcd", "efghijk"};
  const Error err = Check(*a.enforcer, req);
  EXPECT_TRUE(Is(err, ErrArgsTooLong()));
  EXPECT_EQ(err.message(), "security: command args exceed MaxArgsBytes");

  auto d = Make(SecurityPolicy{.DefaultPolicy = "allow"});
  EXPECT_EQ(d.enforcer->policy().MaxArgsBytes, 65536);
  req.Args = {std::string(65536, 'a')};
  EXPECT_FALSE(Check(*d.enforcer, req));
  req.Args = {std::string(65535, 'a'), "bb"};
  EXPECT_TRUE(Is(Check(*d.enforcer, req), ErrArgsTooLong()));
}

TEST(SecurityEnforcerTest, ChecksRunInOrder) {
  auto a = Make(SecurityPolicy{.HMACSecret = kKey,
                               .PrincipalAllowlist = {"ops"},
                               .CommandRules = {.AllowGlobs = {"/bin/*"}, .DenyGlobs = {"*"}},
                               .MaxArgsBytes = 1,
                               .DefaultPolicy = "deny"});
  CommandRequest req = ExampleRequest();
  req.Principal = "eve";
  req.Args = {"too long"};
  req.Signature = "00";
  req.TimeoutSeconds = int64_t{1} << 40;
  EXPECT_TRUE(Is(Check(*a.enforcer, req), ErrTimeoutOutOfRange()));
  req.TimeoutSeconds = 5;
  EXPECT_TRUE(Is(Check(*a.enforcer, req), ErrInvalidSignature()));
  req.Signature = SignRequest(kKey, req);
  EXPECT_TRUE(Is(Check(*a.enforcer, req), ErrPrincipalNotAllowed()));
  req.Principal = "ops";
  req.Signature = SignRequest(kKey, req);
  EXPECT_TRUE(Is(Check(*a.enforcer, req), ErrCommandBlocked()));
  req.Command = "/bin/ls";
  req.Signature = SignRequest(kKey, req);
  EXPECT_TRUE(Is(Check(*a.enforcer, req), ErrArgsTooLong()));
}

TEST(SecurityEnforcerTest, TimeoutMustLieInTheSignedRange) {
  auto a = Make(SecurityPolicy{.HMACSecret = kKey, .DefaultPolicy = "allow"});
  CommandRequest req = ExampleRequest();  // 5 seconds
  req.Signature = SignRequest(kKey, req);
  EXPECT_FALSE(Check(*a.enforcer, req));

  // 5 + 2^32 has the same canonical form, so the signature for 5 verifies.
  CommandRequest stretched = req;
  stretched.TimeoutSeconds = 4294967301;
  ASSERT_EQ(CanonicalForm(stretched), CanonicalForm(req));
  const Error err = Check(*a.enforcer, stretched);
  EXPECT_TRUE(Is(err, ErrTimeoutOutOfRange()));
  EXPECT_EQ(err.message(), "security: timeout_seconds outside the signed 32-bit range");

  for (const int64_t t : {int64_t{INT32_MAX}, int64_t{INT32_MIN}, int64_t{0}, int64_t{-1}}) {
    req.TimeoutSeconds = t;
    req.Signature = SignRequest(kKey, req);
    EXPECT_FALSE(Check(*a.enforcer, req)) << t;
  }
  for (const int64_t t : {int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1, INT64_MAX, INT64_MIN}) {
    req.TimeoutSeconds = t;
    req.Signature = SignRequest(kKey, req);
    EXPECT_TRUE(Is(Check(*a.enforcer, req), ErrTimeoutOutOfRange())) << t;
  }
  // Without a key the bound holds too: it keeps the conversion to a duration sound.
  auto open = Make(SecurityPolicy{.DefaultPolicy = "allow"});
  EXPECT_TRUE(Is(Check(*open.enforcer, stretched), ErrTimeoutOutOfRange()));
}

// Text moved across a field boundary keeps the canonical form, hence the
// signature; a line feed in a labelled field is what makes that possible.
TEST(SecurityEnforcerTest, LineFeedInALabelledFieldIsRefused) {
  auto a = Make(SecurityPolicy{.HMACSecret = kKey, .DefaultPolicy = "allow"});
  CommandRequest signed_req = ExampleRequest();
  signed_req.Principal = "ops";
  signed_req.Command = "/bin/echo\nCommand:";
  signed_req.Signature = SignRequest(kKey, signed_req);
  CommandRequest moved = signed_req;
  moved.Principal = "ops\nCommand:/bin/echo";
  moved.Command = "";
  ASSERT_EQ(CanonicalForm(moved), CanonicalForm(signed_req));
  EXPECT_TRUE(Is(Check(*a.enforcer, moved), ErrLineFeedInField()));
  EXPECT_TRUE(Is(Check(*a.enforcer, signed_req), ErrLineFeedInField()));
  for (std::string CommandRequest::*field : {&CommandRequest::MessageID, &CommandRequest::WorkingDir,
                                              &CommandRequest::User}) {
    CommandRequest req = ExampleRequest();
    req.*field += "\nx";
    req.Signature = SignRequest(kKey, req);
    EXPECT_EQ(Check(*a.enforcer, req).message(), "security: request field holds a line feed");
  }
  CommandRequest in_args = ExampleRequest();  // length-prefixed: no ambiguity
  in_args.Args = {"a\nb"};
  in_args.Signature = SignRequest(kKey, in_args);
  EXPECT_FALSE(Check(*a.enforcer, in_args));
}

TEST(SecurityEnforcerTest, AbsoluteProgramPathsMustBeClean) {
  auto a = Make(SecurityPolicy{.CommandRules = {.DenyGlobs = {"/bin/rm"}}, .DefaultPolicy = "allow"});
  CommandRequest req = ExampleRequest();
  // Other spellings of a denied file, and unclean spellings of any other.
  for (const char* blocked : {"/bin/rm", "//bin/rm", "/bin/./rm", "/bin/../bin/rm", "/bin/rm/", "/bin//echo",
                              "/./bin/echo", "/bin/echo/.", "/bin/echo/..", "//", "/bin/echo/"}) {
    req.Command = blocked;
    EXPECT_TRUE(Is(Check(*a.enforcer, req), ErrCommandBlocked())) << blocked;
  }
  // Bare names and relative paths keep their meaning; dots inside a name are
  // no segment of their own.
  for (const char* allowed : {"/bin/echo", "echo", "/", "bin//echo", "./rm", "../bin/rm", "/bin/.x", "/bin/..x",
                              "/usr/lib/a.b/c"}) {
    req.Command = allowed;
    EXPECT_FALSE(Check(*a.enforcer, req)) << allowed;
  }
}

TEST(SecurityEnforcerTest, ReplayWindowRefusesAnAcceptedIDAgain) {
  Time now = Time::FromUnix(1000, 0);
  auto a = Make(SecurityPolicy{.HMACSecret = kKey,
                               .DefaultPolicy = "allow",
                               .ReplayWindow = std::chrono::minutes(1),
                               .Now = [&now] { return now; }});
  CommandRequest req = ExampleRequest();
  req.Signature = SignRequest(kKey, req);
  EXPECT_FALSE(Check(*a.enforcer, req));
  const Error err = Check(*a.enforcer, req);
  EXPECT_TRUE(Is(err, ErrReplayedMessage()));
  EXPECT_EQ(err.message(), "security: replayed message id");
  now = now.Add(std::chrono::seconds(59));
  EXPECT_TRUE(Is(Check(*a.enforcer, req), ErrReplayedMessage()));
  now = now.Add(std::chrono::seconds(1));
  EXPECT_FALSE(Check(*a.enforcer, req)) << "the window has passed";

  // Only accepted requests are remembered: a refused one does not block its id.
  CommandRequest other = ExampleRequest();
  other.MessageID = "m2";
  other.Signature = "00";
  EXPECT_TRUE(Is(Check(*a.enforcer, other), ErrInvalidSignature()));
  other.Signature = SignRequest(kKey, other);
  EXPECT_FALSE(Check(*a.enforcer, other));

  auto records = a.Records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(std::string(records[1]["reason"].GetString()), "security: replayed message id");

  // Without a window a repeat passes.
  auto off = Make(SecurityPolicy{.HMACSecret = kKey, .DefaultPolicy = "allow"});
  EXPECT_FALSE(Check(*off.enforcer, req));
  EXPECT_FALSE(Check(*off.enforcer, req));
}

TEST(SecurityEnforcerTest, OneAuditRecordPerDecision) {
  auto a = Make(SecurityPolicy{.PrincipalAllowlist = {"ops"}, .DefaultPolicy = "allow"});
  const Context ctx = WithCorrelationID(Context::Background(), "0123456789abcdef0123456789abcdef");
  CommandRequest req = ExampleRequest();
  EXPECT_FALSE(a.enforcer->Validate(ctx, req));
  req.Principal = "eve";
  req.MessageID = "m2";
  const Error err = a.enforcer->Validate(ctx, req);
  ASSERT_TRUE(err);

  auto records = a.Records();
  ASSERT_EQ(records.size(), 2u);
  auto str = [](const rapidjson::Document& d, const char* key) {
    return d.HasMember(key) && d[key].IsString() ? std::string(d[key].GetString()) : std::string("<missing>");
  };
  EXPECT_EQ(str(records[0], "level"), "INFO");
  EXPECT_EQ(str(records[0], "msg"), "security: command allowed");
  EXPECT_EQ(str(records[0], "principal"), "ops");
  EXPECT_EQ(str(records[0], "command"), "ls");
  EXPECT_EQ(str(records[0], "message_id"), "m1");
  EXPECT_FALSE(records[0].HasMember("reason"));
  EXPECT_EQ(str(records[0], "correlation_id"), "0123456789abcdef0123456789abcdef");

  EXPECT_EQ(str(records[1], "level"), "WARN");
  EXPECT_EQ(str(records[1], "msg"), "security: command rejected");
  EXPECT_EQ(str(records[1], "principal"), "eve");
  EXPECT_EQ(str(records[1], "command"), "ls");
  EXPECT_EQ(str(records[1], "message_id"), "m2");
  EXPECT_EQ(str(records[1], "reason"), err.message());
}

TEST(SecurityEnforcerTest, AppliedEnvKeepsOnlyAllowedNames) {
  const std::map<std::string, std::string> env = {{"LANG", "C"}, {"PATH", "/evil"}, {"lang", "x"}};
  auto none = Make(SecurityPolicy{.DefaultPolicy = "allow"});
  EXPECT_TRUE(none.enforcer->AppliedEnv(env).empty());
  auto one = Make(SecurityPolicy{.EnvVarAllowlist = {"LANG", "TZ"}, .DefaultPolicy = "allow"});
  EXPECT_EQ(one.enforcer->AppliedEnv(env), (std::map<std::string, std::string>{{"LANG", "C"}}));
  EXPECT_TRUE(one.enforcer->AppliedEnv({}).empty());

  // A variable off the list does not make the request fail.
  CommandRequest req = ExampleRequest();
  req.Env = env;
  EXPECT_FALSE(Check(*one.enforcer, req));
}

TEST(SecurityEnforcerTest, ConstructionErrors) {
  struct Case {
    SecurityPolicy policy;
    std::string want;
  };
  const Case cases[] = {
      {{.DefaultPolicy = "Allow"}, "security: DefaultPolicy \"Allow\" (must be allow or deny)"},
      {{.CommandRules = {.AllowRegexes = {"ok", "("}}, .DefaultPolicy = "bogus"},
       "security: DefaultPolicy \"bogus\" (must be allow or deny)"},
      {{.CommandRules = {.AllowRegexes = {"ok", "("}}}, "security: AllowRegexes: compile \"(\": missing ): ("},
      {{.CommandRules = {.AllowRegexes = {"[z-a]"}, .DenyRegexes = {"("}}},
       "security: AllowRegexes: compile \"[z-a]\": invalid character class range: z-a"},
      {{.CommandRules = {.AllowGlobs = {"["}, .DenyRegexes = {"("}}}, "security: DenyRegexes: compile \"(\": missing ): ("},
      {{.CommandRules = {.DenyRegexes = {"a\\1"}}}, "security: DenyRegexes: compile \"a\\\\1\": invalid escape sequence: \\1"},
      {{.CommandRules = {.AllowGlobs = {"ok*", "[a"}, .DenyGlobs = {"\\"}}},
       "security: AllowGlobs[\"[a\"]: syntax error in pattern"},
      {{.CommandRules = {.DenyGlobs = {"a\\"}}}, "security: DenyGlobs[\"a\\\\\"]: syntax error in pattern"},
      {{.DefaultPolicy = "deny", .ReplayWindow = -std::chrono::seconds(1)}, "security: ReplayWindow -1s (must not be negative)"},
  };
  for (const auto& c : cases) {
    auto e = NewSecurityEnforcer(c.policy, nullptr);
    ASSERT_FALSE(e.has_value()) << c.want;
    EXPECT_EQ(e.error().message(), c.want);
  }
  auto glob = NewSecurityEnforcer({.CommandRules = {.DenyGlobs = {"]["}}}, nullptr);
  ASSERT_FALSE(glob.has_value());
  EXPECT_TRUE(Is(glob.error(), ErrBadPattern())) << "the cause stays reachable";

  auto ok = NewSecurityEnforcer({}, nullptr);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->policy().DefaultPolicy, "deny");
}

TEST(SecurityEnforcerTest, ConcurrentValidation) {
  auto a = Make(SecurityPolicy{.HMACSecret = kKey, .CommandRules = {.AllowRegexes = {"^ls"}}});
  CommandRequest good = ExampleRequest();
  good.Signature = SignRequest(kKey, good);
  CommandRequest bad = good;
  bad.Command = "rm";
  bad.Signature = SignRequest(kKey, bad);
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (Check(*a.enforcer, good)) ++failures;
        if (!Is(Check(*a.enforcer, bad), ErrCommandBlocked())) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a.Records().size(), 1600u);
}

}  // namespace
}  // namespace ombrix::security

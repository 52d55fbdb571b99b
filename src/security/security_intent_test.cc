// The enforcer's checks of second-form requests.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "common/encoding.h"
#include "common/json.h"
#include "messages/ed25519.h"
#include "messages/signing.h"
#include "security/security.h"

// Policies below name only the fields a case sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ombrix::security {
namespace {

using messages::CommandRequest;

const std::string kOld = "0123456789abcdef0123456789abcdef";
const std::string kNew = "fedcba9876543210fedcba9876543210";
const Time kStart = Time::FromUnix(1767323045, 0);  // 2026-01-02T03:04:05Z

messages::Ed25519PrivateKey NewKey() {
  auto k = messages::Ed25519PrivateKey::Generate();
  if (!k) std::abort();
  return std::move(*k);
}

// An agent "web-01" of cluster "prod" that trusts the shared key and two
// operator keys, on a clock the test moves.
class IntentTest : public ::testing::Test {
 protected:
  IntentTest() : ops_(NewKey()), admin_(NewKey()), stranger_(NewKey()) {}

  SecurityPolicy Policy() {
    return SecurityPolicy{.HMACSecret = kOld,
                          .DefaultPolicy = "allow",
                          .TrustedKeys = {{"ops-1", {"ops", "deploy"}, ops_.PublicKey().PEM()},
                                          {"admin-1", {"admin"}, ops_.PublicKey().Base64()}},
                          .ClusterName = "prod",
                          .AgentID = "web-01",
                          .ClockSkew = std::chrono::seconds(30),
                          .MaxRequestAge = std::chrono::minutes(5),
                          .WallNow = [this] { return now_; }};
  }

  std::shared_ptr<SecurityEnforcer> Make(SecurityPolicy p) {
    auto e = NewSecurityEnforcer(std::move(p), logging::New("debug", "json", sink_).value());
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e ? *e : nullptr;
  }

  // A request for web-01 of prod, valid for a minute from now.
  CommandRequest Request(std::string_view algorithm = messages::kAlgorithmEd25519) {
    CommandRequest r;
    r.MessageID = "m" + std::to_string(++ids_);
    r.Principal = "ops";
    r.Command = "ls";
    r.TargetCluster = "prod";
    r.TargetAgentID = "web-01";
    r.IssuedAt = messages::FormatRequestTime(now_);
    r.ExpiresAt = messages::FormatRequestTime(now_.Add(std::chrono::seconds(60)));
    r.Algorithm = algorithm;
    r.KeyID = algorithm == messages::kAlgorithmEd25519 ? "ops-1" : messages::HMACKeyID(kOld);
    return r;
  }

  static CommandRequest Signed(CommandRequest r, const messages::Ed25519PrivateKey& key) {
    r.Signature = HexEncode(key.Sign(messages::CanonicalFormV2(r)));
    return r;
  }
  static CommandRequest Signed(CommandRequest r, const std::string& hmac_key) {
    r.Signature = messages::SignRequestV2HMAC(hmac_key, r);
    return r;
  }

  Error Check(const SecurityEnforcer& e, const CommandRequest& r) { return e.Validate(Context::Background(), r); }

  Time now_ = kStart;
  int ids_ = 0;
  messages::Ed25519PrivateKey ops_, admin_, stranger_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
};

TEST_F(IntentTest, EachCheckRefusesWithItsOwnReason) {
  auto e = Make(Policy());
  now_ = kStart.Add(std::chrono::minutes(10));  // well after the start
  const Time later = now_;
  auto at = [](Time t) { return messages::FormatRequestTime(t); };
  using Edit = std::function<void(CommandRequest&)>;
  const struct {
    const char* name;
    Edit before;  // edits the request before it is signed
    Edit after;   // and after
    Error want;
  } cases[] = {
      {"accepted", nullptr, nullptr, Error()},
      {"unsupported algorithm", [](auto& r) { r.Algorithm = "rsa"; }, nullptr, ErrUnsupportedAlgorithm()},
      {"no algorithm", [](auto& r) { r.Algorithm.clear(); }, nullptr, ErrUnsupportedAlgorithm()},
      {"another cluster", [](auto& r) { r.TargetCluster = "staging"; }, nullptr, ErrOtherCluster()},
      {"another agent", [](auto& r) { r.TargetAgentID = "web-02"; }, nullptr, ErrOtherAgent()},
      {"another agent, unsigned", [](auto& r) { r.TargetAgentID = "web-02"; }, [](auto& r) { r.Signature.clear(); },
       ErrOtherAgent()},
      {"target tampered with", [](auto& r) { r.TargetAgentID = "web-02"; }, [](auto& r) { r.TargetAgentID = "web-01"; },
       ErrInvalidEd25519Signature()},
      {"command tampered with", nullptr, [](auto& r) { r.Command = "rm"; }, ErrInvalidEd25519Signature()},
      {"issued_at with a fraction", [](auto& r) { r.IssuedAt = "2026-01-02T03:14:05.5Z"; }, nullptr,
       ErrMalformedValidity()},
      {"no expires_at", [](auto& r) { r.ExpiresAt.clear(); }, nullptr, ErrMalformedValidity()},
      {"expires before issued", [&](auto& r) { r.ExpiresAt = at(later.Add(-std::chrono::seconds(1))); }, nullptr,
       ErrMalformedValidity()},
      {"valid for the maximum age", [&](auto& r) { r.ExpiresAt = at(later.Add(std::chrono::minutes(5))); }, nullptr,
       Error()},
      {"valid for longer", [&](auto& r) { r.ExpiresAt = at(later.Add(std::chrono::seconds(301))); }, nullptr,
       ErrValidityTooLong()},
      {"issued within the skew ahead",
       [&](auto& r) { r.IssuedAt = at(later.Add(std::chrono::seconds(30))); }, nullptr, Error()},
      {"issued beyond the skew ahead",
       [&](auto& r) { r.IssuedAt = at(later.Add(std::chrono::seconds(31))); }, nullptr, ErrIssuedInFuture()},
      {"expiring now",
       [&](auto& r) {
         r.IssuedAt = at(later.Add(-std::chrono::seconds(60)));
         r.ExpiresAt = at(later);
       },
       nullptr, Error()},
      {"expired",
       [&](auto& r) {
         r.IssuedAt = at(later.Add(-std::chrono::seconds(60)));
         r.ExpiresAt = at(later.Add(-std::chrono::seconds(1)));
       },
       nullptr, ErrRequestExpired()},
      {"unknown key id", [](auto& r) { r.KeyID = "nobody"; }, nullptr, ErrUnknownKey()},
      {"a key trusted for ops signing as admin", [](auto& r) { r.Principal = "admin"; }, nullptr,
       ErrKeyNotForPrincipal()},
      {"another principal of the key", [](auto& r) { r.Principal = "deploy"; }, nullptr, Error()},
      {"signature not hex", nullptr, [](auto& r) { r.Signature = "zz"; }, ErrInvalidEd25519Signature()},
      {"signature cut short", nullptr, [](auto& r) { r.Signature.resize(126); }, ErrInvalidEd25519Signature()},
      {"a first-form signature", nullptr, [](auto& r) { r.Signature = messages::SignRequest(kOld, r); },
       ErrInvalidEd25519Signature()},
  };
  for (const auto& c : cases) {
    CommandRequest r = Request();
    if (c.before) c.before(r);
    r = Signed(r, ops_);
    if (c.after) c.after(r);
    const Error err = Check(*e, r);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(Is(err, c.want)) << c.name << ": " << err.message();
    }
  }
  // A key that is not the one the id names.
  EXPECT_TRUE(Is(Check(*e, Signed(Request(), stranger_)), ErrInvalidEd25519Signature()));
  CommandRequest as_admin = Request();
  as_admin.Principal = "admin";
  as_admin.KeyID = "admin-1";
  EXPECT_TRUE(Is(Check(*e, Signed(as_admin, admin_)), ErrInvalidEd25519Signature()))
      << "admin-1 holds ops' public key in this policy";
  EXPECT_FALSE(Check(*e, Signed(as_admin, ops_)));
}

TEST_F(IntentTest, TheSharedKeySignsTheSecondFormToo) {
  auto e = Make(Policy());
  EXPECT_FALSE(Check(*e, Signed(Request("hmac-sha256"), kOld)));
  CommandRequest r = Request("hmac-sha256");
  EXPECT_TRUE(Is(Check(*e, Signed(r, kNew)), ErrInvalidSignature()));
  r.KeyID = messages::HMACKeyID(kNew);
  EXPECT_TRUE(Is(Check(*e, Signed(r, kNew)), ErrUnknownKey())) << "the next key is not trusted yet";
  r.Principal = "anyone";
  r.KeyID = messages::HMACKeyID(kOld);
  EXPECT_FALSE(Check(*e, Signed(r, kOld))) << "the shared key signs for any principal";
  r.MessageID = "fresh";
  EXPECT_TRUE(Is(Check(*e, Signed(r, std::string("k"))), ErrInvalidSignature()));
}

TEST_F(IntentTest, RotationAcceptsBothKeysInEitherForm) {
  SecurityPolicy p = Policy();
  p.HMACSecretNext = kNew;
  auto e = Make(p);
  for (const std::string& key : {kOld, kNew}) {
    CommandRequest v1;
    v1.MessageID = "v1-" + key;
    v1.Command = "ls";
    v1.Signature = messages::SignRequest(key, v1);
    EXPECT_FALSE(Check(*e, v1));
    CommandRequest v2 = Request("hmac-sha256");
    v2.KeyID = messages::HMACKeyID(key);
    EXPECT_FALSE(Check(*e, Signed(v2, key)));
    v2.KeyID = messages::HMACKeyID(key == kOld ? kNew : kOld);
    EXPECT_TRUE(Is(Check(*e, Signed(v2, key)), ErrInvalidSignature())) << "the key id says which key";
  }
  CommandRequest v1;
  v1.Command = "ls";
  v1.Signature = messages::SignRequest("a third key", v1);
  EXPECT_TRUE(Is(Check(*e, v1), ErrInvalidSignature()));
}

TEST_F(IntentTest, ARequestRunsOnceAndNotAfterARestart) {
  auto e = Make(Policy());
  const CommandRequest r = Signed(Request(), ops_);
  EXPECT_FALSE(Check(*e, r));
  EXPECT_TRUE(Is(Check(*e, r), ErrReplayedMessage()));
  now_ = now_.Add(std::chrono::seconds(60));
  EXPECT_TRUE(Is(Check(*e, r), ErrReplayedMessage())) << "held up to its expiry";
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_TRUE(Is(Check(*e, r), ErrRequestExpired()));

  // A refused request is not remembered.
  now_ = kStart;
  CommandRequest refused = Request();
  refused.Command = "rm";
  auto strict = Make([&] {
    SecurityPolicy p = Policy();
    p.CommandRules.DenyGlobs = {"rm"};
    return p;
  }());
  EXPECT_TRUE(Is(Check(*strict, Signed(refused, ops_)), ErrCommandBlocked()));

  // A new enforcer is a restart: what was issued more than the skew before it is refused.
  const CommandRequest issued_at_start = Signed(Request(), ops_);
  now_ = kStart.Add(std::chrono::seconds(31));
  auto restarted = Make(Policy());
  EXPECT_TRUE(Is(Check(*restarted, issued_at_start), ErrIssuedBeforeStart()));
  EXPECT_FALSE(Check(*restarted, Signed(Request(), ops_)));
  now_ = kStart.Add(std::chrono::seconds(30));
  auto within_skew = Make(Policy());
  EXPECT_FALSE(Check(*within_skew, issued_at_start)) << "a signer's clock may lag by the skew";

  // Signed after the start, in the same second: issued_at reads the start's second.
  SecurityPolicy no_skew = Policy();
  no_skew.ClockSkew = Duration::zero();
  now_ = kStart.Add(std::chrono::milliseconds(700));
  auto fresh = Make(no_skew);
  now_ = kStart.Add(std::chrono::milliseconds(900));
  EXPECT_FALSE(Check(*fresh, Signed(Request(), ops_)));
}

TEST_F(IntentTest, AFullMemoryRefusesNewRequestsAsBusy) {
  SecurityPolicy p = Policy();
  p.MaxSingleUseEntries = 2;
  auto e = Make(p);
  const CommandRequest a = Signed(Request(), ops_);
  EXPECT_FALSE(Check(*e, a));
  EXPECT_FALSE(Check(*e, Signed(Request(), ops_)));
  const Error err = Check(*e, Signed(Request(), ops_));
  EXPECT_TRUE(Is(err, ErrBusy()));
  EXPECT_EQ(err.message(), "security: busy: too many unexpired requests remembered");
  EXPECT_TRUE(Is(Check(*e, a), ErrReplayedMessage())) << "nothing was forgotten early";
  now_ = now_.Add(std::chrono::seconds(61));
  EXPECT_FALSE(Check(*e, Signed(Request(), ops_))) << "room once the first two expired";
}

TEST_F(IntentTest, SignedFormV2RefusesFirstFormAndUnsignedRequests) {
  SecurityPolicy p = Policy();
  p.HMACSecret.clear();
  p.SignedForm = "v2";
  auto e = Make(p);
  CommandRequest v1;
  v1.Command = "ls";
  const Error err = Check(*e, v1);
  EXPECT_TRUE(Is(err, ErrSignedFormRequired()));
  EXPECT_EQ(err.message(), "security: signed form v2 required");
  v1.Signature = messages::SignRequest(kOld, v1);
  EXPECT_TRUE(Is(Check(*e, v1), ErrSignedFormRequired()));
  EXPECT_FALSE(Check(*e, Signed(Request(), ops_)));
  EXPECT_TRUE(Is(Check(*e, Signed(Request("hmac-sha256"), kOld)), ErrUnknownKey())) << "no shared key here";

  // Under v1 a host without a shared key still runs unsigned first-form requests.
  SecurityPolicy open = Policy();
  open.HMACSecret.clear();
  CommandRequest unsigned_v1;
  unsigned_v1.Command = "ls";
  EXPECT_FALSE(Check(*Make(open), unsigned_v1));
}

TEST_F(IntentTest, TheAuditRecordNamesTheKey) {
  auto e = Make(Policy());
  EXPECT_FALSE(Check(*e, Signed(Request(), ops_)));
  CommandRequest bad = Request();
  bad.TargetAgentID = "web-02";
  EXPECT_TRUE(Check(*e, bad));
  std::istringstream lines(sink_->Contents());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(R"("msg":"security: command allowed","principal":"ops","command":"ls","message_id":"m1","key_id":"ops-1"})"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(R"("key_id":"ops-1","reason":"security: request addressed to another agent"})"),
            std::string::npos)
      << got[1];
}

TEST_F(IntentTest, ConcurrentDeliveriesOfOneRequestRunItOnce) {
  auto e = Make(Policy());
  std::vector<CommandRequest> requests;
  for (int i = 0; i < 50; ++i) {
    requests.push_back(i % 2 ? Signed(Request("ed25519"), ops_) : Signed(Request("hmac-sha256"), kOld));
  }
  std::atomic<int> accepted{0}, replayed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const CommandRequest& r : requests) {
        const Error err = e->Validate(Context::Background(), r);
        if (!err) ++accepted;
        if (Is(err, ErrReplayedMessage())) ++replayed;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(accepted.load(), 50);
  EXPECT_EQ(replayed.load(), 150);
}

TEST_F(IntentTest, ConstructionErrors) {
  auto with = [this](const std::function<void(SecurityPolicy&)>& edit) {
    SecurityPolicy p = Policy();
    edit(p);
    return p;
  };
  const struct {
    SecurityPolicy policy;
    std::string want;
  } cases[] = {
      {with([](auto& p) { p.SignedForm = "v3"; }), "security: SignedForm \"v3\" (must be v1 or v2)"},
      {with([](auto& p) { p.ClockSkew = -std::chrono::seconds(1); }), "security: ClockSkew -1s (must not be negative)"},
      {with([](auto& p) { p.MaxRequestAge = Duration::zero(); }), "security: MaxRequestAge 0s (must be positive)"},
      {with([](auto& p) { p.TrustedKeys[1].ID = "two words"; }),
       "security: TrustedKeys[1]: id \"two words\" (must be 1 to 128 printable ASCII characters without spaces)"},
      {with([](auto& p) { p.TrustedKeys[1].ID = "ops-1"; }), "security: TrustedKeys[\"ops-1\"]: duplicate id"},
      {with([](auto& p) { p.TrustedKeys[0].Principals.clear(); }), "security: TrustedKeys[\"ops-1\"]: no principals"},
      {with([](auto& p) { p.TrustedKeys[1].PublicKey = "AAAA"; }),
       "security: TrustedKeys[\"admin-1\"]: not an Ed25519 public key"},
      {with([](auto& p) {
         p.SignedForm = "v2";
         p.HMACSecret.clear();
         p.TrustedKeys.clear();
       }),
       "security: SignedForm v2 without a key: no request could be accepted"},
  };
  for (const auto& c : cases) {
    auto e = NewSecurityEnforcer(c.policy, nullptr);
    ASSERT_FALSE(e.has_value()) << c.want;
    EXPECT_EQ(e.error().message(), c.want);
  }
}

// Cancels: signed like a command in a form of their own, for a command that
// is here, by its sender or a principal allowed to cancel any command.
class CancelTest : public IntentTest {
 protected:
  messages::CancelRequest Cancel(std::string principal, std::string key_id, std::string command = "c1") {
    messages::CancelRequest c;
    c.MessageID = "x" + std::to_string(++ids_);
    c.Principal = std::move(principal);
    c.CommandID = std::move(command);
    c.TargetCluster = "prod";
    c.TargetAgentID = "web-01";
    c.IssuedAt = messages::FormatRequestTime(now_);
    c.ExpiresAt = messages::FormatRequestTime(now_.Add(std::chrono::seconds(60)));
    c.KeyID = std::move(key_id);
    c.Algorithm = c.KeyID.starts_with("sha256:") ? messages::kAlgorithmHMACSHA256 : messages::kAlgorithmEd25519;
    return c;
  }
  static messages::CancelRequest Signed(messages::CancelRequest c, const messages::Ed25519PrivateKey& key) {
    c.Signature = HexEncode(key.Sign(messages::CanonicalCancelForm(c)));
    return c;
  }
  // Command "c1", sent by "ops", is the one running; the queue's error for
  // any other id.
  static Result<std::string> Lookup(const std::string& id) {
    static const Error no_such = Error::New("agent: no running or queued command with this message id");
    if (id == "c1") return std::string("ops");
    return Fail(no_such);
  }
  std::string CheckCancel(const SecurityEnforcer& e, const messages::CancelRequest& c) {
    return e.ValidateCancel(Context::Background(), c, Lookup).message();
  }
};

TEST_F(CancelTest, EachCheckRefusesWithItsOwnReason) {
  SecurityPolicy p = Policy();
  p.CancelPrincipals = {"admin"};
  auto e = Make(p);
  messages::CancelRequest tampered = Signed(Cancel("ops", "ops-1"), ops_);
  tampered.CommandID = "c2";
  messages::CancelRequest unsigned_cancel;
  unsigned_cancel.MessageID = "u1";
  unsigned_cancel.Principal = "ops";
  unsigned_cancel.CommandID = "c1";
  messages::CancelRequest hmac = Cancel("deploy", messages::HMACKeyID(kOld));
  hmac.Signature = messages::SignCancelHMAC(kOld, hmac);
  messages::CancelRequest elsewhere = Cancel("ops", "ops-1");
  elsewhere.TargetAgentID = "web-02";
  // A command's signature over the same fields does not make a cancel.
  messages::CancelRequest as_command = Cancel("ops", "ops-1");
  {
    CommandRequest r;
    r.MessageID = as_command.MessageID;
    r.Principal = as_command.Principal;
    r.TargetCluster = as_command.TargetCluster;
    r.TargetAgentID = as_command.TargetAgentID;
    r.IssuedAt = as_command.IssuedAt;
    r.ExpiresAt = as_command.ExpiresAt;
    r.KeyID = as_command.KeyID;
    r.Algorithm = as_command.Algorithm;
    as_command.Signature = HexEncode(ops_.Sign(messages::CanonicalFormV2(r)));
  }
  const struct {
    const char* name;
    messages::CancelRequest cancel;
    std::string want;
  } cases[] = {
      {"its sender", Signed(Cancel("ops", "ops-1"), ops_), ""},
      {"a cancel principal", Signed(Cancel("admin", "admin-1"), ops_), ""},
      {"the shared key, for a principal that did not send it", hmac, "security: principal may not cancel this command"},
      {"another principal", Signed(Cancel("deploy", "ops-1"), ops_), "security: principal may not cancel this command"},
      {"unknown id", Signed(Cancel("ops", "ops-1", "c9"), ops_), "agent: no running or queued command with this message id"},
      {"unsigned while a key is set", unsigned_cancel, "security: cancel not signed"},
      {"tampered", tampered, "security: invalid Ed25519 signature"},
      {"a command's signature", as_command, "security: invalid Ed25519 signature"},
      {"for another agent", Signed(elsewhere, ops_), "security: request addressed to another agent"},
      {"a key not trusted for the principal", Signed(Cancel("admin", "ops-1"), ops_),
       "security: key not trusted for this principal"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckCancel(*e, c.cancel), c.want) << c.name;
  EXPECT_EQ(CheckCancel(*e, cases[0].cancel), "security: replayed message id") << "a cancel is accepted once";
  EXPECT_NE(sink_->Contents().find(R"("msg":"security: cancel rejected","principal":"deploy")"), std::string::npos);
  EXPECT_NE(sink_->Contents().find(R"("msg":"security: cancel allowed","principal":"ops")"), std::string::npos);
}

TEST_F(CancelTest, WithoutAKeyAnUnsignedCancelOfOnesOwnCommandIsAccepted) {
  auto e = Make(SecurityPolicy{.DefaultPolicy = "allow"});
  messages::CancelRequest c;
  c.MessageID = "u1";
  c.Principal = "ops";
  c.CommandID = "c1";
  EXPECT_EQ(CheckCancel(*e, c), "");
  c.Principal = "mallory";
  EXPECT_EQ(CheckCancel(*e, c), "security: principal may not cancel this command");
}

}  // namespace
}  // namespace ombrix::security

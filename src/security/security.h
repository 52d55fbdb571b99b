// The enforcer (src/security/): what decides whether a request or a cancel
// may run. This header is its entry point; the folder also holds what it
// uses: the command-rule globs (glob.h), the operator keys it trusts
// (key_ring.h) and its memories of accepted requests (replay_guard.h,
// single_use_guard.h). It knows nothing of queues, children or the broker.
//
// Decides whether a command request may run, and which of its environment
// variables may reach the child.
//
// Validate checks, in this order and stopping at the first failure: that
// the timeout lies in the signed 32-bit range the first form's signature
// covers; that no field the first form writes as a labelled line (message
// id, principal, command, working directory, user) holds a line feed, which
// could move text from one field to the next under the same signature; the
// signature (messages/signing.h), compared in constant time; the principal
// against an allowlist; the program path (an absolute one must be in clean
// lexical form, so one file has one name for the rules); the command line
// against deny rules, then allow rules, then the default policy (globs see
// the program as written, regular expressions search the whole command
// line); the summed byte length of the arguments; and last that the request
// is not a replay.
//
// The signature check depends on the form the request uses. A first-form
// request is refused when the policy requires the second form; otherwise
// its HMAC-SHA256 is checked against the HMAC key or, during a rotation,
// the next one (without a key, nothing is checked). A second-form request
// (any of its fields set) must name a supported algorithm; be addressed to
// this cluster and this agent; carry issued_at and expires_at in whole UTC
// seconds, expires_at not before issued_at and at most MaxRequestAge after
// it, issued_at at most ClockSkew ahead of now and not more than ClockSkew
// before the second in which the enforcer was built (a restart reopens no
// earlier request), and
// now not after expires_at; name in key_id a key of the KeyRing for its
// algorithm, an Ed25519 key being trusted for the request's principal; and
// carry that key's signature of the second form. Its replay check admits a
// message id once until the request expires (SingleUseGuard): a repeat, or
// a new id while the memory is full, is refused. A first-form request is
// checked against the replay window when one is set.
//
// ValidateCancel checks a cancel request, in this order: its signature,
// when it carries one or any binding field, exactly as a second-form
// request's (addressed here, valid now, a known key trusted for its
// principal, the key's signature of the cancel's own form); an unsigned
// cancel only where unsigned commands are accepted. Then that the command
// it names is running or queued here (the caller's lookup), that its
// principal is the one that sent that command or one of
// CancelPrincipals, and last that a signed cancel is not a replay.
//
// Each failure is one of the shared error values below, recognised with
// Is(). Every call writes exactly one audit record: info "security: command
// allowed" or warning "security: command rejected" with the reason, and for
// a second-form request the key id.
//
// The policy is fixed at construction; the replay memories are the only
// state and are locked. Validate and AppliedEnv may run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "logging/logger.h"
#include "messages/messages.h"
#include "security/key_ring.h"
#include "security/replay_guard.h"
#include "security/single_use_guard.h"

namespace re2 {
class RE2;
}

namespace ombrix::security {

// "allow" or "deny".
using Policy = std::string;
inline constexpr const char* kPolicyAllow = "allow";
inline constexpr const char* kPolicyDeny = "deny";

// Which signed forms an agent accepts: "v1" both (unsigned requests too when
// it has no HMAC key), "v2" the second form only.
inline constexpr const char* kSignedFormV1 = "v1";
inline constexpr const char* kSignedFormV2 = "v2";

struct CommandRules {
  std::vector<std::string> AllowGlobs;
  std::vector<std::string> AllowRegexes;
  std::vector<std::string> DenyGlobs;
  std::vector<std::string> DenyRegexes;
};

struct SecurityPolicy {
  std::string HMACSecret;                     // raw key bytes; empty: first-form signatures not checked
  std::vector<std::string> PrincipalAllowlist;  // empty: any principal
  security::CommandRules CommandRules;
  std::vector<std::string> EnvVarAllowlist;  // empty: no request variable reaches the child
  int64_t MaxArgsBytes = 0;                  // 0: 65,536
  Policy DefaultPolicy;                      // empty: "deny"
  // How long an accepted message id is refused when it comes again (see
  // ReplayGuard for the memory bound); zero: never, a repeat runs again.
  Duration ReplayWindow{0};
  Clock Now;  // the replay window's clock; empty: MonotonicNow
  // A second accepted HMAC key while the key is rotated; empty: none.
  std::string HMACSecretNext;
  std::vector<TrustedKey> TrustedKeys;  // operators' Ed25519 keys
  std::string SignedForm;               // kSignedFormV1 or kSignedFormV2; empty: v1
  std::string ClusterName;              // the target_cluster this agent answers to
  std::string AgentID;                  // the target_agent_id this agent answers to
  Duration ClockSkew = std::chrono::seconds(30);
  Duration MaxRequestAge = std::chrono::minutes(5);
  // Principals that may cancel any command; anyone may cancel their own.
  std::vector<std::string> CancelPrincipals;
  Clock WallNow;                   // the clock issued_at and expires_at are read against; empty: SystemNow
  size_t MaxSingleUseEntries = 0;  // second-form ids held at once; 0: kMaxSingleUseEntries
};

// The reasons Validate refuses a request.
const Error& ErrTimeoutOutOfRange();  // "security: timeout_seconds outside the signed 32-bit range"
const Error& ErrLineFeedInField();    // "security: request field holds a line feed"
const Error& ErrInvalidSignature();   // "security: invalid HMAC signature"
const Error& ErrPrincipalNotAllowed();  // "security: principal not in allowlist"
const Error& ErrCommandBlocked();     // "security: command blocked by policy"
const Error& ErrArgsTooLong();        // "security: command args exceed MaxArgsBytes"
const Error& ErrReplayedMessage();    // "security: replayed message id"
const Error& ErrSignedFormRequired();     // "security: signed form v2 required"
const Error& ErrUnsupportedAlgorithm();   // "security: unsupported signature algorithm"
const Error& ErrOtherCluster();           // "security: request addressed to another cluster"
const Error& ErrOtherAgent();             // "security: request addressed to another agent"
const Error& ErrMalformedValidity();      // "security: issued_at or expires_at malformed or out of order"
const Error& ErrValidityTooLong();        // "security: request valid for longer than maxrequestage"
const Error& ErrIssuedInFuture();         // "security: request issued in the future"
const Error& ErrRequestExpired();         // "security: request expired"
const Error& ErrIssuedBeforeStart();      // "security: request issued before the agent started"
const Error& ErrUnknownKey();             // "security: unknown key id"
const Error& ErrKeyNotForPrincipal();     // "security: key not trusted for this principal"
const Error& ErrInvalidEd25519Signature();  // "security: invalid Ed25519 signature"
const Error& ErrBusy();  // "security: busy: too many unexpired requests remembered"
const Error& ErrCancelNotSigned();   // "security: cancel not signed"
const Error& ErrCancelNotAllowed();  // "security: principal may not cancel this command"

class SecurityEnforcer {
 public:
  // Use NewSecurityEnforcer, which checks the policy.
  SecurityEnforcer(SecurityPolicy policy, logging::LoggerPtr log, std::vector<std::unique_ptr<re2::RE2>> allow,
                   std::vector<std::unique_ptr<re2::RE2>> deny, std::unique_ptr<ReplayGuard> replay, KeyRing keys);
  ~SecurityEnforcer();
  SecurityEnforcer(const SecurityEnforcer&) = delete;
  SecurityEnforcer& operator=(const SecurityEnforcer&) = delete;

  // Success, or one of the errors above.
  Error Validate(const Context& ctx, const messages::CommandRequest& req) const;

  // The principal of the running or queued command a cancel names, or why
  // there is none (the caller's error is passed on as the reason).
  using CommandLookup = std::function<Result<std::string>(const std::string& command_id)>;

  // Success, or why the cancel is refused: checked like a command (see
  // ValidateCancel below), with one audit record.
  Error ValidateCancel(const Context& ctx, const messages::CancelRequest& req, const CommandLookup& lookup) const;

  // The request variables on the environment allowlist.
  std::map<std::string, std::string> AppliedEnv(const std::map<std::string, std::string>& env) const;

  // The policy with its defaults applied.
  const SecurityPolicy& policy() const { return policy_; }

 private:
  // What the second form's checks read once and the replay check reuses.
  struct Validity {
    Time now;
    Time expires;
  };

  // Constant-time equality of a given MAC with the expected one.
  static bool sameMAC(std::string_view given, std::string_view want);
  Error checkTimeout(const messages::CommandRequest& req) const;
  Error checkLineFields(const messages::CommandRequest& req) const;
  Error checkHMAC(const messages::CommandRequest& req) const;
  Error checkIntent(const messages::CommandRequest& req, Validity* validity) const;
  // The checks both signed commands and signed cancels get.
  Error checkBinding(std::string_view algorithm, std::string_view cluster, std::string_view agent_id) const;
  Error checkValidity(std::string_view issued_at, std::string_view expires_at, Validity* validity) const;
  Error verifySignature(std::string_view algorithm, const std::string& key_id, const std::string& principal,
                        std::string_view signature, const std::string& form) const;
  Error checkSingleUse(const std::string& message_id, const Validity& validity) const;
  bool acceptsUnsigned() const;
  Error checkSignedCancel(const messages::CancelRequest& req, Validity* validity) const;
  Error checkCancelPrincipal(const messages::CancelRequest& req, const std::string& owner) const;
  void auditCancel(const Context& ctx, const messages::CancelRequest& req, const Error& err) const;
  Error checkPrincipal(const messages::CommandRequest& req) const;
  Error checkCommand(const messages::CommandRequest& req) const;
  Error checkArgsLength(const messages::CommandRequest& req) const;
  Error checkReplay(const messages::CommandRequest& req) const;
  void audit(const Context& ctx, const messages::CommandRequest& req, const Error& err) const;

  const SecurityPolicy policy_;
  const logging::LoggerPtr log_;
  const std::vector<std::unique_ptr<re2::RE2>> compiledAllowRegex_;
  const std::vector<std::unique_ptr<re2::RE2>> compiledDenyRegex_;
  const std::unique_ptr<ReplayGuard> replay_;  // null without a replay window
  const KeyRing keys_;
  const Time started_;  // on the wall clock, in whole seconds
  mutable SingleUseGuard singleUse_;
};

// Applies the defaults (MaxArgsBytes 65,536, DefaultPolicy "deny",
// SignedForm "v1"), checks the policy, compiles its regular expressions and
// reads its keys once. Errors, for the first problem found in this order:
//   "security: DefaultPolicy %q (must be allow or deny)"
//   "security: ReplayWindow %s (must not be negative)"
//   "security: SignedForm %q (must be v1 or v2)"
//   "security: ClockSkew %s (must not be negative)"
//   "security: MaxRequestAge %s (must be positive)"
//   "security: " and a KeyRing::New error
//   "security: SignedForm v2 without a key: no request could be accepted"
//   "security: AllowRegexes: compile %q: <compiler message>", then DenyRegexes
//   "security: AllowGlobs[%q]: syntax error in pattern", then DenyGlobs
// A null logger selects the process-wide default.
Result<std::shared_ptr<SecurityEnforcer>> NewSecurityEnforcer(SecurityPolicy policy, logging::LoggerPtr log);

}  // namespace ombrix::security

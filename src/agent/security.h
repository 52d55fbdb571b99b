// Decides whether a command request may run, and which of its environment
// variables may reach the child.
//
// Validate checks, in this order and stopping at the first failure: that
// the timeout lies in the signed 32-bit range the signature covers; that no
// field the canonical form writes as a labelled line (message id,
// principal, command, working directory, user) holds a line feed, which
// could move text from one field to the next under the same signature; the
// HMAC-SHA256 signature over the canonical form (messages/signing.h), compared in
// constant time; the principal against an allowlist; the program path (an
// absolute one must be in clean lexical form, so one file has one name for
// the rules); the command line against deny rules, then allow rules, then the
// default policy (globs see the program as written, regular expressions
// search the whole command line); the summed byte length of the arguments;
// and, with a replay window, that the message id was not accepted within it.
// Each failure is one of the shared error values below, recognised with Is().
// Every call writes exactly one audit record: info "security: command
// allowed" or warning "security: command rejected" with the reason.
//
// The policy is fixed at construction; the replay window's memory is the
// only state and is locked. Validate and AppliedEnv may run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/replay_guard.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "logging/logger.h"
#include "messages/messages.h"

namespace re2 {
class RE2;
}

namespace ombrix::agent {

// "allow" or "deny".
using Policy = std::string;
inline constexpr const char* kPolicyAllow = "allow";
inline constexpr const char* kPolicyDeny = "deny";

struct CommandRules {
  std::vector<std::string> AllowGlobs;
  std::vector<std::string> AllowRegexes;
  std::vector<std::string> DenyGlobs;
  std::vector<std::string> DenyRegexes;
};

struct SecurityPolicy {
  std::string HMACSecret;                     // raw key bytes; empty: signatures not checked
  std::vector<std::string> PrincipalAllowlist;  // empty: any principal
  agent::CommandRules CommandRules;
  std::vector<std::string> EnvVarAllowlist;  // empty: no request variable reaches the child
  int64_t MaxArgsBytes = 0;                  // 0: 65,536
  Policy DefaultPolicy;                      // empty: "deny"
  // How long an accepted message id is refused when it comes again (see
  // ReplayGuard for the memory bound); zero: never, a repeat runs again.
  Duration ReplayWindow{0};
  Clock Now;  // the replay window's clock; empty: MonotonicNow
};

// The reasons Validate refuses a request.
const Error& ErrTimeoutOutOfRange();  // "security: timeout_seconds outside the signed 32-bit range"
const Error& ErrLineFeedInField();    // "security: request field holds a line feed"
const Error& ErrInvalidSignature();   // "security: invalid HMAC signature"
const Error& ErrPrincipalNotAllowed();  // "security: principal not in allowlist"
const Error& ErrCommandBlocked();     // "security: command blocked by policy"
const Error& ErrArgsTooLong();        // "security: command args exceed MaxArgsBytes"
const Error& ErrReplayedMessage();    // "security: replayed message id"

class SecurityEnforcer {
 public:
  // Use NewSecurityEnforcer, which checks the policy.
  SecurityEnforcer(SecurityPolicy policy, logging::LoggerPtr log, std::vector<std::unique_ptr<re2::RE2>> allow,
                   std::vector<std::unique_ptr<re2::RE2>> deny, std::unique_ptr<ReplayGuard> replay);
  ~SecurityEnforcer();
  SecurityEnforcer(const SecurityEnforcer&) = delete;
  SecurityEnforcer& operator=(const SecurityEnforcer&) = delete;

  // Success, or one of the errors above.
  Error Validate(const Context& ctx, const messages::CommandRequest& req) const;

  // The request variables on the environment allowlist.
  std::map<std::string, std::string> AppliedEnv(const std::map<std::string, std::string>& env) const;

  // The policy with its defaults applied.
  const SecurityPolicy& policy() const { return policy_; }

 private:
  Error checkTimeout(const messages::CommandRequest& req) const;
  Error checkLineFields(const messages::CommandRequest& req) const;
  Error checkHMAC(const messages::CommandRequest& req) const;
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
};

// Applies the defaults (MaxArgsBytes 65,536, DefaultPolicy "deny"), checks
// the policy and compiles its regular expressions once. Errors, for the first
// problem found in this order:
//   "security: DefaultPolicy %q (must be allow or deny)"
//   "security: ReplayWindow %s (must not be negative)"
//   "security: AllowRegexes: compile %q: <compiler message>", then DenyRegexes
//   "security: AllowGlobs[%q]: syntax error in pattern", then DenyGlobs
// A null logger selects the process-wide default.
Result<std::shared_ptr<SecurityEnforcer>> NewSecurityEnforcer(SecurityPolicy policy, logging::LoggerPtr log);

}  // namespace ombrix::agent

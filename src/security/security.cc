#include "security/security.h"

#include <openssl/crypto.h>
#include <re2/re2.h>

#include <cstdint>

#include "common/encoding.h"
#include "common/gotext.h"
#include "messages/signing.h"
#include "security/glob.h"

namespace ombrix::security {
namespace {

constexpr int64_t kDefaultMaxArgsBytes = 65536;

Result<std::vector<std::unique_ptr<re2::RE2>>> compileRegexes(const std::vector<std::string>& patterns,
                                                              std::string_view field) {
  RE2::Options opts;
  opts.set_log_errors(false);
  std::vector<std::unique_ptr<re2::RE2>> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    auto re = std::make_unique<re2::RE2>(p, opts);
    if (!re->ok()) {
      Error cause = Error::New(re->error());
      Error compile = Error::Wrapped("compile " + Quote(p) + ": " + cause.message(), cause);
      return Fail(Wrap("security: " + std::string(field), compile));
    }
    out.push_back(std::move(re));
  }
  return out;
}

Error checkGlobs(const std::vector<std::string>& patterns, std::string_view field) {
  for (const auto& p : patterns) {
    if (Error err = CheckGlob(p)) return Wrap("security: " + std::string(field) + "[" + Quote(p) + "]", err);
  }
  return Error();
}

bool AnyGlobMatches(const std::vector<std::string>& patterns, const std::string& command) {
  for (const auto& p : patterns) {
    // Patterns were checked at construction, so a match result is all there is.
    auto m = GlobMatch(p, command);
    if (m && *m) return true;
  }
  return false;
}

// An absolute path without empty, "." or ".." segments and without a
// trailing slash ("/" itself is clean): the one name the rules see for a file.
bool IsCleanAbsolutePath(std::string_view path) {
  if (path == "/") return true;
  size_t begin = 1;
  for (;;) {
    const size_t slash = path.find('/', begin);
    const std::string_view segment = path.substr(begin, slash == std::string_view::npos ? slash : slash - begin);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    begin = slash + 1;
  }
}

bool AnyRegexMatches(const std::vector<std::unique_ptr<re2::RE2>>& regexes, const std::string& line) {
  for (const auto& re : regexes) {
    if (RE2::PartialMatch(line, *re)) return true;
  }
  return false;
}

}  // namespace

const Error& ErrTimeoutOutOfRange() {
  static const Error err = Error::New("security: timeout_seconds outside the signed 32-bit range");
  return err;
}

const Error& ErrLineFeedInField() {
  static const Error err = Error::New("security: request field holds a line feed");
  return err;
}

const Error& ErrReplayedMessage() {
  static const Error err = Error::New("security: replayed message id");
  return err;
}

const Error& ErrInvalidSignature() {
  static const Error err = Error::New("security: invalid HMAC signature");
  return err;
}

const Error& ErrPrincipalNotAllowed() {
  static const Error err = Error::New("security: principal not in allowlist");
  return err;
}

const Error& ErrCommandBlocked() {
  static const Error err = Error::New("security: command blocked by policy");
  return err;
}

const Error& ErrArgsTooLong() {
  static const Error err = Error::New("security: command args exceed MaxArgsBytes");
  return err;
}

Result<std::shared_ptr<SecurityEnforcer>> NewSecurityEnforcer(SecurityPolicy policy, logging::LoggerPtr log) {
  if (policy.MaxArgsBytes == 0) policy.MaxArgsBytes = kDefaultMaxArgsBytes;
  if (policy.DefaultPolicy.empty()) policy.DefaultPolicy = kPolicyDeny;
  if (policy.SignedForm.empty()) policy.SignedForm = kSignedFormV1;
  if (!policy.WallNow) policy.WallNow = SystemNow;
  if (policy.DefaultPolicy != kPolicyAllow && policy.DefaultPolicy != kPolicyDeny) {
    return Fail("security: DefaultPolicy " + Quote(policy.DefaultPolicy) + " (must be allow or deny)");
  }
  if (policy.ReplayWindow < Duration::zero()) {
    return Fail("security: ReplayWindow " + FormatDuration(policy.ReplayWindow) + " (must not be negative)");
  }
  if (policy.SignedForm != kSignedFormV1 && policy.SignedForm != kSignedFormV2) {
    return Fail("security: SignedForm " + Quote(policy.SignedForm) + " (must be v1 or v2)");
  }
  if (policy.ClockSkew < Duration::zero()) {
    return Fail("security: ClockSkew " + FormatDuration(policy.ClockSkew) + " (must not be negative)");
  }
  if (policy.MaxRequestAge <= Duration::zero()) {
    return Fail("security: MaxRequestAge " + FormatDuration(policy.MaxRequestAge) + " (must be positive)");
  }
  auto keys = KeyRing::New(policy.HMACSecret, policy.HMACSecretNext, policy.TrustedKeys);
  if (!keys) return Fail(Wrap("security", keys.error()));
  if (policy.SignedForm == kSignedFormV2 && keys->empty()) {
    return Fail("security: SignedForm v2 without a key: no request could be accepted");
  }
  auto allow = compileRegexes(policy.CommandRules.AllowRegexes, "AllowRegexes");
  if (!allow) return Fail(allow.error());
  auto deny = compileRegexes(policy.CommandRules.DenyRegexes, "DenyRegexes");
  if (!deny) return Fail(deny.error());
  if (Error err = checkGlobs(policy.CommandRules.AllowGlobs, "AllowGlobs")) return Fail(err);
  if (Error err = checkGlobs(policy.CommandRules.DenyGlobs, "DenyGlobs")) return Fail(err);
  std::unique_ptr<ReplayGuard> replay;
  if (policy.ReplayWindow > Duration::zero()) {
    replay = std::make_unique<ReplayGuard>(policy.ReplayWindow, kMaxReplayEntries, policy.Now);
  }
  return std::make_shared<SecurityEnforcer>(std::move(policy), logging::OrDefault(std::move(log)), std::move(*allow),
                                            std::move(*deny), std::move(replay), std::move(*keys));
}

SecurityEnforcer::SecurityEnforcer(SecurityPolicy policy, logging::LoggerPtr log,
                                   std::vector<std::unique_ptr<re2::RE2>> allow,
                                   std::vector<std::unique_ptr<re2::RE2>> deny, std::unique_ptr<ReplayGuard> replay,
                                   KeyRing keys)
    : policy_(std::move(policy)),
      log_(logging::OrDefault(std::move(log))),
      compiledAllowRegex_(std::move(allow)),
      compiledDenyRegex_(std::move(deny)),
      replay_(std::move(replay)),
      keys_(std::move(keys)),
      // In whole seconds, as issued_at is: a request signed after the start
      // within its first second must not read as issued before it.
      started_(Time::FromUnix((policy_.WallNow ? policy_.WallNow() : SystemNow()).UnixSeconds(), 0)),
      singleUse_(policy_.MaxSingleUseEntries > 0 ? policy_.MaxSingleUseEntries : kMaxSingleUseEntries) {}

SecurityEnforcer::~SecurityEnforcer() = default;

Error SecurityEnforcer::Validate(const Context& ctx, const messages::CommandRequest& req) const {
  const bool v2 = messages::UsesSignedFormV2(req);
  Validity validity;
  Error err = checkTimeout(req);
  if (!err) err = checkLineFields(req);
  if (!err) err = v2 ? checkIntent(req, &validity) : checkHMAC(req);
  if (!err) err = checkPrincipal(req);
  if (!err) err = checkCommand(req);
  if (!err) err = checkArgsLength(req);
  // Last, so that only a request accepted on every other count is remembered.
  if (!err) err = v2 ? checkSingleUse(req.MessageID, validity) : checkReplay(req);
  audit(ctx, req, err);
  return err;
}

Error SecurityEnforcer::checkTimeout(const messages::CommandRequest& req) const {
  // The signature covers the low 32 bits only: beyond this range two values
  // would share one signature.
  if (req.TimeoutSeconds < INT32_MIN || req.TimeoutSeconds > INT32_MAX) return ErrTimeoutOutOfRange();
  return Error();
}

Error SecurityEnforcer::checkLineFields(const messages::CommandRequest& req) const {
  // The canonical form ends these fields at a line feed; with one inside,
  // "principal a, command \"b\\nCommand:c\"" and "principal \"a\\nCommand:b\", command
  // c" would share a signature. Arguments and environment are length-prefixed.
  for (const std::string* field : {&req.MessageID, &req.Principal, &req.Command, &req.WorkingDir, &req.User}) {
    if (field->find('\n') != std::string::npos) return ErrLineFeedInField();
  }
  return Error();
}

bool SecurityEnforcer::sameMAC(std::string_view given, std::string_view want) {
  return given.size() == want.size() && !want.empty() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

Error SecurityEnforcer::checkHMAC(const messages::CommandRequest& req) const {
  if (policy_.SignedForm == kSignedFormV2) return ErrSignedFormRequired();
  if (policy_.HMACSecret.empty()) return Error();
  auto given = HexDecode(req.Signature);
  if (!given) return ErrInvalidSignature();
  const std::string form = messages::CanonicalForm(req);
  for (const std::string* key : {&policy_.HMACSecret, &policy_.HMACSecretNext}) {
    if (!key->empty() && sameMAC(*given, messages::HmacSha256(*key, form))) return Error();
  }
  return ErrInvalidSignature();
}

Error SecurityEnforcer::checkPrincipal(const messages::CommandRequest& req) const {
  if (policy_.PrincipalAllowlist.empty()) return Error();
  for (const auto& p : policy_.PrincipalAllowlist) {
    if (p == req.Principal) return Error();
  }
  return ErrPrincipalNotAllowed();
}

Error SecurityEnforcer::checkCommand(const messages::CommandRequest& req) const {
  const auto& rules = policy_.CommandRules;
  std::string line;
  if (!compiledDenyRegex_.empty() || !compiledAllowRegex_.empty()) {
    line = req.Command;
    for (const auto& a : req.Args) line.append(" ").append(a);
  }
  // "//bin/rm", "/bin/./rm" and "/bin/../bin/rm" name the file a deny glob
  // "/bin/rm" is meant for; only the clean spelling is let through to the rules.
  if (req.Command.starts_with('/') && !IsCleanAbsolutePath(req.Command)) return ErrCommandBlocked();
  if (AnyGlobMatches(rules.DenyGlobs, req.Command)) return ErrCommandBlocked();
  if (AnyRegexMatches(compiledDenyRegex_, line)) return ErrCommandBlocked();
  if (AnyGlobMatches(rules.AllowGlobs, req.Command)) return Error();
  if (AnyRegexMatches(compiledAllowRegex_, line)) return Error();
  return policy_.DefaultPolicy == kPolicyDeny ? ErrCommandBlocked() : Error();
}

Error SecurityEnforcer::checkArgsLength(const messages::CommandRequest& req) const {
  int64_t total = 0;
  for (const auto& a : req.Args) {
    total += static_cast<int64_t>(a.size());
    if (total > policy_.MaxArgsBytes) return ErrArgsTooLong();
  }
  return Error();
}

Error SecurityEnforcer::checkReplay(const messages::CommandRequest& req) const {
  if (replay_ && !replay_->Admit(req.MessageID)) return ErrReplayedMessage();
  return Error();
}

std::map<std::string, std::string> SecurityEnforcer::AppliedEnv(const std::map<std::string, std::string>& env) const {
  std::map<std::string, std::string> out;
  if (policy_.EnvVarAllowlist.empty() || env.empty()) return out;
  for (const auto& name : policy_.EnvVarAllowlist) {
    if (auto it = env.find(name); it != env.end()) out.insert(*it);
  }
  return out;
}

void SecurityEnforcer::audit(const Context& ctx, const messages::CommandRequest& req, const Error& err) const {
  const bool v2 = messages::UsesSignedFormV2(req);
  if (!err && !v2) {
    log_->Info(ctx, "security: command allowed",
               {{"principal", req.Principal}, {"command", req.Command}, {"message_id", req.MessageID}});
  } else if (!err) {
    log_->Info(ctx, "security: command allowed",
               {{"principal", req.Principal},
                {"command", req.Command},
                {"message_id", req.MessageID},
                {"key_id", req.KeyID}});
  } else if (!v2) {
    log_->Warn(ctx, "security: command rejected",
               {{"principal", req.Principal},
                {"command", req.Command},
                {"message_id", req.MessageID},
                {"reason", err.message()}});
  } else {
    log_->Warn(ctx, "security: command rejected",
               {{"principal", req.Principal},
                {"command", req.Command},
                {"message_id", req.MessageID},
                {"key_id", req.KeyID},
                {"reason", err.message()}});
  }
}

}  // namespace ombrix::security

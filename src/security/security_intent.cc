// The enforcer's checks of a second-form request: that it is meant for this
// agent, now, under a key this agent trusts for its principal, and once.
#include "security/security.h"

#include "common/encoding.h"
#include "messages/signing.h"

namespace ombrix::security {

const Error& ErrSignedFormRequired() {
  static const Error err = Error::New("security: signed form v2 required");
  return err;
}

const Error& ErrUnsupportedAlgorithm() {
  static const Error err = Error::New("security: unsupported signature algorithm");
  return err;
}

const Error& ErrOtherCluster() {
  static const Error err = Error::New("security: request addressed to another cluster");
  return err;
}

const Error& ErrOtherAgent() {
  static const Error err = Error::New("security: request addressed to another agent");
  return err;
}

const Error& ErrMalformedValidity() {
  static const Error err = Error::New("security: issued_at or expires_at malformed or out of order");
  return err;
}

const Error& ErrValidityTooLong() {
  static const Error err = Error::New("security: request valid for longer than maxrequestage");
  return err;
}

const Error& ErrIssuedInFuture() {
  static const Error err = Error::New("security: request issued in the future");
  return err;
}

const Error& ErrRequestExpired() {
  static const Error err = Error::New("security: request expired");
  return err;
}

const Error& ErrIssuedBeforeStart() {
  static const Error err = Error::New("security: request issued before the agent started");
  return err;
}

const Error& ErrUnknownKey() {
  static const Error err = Error::New("security: unknown key id");
  return err;
}

const Error& ErrKeyNotForPrincipal() {
  static const Error err = Error::New("security: key not trusted for this principal");
  return err;
}

const Error& ErrInvalidEd25519Signature() {
  static const Error err = Error::New("security: invalid Ed25519 signature");
  return err;
}

const Error& ErrBusy() {
  static const Error err = Error::New("security: busy: too many unexpired requests remembered");
  return err;
}

Error SecurityEnforcer::checkIntent(const messages::CommandRequest& req, Validity* validity) const {
  // Cheap checks first: a request for someone else, or for another time,
  // costs no signature verification.
  if (Error err = checkBinding(req.Algorithm, req.TargetCluster, req.TargetAgentID)) return err;
  if (Error err = checkValidity(req.IssuedAt, req.ExpiresAt, validity)) return err;
  return verifySignature(req.Algorithm, req.KeyID, req.Principal, req.Signature, messages::CanonicalFormV2(req));
}

Error SecurityEnforcer::checkBinding(std::string_view algorithm, std::string_view cluster,
                                     std::string_view agent_id) const {
  if (algorithm != messages::kAlgorithmHMACSHA256 && algorithm != messages::kAlgorithmEd25519) {
    return ErrUnsupportedAlgorithm();
  }
  if (cluster != policy_.ClusterName) return ErrOtherCluster();
  if (agent_id != policy_.AgentID) return ErrOtherAgent();
  return Error();
}

Error SecurityEnforcer::checkValidity(std::string_view issued_at, std::string_view expires_at,
                                      Validity* validity) const {
  const Result<Time> issued = messages::ParseRequestTime(issued_at);
  const Result<Time> expires = messages::ParseRequestTime(expires_at);
  if (!issued || !expires || *expires < *issued) return ErrMalformedValidity();
  if (*expires - *issued > policy_.MaxRequestAge) return ErrValidityTooLong();
  const Time now = policy_.WallNow();
  if (*issued - now > policy_.ClockSkew) return ErrIssuedInFuture();
  if (now > *expires) return ErrRequestExpired();
  // What the agent accepted before it started is forgotten; what was issued
  // before then (less the signers' allowed skew) is refused instead.
  if (started_ - *issued > policy_.ClockSkew) return ErrIssuedBeforeStart();
  *validity = Validity{now, *expires};
  return Error();
}

Error SecurityEnforcer::verifySignature(std::string_view algorithm, const std::string& key_id,
                                         const std::string& principal, std::string_view signature,
                                         const std::string& form) const {
  if (algorithm == messages::kAlgorithmHMACSHA256) {
    const std::string* key = keys_.HMACKey(key_id);
    if (key == nullptr) return ErrUnknownKey();
    auto given = HexDecode(signature);
    if (!given || !sameMAC(*given, messages::HmacSha256(*key, form))) return ErrInvalidSignature();
    return Error();
  }
  const OperatorKey* key = keys_.Ed25519Key(key_id);
  if (key == nullptr) return ErrUnknownKey();
  if (!key->principals.contains(principal)) return ErrKeyNotForPrincipal();
  auto given = HexDecode(signature);
  if (!given || !key->key.Verify(form, *given)) return ErrInvalidEd25519Signature();
  return Error();
}

Error SecurityEnforcer::checkSingleUse(const std::string& message_id, const Validity& validity) const {
  switch (singleUse_.Admit(message_id, validity.expires, validity.now)) {
    case SingleUseGuard::Admission::Admitted:
      return Error();
    case SingleUseGuard::Admission::Replayed:
      return ErrReplayedMessage();
    case SingleUseGuard::Admission::Full:
      return ErrBusy();
    case SingleUseGuard::Admission::Forgotten:
      return ErrRequestExpired();
  }
  return ErrBusy();
}

}  // namespace ombrix::security

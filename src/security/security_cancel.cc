// The enforcer's checks of a cancel request: signed like a second-form
// command (its own signed form), for a command that is here, by someone who
// may end it, once.
#include "security/security.h"

#include <algorithm>

#include "messages/signing.h"

namespace ombrix::security {

const Error& ErrCancelNotSigned() {
  static const Error err = Error::New("security: cancel not signed");
  return err;
}

const Error& ErrCancelNotAllowed() {
  static const Error err = Error::New("security: principal may not cancel this command");
  return err;
}

bool SecurityEnforcer::acceptsUnsigned() const {
  return policy_.HMACSecret.empty() && policy_.SignedForm == kSignedFormV1;
}

Error SecurityEnforcer::ValidateCancel(const Context& ctx, const messages::CancelRequest& req,
                                       const CommandLookup& lookup) const {
  const bool is_signed = messages::IsSignedCancel(req);
  Validity validity;
  Error err;
  if (is_signed) {
    err = checkSignedCancel(req, &validity);
  } else if (!acceptsUnsigned()) {
    err = ErrCancelNotSigned();
  }
  if (!err) {
    Result<std::string> owner = lookup(req.CommandID);
    err = owner ? checkCancelPrincipal(req, *owner) : owner.error();
  }
  // Last, so that only a cancel accepted on every other count is remembered.
  if (!err && is_signed) err = checkSingleUse(req.MessageID, validity);
  auditCancel(ctx, req, err);
  return err;
}

Error SecurityEnforcer::checkSignedCancel(const messages::CancelRequest& req, Validity* validity) const {
  if (Error err = checkBinding(req.Algorithm, req.TargetCluster, req.TargetAgentID)) return err;
  if (Error err = checkValidity(req.IssuedAt, req.ExpiresAt, validity)) return err;
  return verifySignature(req.Algorithm, req.KeyID, req.Principal, req.Signature, messages::CanonicalCancelForm(req));
}

Error SecurityEnforcer::checkCancelPrincipal(const messages::CancelRequest& req, const std::string& owner) const {
  if (req.Principal == owner) return Error();
  const auto& may = policy_.CancelPrincipals;
  if (std::find(may.begin(), may.end(), req.Principal) != may.end()) return Error();
  return ErrCancelNotAllowed();
}

void SecurityEnforcer::auditCancel(const Context& ctx, const messages::CancelRequest& req, const Error& err) const {
  if (!err) {
    log_->Info(ctx, "security: cancel allowed",
               {{"principal", req.Principal},
                {"message_id", req.MessageID},
                {"command_id", req.CommandID},
                {"key_id", req.KeyID}});
    return;
  }
  log_->Warn(ctx, "security: cancel rejected",
             {{"principal", req.Principal},
              {"message_id", req.MessageID},
              {"command_id", req.CommandID},
              {"key_id", req.KeyID},
              {"reason", err.message()}});
}

}  // namespace ombrix::security

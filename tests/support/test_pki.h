// A throw-away certificate authority for TLS tests, made with OpenSSL in a
// directory the caller owns.
//
// MakeTestPKI writes PEM files: a CA, a broker certificate for
// 127.0.0.1, "localhost" and "broker.test", client certificates (one valid,
// one expired) and a second CA that signed nothing here. Keys are P-256 and
// written 0600. Everything is valid from an hour ago for a day, except the
// expired certificate, which ended an hour ago.
#pragma once

#include <string>

#include "common/error.h"

namespace ombrix::testing {

struct TestPKI {
  std::string ca_cert;
  std::string other_ca_cert;  // trusts nothing of the others
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string expired_client_cert, expired_client_key;
};

Result<TestPKI> MakeTestPKI(const std::string& dir);

}  // namespace ombrix::testing

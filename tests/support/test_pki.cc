#include "tests/support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace ombrix::testing {
namespace {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using CertPtr = std::unique_ptr<X509, X509Deleter>;

struct Issued {
  KeyPtr key;
  CertPtr cert;
};

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for a new key, signed by issuer (itself when null), valid
// between valid_from and valid_until seconds from now.
Issued Issue(const char* common_name, const Issued* issuer, bool ca, const char* alt_names, long serial,
             long valid_from, long valid_until) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) return {};
  X509* c = out.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), valid_from);
  X509_gmtime_adj(X509_getm_notAfter(c), valid_until);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : c;
  EVP_PKEY* issuer_key = issuer != nullptr ? issuer->key.get() : out.key.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  bool ok = AddExtension(c, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") &&
            AddExtension(c, issuer_cert, NID_key_usage,
                         ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment") &&
            AddExtension(c, issuer_cert, NID_subject_key_identifier, "hash");
  if (ok && !ca) ok = AddExtension(c, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  if (ok && alt_names != nullptr) ok = AddExtension(c, issuer_cert, NID_subject_alt_name, alt_names);
  if (!ok || X509_sign(c, issuer_key, EVP_sha256()) == 0) return {};
  return out;
}

bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok && chmod(path.c_str(), 0600) == 0;
}

}  // namespace

Result<TestPKI> MakeTestPKI(const std::string& dir) {
  constexpr long kHour = 3600;
  const Issued ca = Issue("ombrix test ca", nullptr, true, nullptr, 1, -kHour, 24 * kHour);
  const Issued other = Issue("ombrix other ca", nullptr, true, nullptr, 2, -kHour, 24 * kHour);
  if (!ca.cert || !other.cert) return Fail("test pki: cannot make the authorities");
  const Issued server =
      Issue("broker", &ca, false, "DNS:localhost,DNS:broker.test,IP:127.0.0.1", 3, -kHour, 24 * kHour);
  const Issued client = Issue("agent", &ca, false, nullptr, 4, -kHour, 24 * kHour);
  const Issued expired = Issue("expired agent", &ca, false, nullptr, 5, -2 * kHour, -kHour);
  if (!server.cert || !client.cert || !expired.cert) return Fail("test pki: cannot issue the certificates");
  TestPKI p{dir + "/ca.pem",     dir + "/other-ca.pem", dir + "/server.pem",          dir + "/server.key",
            dir + "/client.pem", dir + "/client.key",   dir + "/expired-client.pem", dir + "/expired-client.key"};
  const bool ok = WriteCert(p.ca_cert, ca.cert.get()) && WriteCert(p.other_ca_cert, other.cert.get()) &&
                  WriteCert(p.server_cert, server.cert.get()) && WriteKey(p.server_key, server.key.get()) &&
                  WriteCert(p.client_cert, client.cert.get()) && WriteKey(p.client_key, client.key.get()) &&
                  WriteCert(p.expired_client_cert, expired.cert.get()) &&
                  WriteKey(p.expired_client_key, expired.key.get());
  if (!ok) return Fail("test pki: cannot write the files to " + dir);
  return p;
}

}  // namespace ombrix::testing

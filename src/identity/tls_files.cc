#include "identity/tls_files.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "common/gotext.h"
#include "identity/file_read.h"

namespace ombrix::identity {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

BioPtr MemoryBio(const std::string& data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// The first certificate in PEM text, or null.
X509Ptr FirstCertificate(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

// Refuses a pass phrase: an encrypted key is not read, and nothing prompts.
int NoPassphrase(char*, int, int, void*) { return -1; }

std::string FormatASN1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable time";
  return FormatRFC3339SecondsUTC(Time::FromUnix(timegm(&tm), 0));
}

}  // namespace

Error CheckCAFile(const std::string& path) {
  std::string pem;
  if (Error err = ReadSmallFile(path, kMaxPEMFileBytes, Access::kAny, pem)) return err;
  if (!FirstCertificate(pem)) return Error::New("no PEM certificate in it");
  return Error();
}

Error CheckClientCertificate(const std::string& path, Time now) {
  std::string pem;
  if (Error err = ReadSmallFile(path, kMaxPEMFileBytes, Access::kAny, pem)) return err;
  X509Ptr cert = FirstCertificate(pem);
  if (!cert) return Error::New("no PEM certificate in it");
  time_t at = static_cast<time_t>(now.UnixSeconds());
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &at) <= 0) {
    return Error::New("certificate expired at " + FormatASN1Time(X509_get0_notAfter(cert.get())));
  }
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &at) > 0) {
    return Error::New("certificate not valid before " + FormatASN1Time(X509_get0_notBefore(cert.get())));
  }
  return Error();
}

Error CheckClientKey(const std::string& key_path, const std::string& cert_path) {
  SecretText pem;
  if (Error err = ReadSmallFile(key_path, kMaxPEMFileBytes, Access::kPrivate, pem.text)) return err;
  BioPtr bio = MemoryBio(pem.text);
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return Error::New("no unencrypted PEM private key in it");
  std::string cert_pem;
  X509Ptr cert;
  if (!ReadSmallFile(cert_path, kMaxPEMFileBytes, Access::kAny, cert_pem)) cert = FirstCertificate(cert_pem);
  if (!cert || X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("does not match the certificate in " + Quote(cert_path));
  }
  return Error();
}

}  // namespace ombrix::identity

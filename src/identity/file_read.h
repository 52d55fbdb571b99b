// Bounded reads of the small files that hold keys and certificates.
#pragma once

#include <openssl/crypto.h>

#include <string>

#include "common/error.h"

namespace ombrix::identity {

// Text that is wiped when it goes away: for file content with secrets.
struct SecretText {
  std::string text;
  SecretText() = default;
  explicit SecretText(std::string t) : text(std::move(t)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

enum class Access {
  kAny,      // certificates: anyone may read them
  kPrivate,  // keys: refused when other users may access the file
};

// The content of the regular file at path, at most limit bytes. Errors:
// "open: %s", "not a regular file", "mode %04o lets other users at it;
// chmod 600 it" (kPrivate), "read: %s", "more than %d bytes".
Error ReadSmallFile(const std::string& path, size_t limit, Access access, std::string& out);

}  // namespace ombrix::identity

#include "tools/ombrix-cmd/keygen.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/shell_word.h"
#include "messages/ed25519.h"
#include "messages/signing.h"

namespace ombrix::cmd {
namespace {

Error WriteNewPrivateFile(const std::string& path, const std::string& data) {
  // O_EXCL: a key is never overwritten, and a link planted at path is not followed.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::New(fmt::format("create {}: {}", path, std::strerror(errno)));
  Error err;
  // The mode holds whatever the umask.
  if (fchmod(fd, 0600) != 0) err = Error::New(fmt::format("write {}: {}", path, std::strerror(errno)));
  for (size_t off = 0; !err && off < data.size();) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Error::New(fmt::format("write {}: {}", path, std::strerror(errno)));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && fsync(fd) != 0) err = Error::New(fmt::format("write {}: {}", path, std::strerror(errno)));
  if (close(fd) != 0 && !err) err = Error::New(fmt::format("write {}: {}", path, std::strerror(errno)));
  if (err) unlink(path.c_str());
  return err;
}

// A YAML flow-sequence item: plain when that reads back as the same text.
std::string YAMLItem(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_of(":#,[]{}&*!|>'\"%@` \t\\") == std::string::npos &&
                     s.find_first_of("-?") != 0;
  return plain ? s : Quote(s);
}

}  // namespace

Result<std::string> Keygen(const KeygenOptions& opts) {
  auto key = messages::Ed25519PrivateKey::Generate();
  if (!key) return Fail(key.error());
  const messages::Ed25519PublicKey pub = key->PublicKey();
  const std::string key_id = opts.key_id.empty() ? pub.Fingerprint() : opts.key_id;
  if (!messages::IsKeyID(key_id)) {
    return Fail("key id " + Quote(key_id) + ": must be 1 to 128 printable ASCII characters without spaces");
  }
  std::string pem = key->PEM();
  const Error err = pem.empty() ? Error::New("encode the private key: the crypto library failed")
                                : WriteNewPrivateFile(opts.out, pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (err) return Fail(err);

  const std::string principal = opts.principal.empty() ? "ops" : opts.principal;
  return fmt::format(
      "Private key written to {out} (mode 0600). Keep it to yourself.\n"
      "\n"
      "Public key (fingerprint {fingerprint}):\n"
      "{pem}"
      "\n"
      "To make an agent trust it for the principal {principal}, add to the security section of its\n"
      "configuration (and restart it); signedform: v2 refuses every request not signed the second way:\n"
      "\n"
      "security:\n"
      "  signedform: v2\n"
      "  trustedkeys:\n"
      "    - id: {id}\n"
      "      principals: [{principal_item}]\n"
      "      publickey: {base64}\n"
      "\n"
      "Then sign with:\n"
      "  ombrix-cmd --key-file {out_arg} --key-id {id_arg} --principal {principal_arg} --agent ID -- COMMAND...\n",
      fmt::arg("out", opts.out), fmt::arg("fingerprint", pub.Fingerprint()), fmt::arg("pem", pub.PEM()),
      fmt::arg("principal", Quote(principal)), fmt::arg("id", YAMLItem(key_id)),
      fmt::arg("principal_item", YAMLItem(principal)), fmt::arg("base64", pub.Base64()),
      fmt::arg("out_arg", ShellWord(opts.out)), fmt::arg("id_arg", ShellWord(key_id)),
      fmt::arg("principal_arg", ShellWord(principal)));
}

}  // namespace ombrix::cmd

#include "identity/seed_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/mkdir_all.h"
#include "common/path.h"
#include "identity/file_read.h"

namespace ombrix::identity {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<Seed> ParseSeedFile(std::string_view content) {
  if (content.size() > kMaxSeedFileBytes) return Fail(fmt::format("more than {} bytes", kMaxSeedFileBytes));
  while (!content.empty() && IsSpace(content.front())) content.remove_prefix(1);
  while (!content.empty() && IsSpace(content.back())) content.remove_suffix(1);
  if (content.empty()) return Fail("empty");
  return DecodeUserSeed(content);
}

Result<Seed> ReadSeedFile(const std::string& path) {
  SecretText content;
  if (Error err = ReadSmallFile(path, kMaxSeedFileBytes, Access::kPrivate, content.text)) return Fail(err);
  return ParseSeedFile(content.text);
}

Result<std::string> SeedFilePublicKey(const std::string& path) {
  Result<Seed> seed = ReadSeedFile(path);
  if (!seed) return Fail(seed.error());
  return UserPublicKey(*seed);
}

Result<std::string> CreateSeedFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return Fail(path + " already exists; remove it to make a new identity");
  if (errno != ENOENT) return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  Result<Seed> seed = NewSeed();
  if (!seed) return Fail(seed.error());
  Result<std::string> public_key = UserPublicKey(*seed);
  if (!public_key) return Fail(public_key.error());
  if (Error err = MkdirAll(ParentDir(path), 0755)) return Fail(err);
  SecretText content;
  content.text.reserve(kUserSeedChars + 1);  // no reallocation leaves a copy behind
  {
    SecretText text{EncodeUserSeed(*seed)};
    content.text.append(text.text).append("\n");
  }
  if (Error err = ReplaceFileAtomically(path, content.text, 0600)) return Fail(err);
  return public_key;
}

}  // namespace ombrix::identity

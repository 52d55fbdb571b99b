// Load: defaults, then the YAML file, then the environment, decoded and
// validated.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/gotext.h"
#include "common/path.h"
#include "config/codec.h"
#include "config/config.h"
#include "config/defaults.h"
#include "config/env.h"
#include "config/inspect.h"
#include "config/yaml_reader.h"

extern char** environ;

namespace ombrix::config {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<Node> ReadYAMLFile(const std::string& path) {
  Result<std::string> data = ReadFile(CleanPath(path));
  if (!data) return Fail(data.error());
  return ParseYAMLDocument(*data);
}

Result<Config> decodeValidated(const Node& store) {
  Result<Config> cfg = DecodeTree(store);
  if (!cfg) return Fail(Wrap("unmarshal", cfg.error()));
  if (Error err = Validate(*cfg)) return Fail(Wrap("validate", err));
  return cfg;
}

}  // namespace

Result<Config> Load(const std::string& path) { return Load(path, nullptr); }

Result<Config> Load(const std::string& path, LoadTrace* trace) {
  // The defaults layer is an encoding of a record and cannot fail; the
  // "load defaults" and "load env" steps therefore never report.
  Node store = Node::Mapping();
  Node defaults = EncodeTree(defaultConfig());
  SetOrigin(defaults, kOriginDefault);
  Merge(store, std::move(defaults));
  if (!path.empty()) {
    Result<Node> file = ReadYAMLFile(path);
    if (!file) return Fail(Wrap("load yaml " + Quote(path), file.error()));
    SetOrigin(*file, kOriginFile);
    Merge(store, std::move(*file));
  }
  Merge(store, EnvTree(environ));
  if (trace != nullptr) {
    trace->unknown_keys = UnknownFileKeys(store);
    trace->merged = store;
  }
  return decodeValidated(store);
}

Result<Config> LoadDocument(std::string_view yaml) {
  Node store = Node::Mapping();
  Node defaults = EncodeTree(defaultConfig());
  SetOrigin(defaults, kOriginDefault);
  Merge(store, std::move(defaults));
  Result<Node> doc = ParseYAMLDocument(yaml);
  if (!doc) return Fail(Wrap("load yaml", doc.error()));
  SetOrigin(*doc, kOriginFile);
  Merge(store, std::move(*doc));
  return decodeValidated(store);
}

}  // namespace ombrix::config

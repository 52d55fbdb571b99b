#include "nats/subjects.h"

#include <fmt/format.h>

#include "common/gotext.h"

namespace ombrix::nats {

Error validateToken(std::string_view token) {
  if (token.empty()) return Error::New("token must not be empty");
  if (token.find_first_of(". *>") != std::string_view::npos) {
    return Error::New("token " + Quote(token) + " contains forbidden character");
  }
  if (token.find_first_of("\t\r\n") != std::string_view::npos) {
    return Error::New("token " + Quote(token) + " contains whitespace");
  }
  return Error();
}

Result<SubjectBuilder> SubjectBuilder::New(std::string_view cluster) {
  if (cluster.empty()) return Fail("nats: cluster name must not be empty");
  if (Error err = validateToken(cluster)) return Fail(Wrap("nats: cluster name", err));
  return SubjectBuilder(std::string(cluster), "ombrix." + std::string(cluster));
}

std::string SubjectBuilder::Join(std::string_view mid, std::string_view id, std::string_view tail) const {
  std::string s;
  s.reserve(prefix_.size() + mid.size() + id.size() + tail.size());
  s.append(prefix_).append(mid).append(id).append(tail);
  return s;
}

Error SubjectBuilder::Validate(std::string_view subject) const {
  if (subject.empty()) return Error::New("nats: subject must not be empty");
  const bool under_prefix = subject == prefix_ || (subject.size() > prefix_.size() &&
                                                   subject.substr(0, prefix_.size()) == prefix_ &&
                                                   subject[prefix_.size()] == '.');
  if (!under_prefix) {
    return Error::New("nats: subject " + Quote(subject) + " must start with " + Quote(prefix_ + "."));
  }
  if (subject.find_first_of("*>") != std::string_view::npos) {
    return Error::New("nats: subject " + Quote(subject) + " contains wildcard ('*' or '>'); illegal in publish");
  }
  for (size_t i = 0; i < subject.size(); ++i) {
    const auto b = static_cast<unsigned char>(subject[i]);
    if (b < 33 || b > 126) {
      return Error::New(fmt::format("nats: subject {} contains non-printable byte at index {}", Quote(subject), i));
    }
  }
  return Error();
}

}  // namespace ombrix::nats

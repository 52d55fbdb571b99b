// Error values shared by every module.
//
// An Error is a cheap, immutable value. A default-constructed Error means
// success. A failed one carries a message, an optional cause (another Error)
// and an identity: two Errors are the "same" failure when they share the node
// created by Error::New, which is how fixed sentinel failures are recognised
// through any number of wrappings (Is).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ombrix {

class Error {
 public:
  Error() = default;  // success

  // A new failure with its own identity. Sentinels are made once with this and
  // shared (see the function-local statics in the modules that own them).
  static Error New(std::string message);

  // A failure whose full message is given by the caller and whose cause stays
  // reachable through cause() and Is(). Used for templates with "%w" in them.
  static Error Wrapped(std::string message, Error cause);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full message; empty for success.
  const std::string& message() const;
  // The wrapped cause; success when there is none.
  Error cause() const;

  // True when err or any error in its cause chain has target's identity.
  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

// "prefix: <cause message>", keeping the cause. The common way layers name
// themselves on an error they pass on.
Error Wrap(std::string_view prefix, const Error& cause);

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error::New(std::move(message)));
}

}  // namespace ombrix

// Tears nats.c down after the last test, so leak checkers see every
// object of ours released and the library's threads ended.
#include <gtest/gtest.h>

#include "nats/library.h"

namespace {

class NatsLibraryEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { ombrix::nats::LibraryShutdown(std::chrono::seconds(30)); }
};

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new NatsLibraryEnvironment);

}  // namespace

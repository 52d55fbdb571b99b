#include "version/version.h"

#include <gtest/gtest.h>

namespace ombrix::version {
namespace {

TEST(VersionTest, ThreeLinesWithTwoSpacesAfterBuilt) {
  EXPECT_EQ(Text("ombrix-agent"),
            std::string("ombrix-agent ") + Version + "\ncommit: " + GitCommit + "\nbuilt:  " + BuildDate + "\n");
}

}  // namespace
}  // namespace ombrix::version

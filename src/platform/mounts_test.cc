#include "platform/mounts.h"

#include <gtest/gtest.h>

#include "platform/test_tree.h"

namespace ombrix::platform {
namespace {

// A root fs, a data disk mounted at a path with a space, tmpfs, overlay, a
// bind mount of a directory of the data disk, an entry with optional fields,
// the root device mounted whole a second time, and two malformed lines.
constexpr std::string_view kMountInfo =
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "30 27 8:17 / /srv/my\\040data rw,relatime shared:7 master:2 - xfs /dev/sdb1 rw\n"
    "31 27 0:25 / /run rw,nosuid - tmpfs tmpfs rw\n"
    "32 27 0:40 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw,lowerdir=a\n"
    "33 27 8:17 /exports/a /home/a rw,relatime - xfs /dev/sdb1 rw\n"
    "34 27 8:33 /sub /mnt/firstseen rw - ext4 /dev/sdc1 rw\n"
    "35 27 254:0 / /mnt/again rw - ext4 /dev/vda rw\n"
    "garbage line\n"
    "36 27 8:49 / /no/separator rw ext4 /dev/sdd1 rw x y\n"
    "37 27 0:50 / /mnt/nfs rw - nfs4 server:/export rw";

TEST(ParseMountInfo, FieldsEscapesAndOptionalFields) {
  const auto m = ParseMountInfo(kMountInfo);
  ASSERT_EQ(m.size(), 8u);  // the two malformed lines are skipped
  EXPECT_EQ(m[1].Device, "8:17");
  EXPECT_EQ(m[1].Mountpoint, "/srv/my data");
  EXPECT_EQ(m[1].FSType, "xfs");
  EXPECT_EQ(m[1].Source, "/dev/sdb1");
  EXPECT_EQ(m[4].Root, "/exports/a");
  EXPECT_EQ(m[7].Source, "server:/export");  // the last line has no line feed
}

TEST(UnescapeMountField, OctalEscapes) {
  EXPECT_EQ(UnescapeMountField("/a\\040b\\011c\\012d\\134e"), "/a b\tc\nd\\e");
  // Not an escape: kept as written.
  EXPECT_EQ(UnescapeMountField("/a\\04"), "/a\\04");
  EXPECT_EQ(UnescapeMountField("/a\\089"), "/a\\089");
  EXPECT_EQ(UnescapeMountField("\\"), "\\");
}

TEST(DevicePartitions, DevicesOnlyInTableOrderWithoutBindMounts) {
  const auto parts = DevicePartitions(ParseMountInfo(kMountInfo));
  std::vector<std::string> mps;
  for (const auto& p : parts) mps.push_back(p.Mountpoint);
  // /home/a is a bind mount of the already listed /dev/sdb1. /mnt/firstseen
  // shows only a subtree but its device has no other entry, so it stays; a
  // second whole mount of /dev/vda is a real mount and stays too.
  EXPECT_EQ(mps, (std::vector<std::string>{"/", "/srv/my data", "/mnt/firstseen", "/mnt/again"}));
  EXPECT_EQ(parts[1].Device, "/dev/sdb1");
  EXPECT_EQ(parts[1].FSType, "xfs");
}

TEST(ReadPartitions, FileAndRealMachine) {
  TestTree tree;
  auto fixture = ReadPartitions(tree.Write("mountinfo", kMountInfo));
  ASSERT_TRUE(fixture);
  EXPECT_EQ(fixture->size(), 4u);

  auto missing = ReadPartitions(tree.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + tree.Path("none") + ": No such file or directory");

  // This machine may be a container without device-backed mounts.
  auto real = ReadPartitions();
  ASSERT_TRUE(real) << real.error().message();
  for (const auto& p : *real) EXPECT_TRUE(p.Device.starts_with("/dev/")) << p.Device;
}

}  // namespace
}  // namespace ombrix::platform

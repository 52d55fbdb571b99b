#include "platform/disk_usage.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "platform/sys_error.h"

namespace ombrix::platform {
namespace {

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

FsUsage ComputeUsage(uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t frsize) {
  FsUsage u;
  u.TotalBytes = SaturatingMul(blocks, frsize);
  u.UsedBytes = SaturatingMul(bfree < blocks ? blocks - bfree : 0, frsize);
  u.AvailableBytes = SaturatingMul(bavail, frsize);
  // In floating point: the byte sum may not fit 64 bits.
  const double sum = static_cast<double>(u.UsedBytes) + static_cast<double>(u.AvailableBytes);
  if (sum > 0) u.UsedPercent = static_cast<double>(u.UsedBytes) / sum * 100.0;
  return u;
}

Result<FsUsage> Usage(const std::string& mountpoint) {
  struct statvfs st {};
  int rc;
  do {
    rc = statvfs(mountpoint.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(SysError("statvfs", mountpoint, errno));
  // Old filesystems may leave the fragment size unset; the block size is the unit then.
  const uint64_t frsize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return ComputeUsage(st.f_blocks, st.f_bfree, st.f_bavail, frsize);
}

}  // namespace ombrix::platform

#include "tests/support/seccomp_refusal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace ombrix::testing {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "seccomp_refusal: unknown architecture"
#endif

sock_filter Stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return BPF_JUMP(code, k, jt, jf); }
sock_filter Refuse(int err) {
  return Stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA));
}

}  // namespace

struct SeccompRefusal::Program {
  std::vector<sock_filter> code;
  sock_fprog prog{};
};

SeccompRefusal::SeccompRefusal(std::initializer_list<Refusal> refusals) : program_(std::make_unique<Program>()) {
  auto& c = program_->code;
  const sock_filter allow = Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  // Another architecture's calls have other numbers: leave them alone.
  c.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  c.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  c.push_back(allow);
  c.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  auto refuse_call = [&](long nr, int err) {
    c.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    c.push_back(Refuse(err));
  };
  bool clone_pidfd = false;
  for (Refusal r : refusals) {
    switch (r) {
      case Refusal::kCloseRange:
        refuse_call(SYS_close_range, EPERM);
        break;
      case Refusal::kPidfdOpen:
        refuse_call(SYS_pidfd_open, EPERM);
        break;
      case Refusal::kClonePidfd:
        refuse_call(SYS_clone3, ENOSYS);
        clone_pidfd = true;
        break;
    }
  }
  if (clone_pidfd) {
    // Last, as it loads the flags over the call number: clone's first
    // argument holds the flags, CLONE_PIDFD among their low 32 bits.
    c.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3));
    c.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    c.push_back(Jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_PIDFD, 0, 1));
    c.push_back(Refuse(EPERM));
  }
  c.push_back(allow);
  program_->prog.len = static_cast<unsigned short>(c.size());
  program_->prog.filter = c.data();
}

SeccompRefusal::~SeccompRefusal() = default;

int SeccompRefusal::Install() const {
  if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program_->prog) != 0) {
    return errno != 0 ? errno : EINVAL;
  }
  return 0;
}

Error RefuseSystemCalls(std::initializer_list<Refusal> refusals) {
  const SeccompRefusal filter(refusals);
  if (const int err = filter.Install(); err != 0) {
    return Error::New(std::string("install seccomp filter: ") + std::strerror(err));
  }
  return Error();
}

}  // namespace ombrix::testing

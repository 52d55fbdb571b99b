#include "exec/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace ombrix::exec {
namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

// The whole of a small file read through fd from its start; empty on error.
std::string ReadSmall(int fd) {
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::string ReadPath(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() ? ReadSmall(fd.get()) : std::string();
}

std::vector<pid_t> ParsePids(std::string_view text) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && end == line.data() + line.size() && pid > 0) pids.push_back(pid);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return pids;
}

bool IsDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// State and process group of /proc/<pid>/stat: "pid (comm) S ppid pgrp ...",
// comm may hold anything, so the fields are read after the last ')'.
bool StatOf(const char* pid, char* state, pid_t* pgrp) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close = strrchr(buf, ')');
  if (close == nullptr) return false;
  long ppid = 0;
  long group = 0;
  char s = '\0';
  if (sscanf(close + 1, " %c %ld %ld", &s, &ppid, &group) != 3) return false;
  *state = s;
  *pgrp = static_cast<pid_t>(group);
  return true;
}

// The cgroup v2 path of this process in its cgroup namespace ("0::" line).
std::string OwnCgroupPath() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first cgroup2 mount: its root within the hierarchy and its mount point.
bool Cgroup2Mount(std::string* root, std::string* mountpoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, r, mp;
    if (!(head >> id >> parent >> dev >> r >> mp)) continue;
    *root = Unescape(r);
    *mountpoint = Unescape(mp);
    return true;
  }
  return false;
}

bool MarkedDelegated(const std::string& dir) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8];
    const ssize_t n = getxattr(dir.c_str(), name, value, sizeof value);
    if (n == 1 && value[0] == '1') return true;
  }
  return false;
}

}  // namespace

std::string_view MechanismName(TreeMechanism m) {
  return m == TreeMechanism::kCgroup ? "cgroup" : "process group";
}

int64_t CountGroupMembers(pid_t pgid, pid_t except) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int64_t n = 0;
  while (const dirent* e = readdir(proc)) {
    if (!IsDigits(e->d_name)) continue;
    char state = '\0';
    pid_t group = 0;
    if (!StatOf(e->d_name, &state, &group) || group != pgid || state == 'Z' || state == 'X') continue;
    if (atoi(e->d_name) != except) ++n;
  }
  closedir(proc);
  return n;
}

// ---- CommandTree ---------------------------------------------------------

CommandTree::~CommandTree() {
  if (dir_.empty()) return;
  // A cgroup that was killed is not used again: some kernels (6.18 here)
  // compare a clone3 child's cgroup kill count with its parent's cgroup's,
  // and kill at once every process later started into one that was killed.
  if (!killed_ && Empty() && tracking_->GiveBack(dir_, dir_fd_, procs_, events_)) return;
  dir_fd_.reset();
  procs_.reset();
  events_.reset();
  if (rmdir(dir_.c_str()) != 0 && errno != ENOENT) tracking_->Retain(dir_);
}

void CommandTree::Apply(SpawnSpec& spec) const {
  if (mechanism_ == TreeMechanism::kCgroup) {
    spec.cgroup_dir_fd = dir_fd_.get();
    spec.cgroup_procs_fd = procs_.get();
  } else {
    spec.new_process_group = true;
  }
}

void CommandTree::Signal(int sig) {
  if (leader_ <= 0) return;
  if (mechanism_ == TreeMechanism::kProcessGroup) {
    kill(-leader_, sig);
    return;
  }
  if (sig == SIGKILL) {
    // One write ends every member, a process forked meanwhile included.
    UniqueFd kill_fd(open((dir_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
    if (kill_fd.valid() && write(kill_fd.get(), "1", 1) == 1) {
      killed_ = true;
      return;
    }
  }
  for (const pid_t pid : ParsePids(ReadPath(dir_ + "/cgroup.procs"))) kill(pid, sig);
}

int64_t CommandTree::CountOthers(bool leader_reaped) {
  if (leader_ <= 0) return 0;
  if (mechanism_ == TreeMechanism::kProcessGroup) {
    // Once the program is reaped, a group without members has no id in use.
    if (leader_reaped && kill(-leader_, 0) != 0) return 0;
    return CountGroupMembers(leader_, leader_);
  }
  // The usual end, nothing left: one read of the open cgroup.events.
  if (leader_reaped && Empty()) return 0;
  int64_t n = 0;
  for (const pid_t pid : ParsePids(ReadPath(dir_ + "/cgroup.procs"))) n += pid != leader_;
  return n;
}

bool CommandTree::Empty() {
  if (mechanism_ == TreeMechanism::kProcessGroup) return CountGroupMembers(leader_, leader_) == 0;
  // A zombie is no longer a member: "populated 0" once the rest has exited.
  const std::string events = events_.valid() ? ReadSmall(events_.get()) : std::string();
  return events.find("populated 1") == std::string::npos;
}

// ---- ProcessTracking ----------------------------------------------------

std::shared_ptr<ProcessTracking> ProcessTracking::ProcessGroups() {
  return std::shared_ptr<ProcessTracking>(new ProcessTracking(TreeMechanism::kProcessGroup, ""));
}

Result<std::shared_ptr<ProcessTracking>> ProcessTracking::Cgroups(std::string dir) {
  const std::string probe = dir + "/ombrix-probe-" + std::to_string(getpid());
  if (mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) return Fail("mkdir " + probe + ": " + ErrnoText(errno));
  Error err;
  if (access((probe + "/cgroup.kill").c_str(), F_OK) != 0) {
    err = Error::New("no cgroup.kill in " + probe + " (needs Linux 5.14)");
  } else {
    UniqueFd procs(open((probe + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs.valid()) {
      err = Error::New("open " + probe + "/cgroup.procs: " + ErrnoText(errno));
    } else if (Error moved = ProbeCgroupMove(procs.get())) {
      err = Wrap("move a process into " + probe, moved);
    }
  }
  rmdir(probe.c_str());
  if (err) return Fail(err);
  return std::shared_ptr<ProcessTracking>(new ProcessTracking(TreeMechanism::kCgroup, std::move(dir)));
}

std::shared_ptr<ProcessTracking> ProcessTracking::Detect(std::string* why_not) {
  auto groups = [why_not](std::string why) {
    if (why_not != nullptr) *why_not = std::move(why);
    return ProcessGroups();
  };
  const std::string own = OwnCgroupPath();
  if (own.empty() || own[0] != '/') return groups("no cgroup v2 hierarchy");
  std::string root, mountpoint;
  if (!Cgroup2Mount(&root, &mountpoint)) return groups("cgroup v2 is not mounted");
  std::string rel = own;
  if (root != "/") {
    if (!own.starts_with(root) || (own.size() > root.size() && own[root.size()] != '/')) {
      return groups("own cgroup " + own + " lies outside the mounted hierarchy");
    }
    rel = own.substr(root.size());
  }
  const std::string dir = rel == "/" || rel.empty() ? mountpoint : mountpoint + rel;
  // The root of the namespace is the agent's to manage; deeper, only what
  // the service manager delegated.
  if (own != "/" && !MarkedDelegated(dir)) return groups("own cgroup " + dir + " is not delegated to the agent");
  auto cgroups = Cgroups(dir);
  if (!cgroups) return groups(cgroups.error().message());
  return *cgroups;
}

ProcessTracking::~ProcessTracking() {
  removeEmptyRetained();
  MutexLock lock(mu_);
  for (Spare& spare : spare_) {
    spare.dir_fd.reset();
    spare.procs.reset();
    spare.events.reset();
    rmdir(spare.dir.c_str());
  }
}

bool ProcessTracking::GiveBack(const std::string& dir, UniqueFd& dir_fd, UniqueFd& procs, UniqueFd& events) {
  MutexLock lock(mu_);
  if (spare_.size() >= kMaxSpare) return false;
  spare_.push_back(Spare{dir, std::move(dir_fd), std::move(procs), std::move(events)});
  return true;
}

namespace {

// The number of the last command cgroup this process named.
std::atomic<uint64_t> g_command_cgroups{0};
// Names passed over because busy leftovers hold them, before a start fails.
constexpr int kMaxNameAttempts = 64;

std::string CommandCgroupDir(const std::string& parent, pid_t pid, uint64_t n) {
  return parent + "/ombrix-" + std::to_string(pid) + "-" + std::to_string(n);
}

}  // namespace

namespace testing {
uint64_t NextCommandCgroupNumber() { return g_command_cgroups.load() + 1; }
}  // namespace testing

Result<std::unique_ptr<CommandTree>> ProcessTracking::NewTree() {
  if (mechanism_ == TreeMechanism::kProcessGroup) {
    return std::unique_ptr<CommandTree>(new CommandTree(mechanism_, nullptr, "", UniqueFd(), UniqueFd(), UniqueFd()));
  }
  removeEmptyRetained();
  {
    MutexLock lock(mu_);
    if (!spare_.empty()) {
      Spare spare = std::move(spare_.back());
      spare_.pop_back();
      return std::unique_ptr<CommandTree>(new CommandTree(mechanism_, shared_from_this(), std::move(spare.dir),
                                                          std::move(spare.dir_fd), std::move(spare.procs),
                                                          std::move(spare.events)));
    }
  }
  // Numbered across every tracking of this process: a cgroup another one left
  // behind (still busy) keeps its name. A name may also be taken by a cgroup
  // an earlier process with the same pid left (it was killed before it could
  // remove it): an empty one is removed and its name used, a busy one is
  // passed over.
  std::string dir;
  for (int attempt = 1;; ++attempt) {
    dir = CommandCgroupDir(dir_, getpid(), ++g_command_cgroups);
    if (mkdir(dir.c_str(), 0755) == 0) break;
    const int err = errno;
    if (err == EEXIST && rmdir(dir.c_str()) == 0 && mkdir(dir.c_str(), 0755) == 0) break;
    if (err != EEXIST || attempt == kMaxNameAttempts) return Fail("cgroup: mkdir " + dir + ": " + ErrnoText(err));
  }
  UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd procs(dir_fd.valid() ? openat(dir_fd.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC) : -1);
  UniqueFd events(procs.valid() ? openat(dir_fd.get(), "cgroup.events", O_RDONLY | O_CLOEXEC) : -1);
  if (!events.valid()) {
    const int err = errno;
    rmdir(dir.c_str());
    return Fail("cgroup: open " + dir + ": " + ErrnoText(err));
  }
  return std::unique_ptr<CommandTree>(new CommandTree(mechanism_, shared_from_this(), std::move(dir),
                                                      std::move(dir_fd), std::move(procs), std::move(events)));
}

void ProcessTracking::Retain(std::string dir) {
  MutexLock lock(mu_);
  retained_.push_back(std::move(dir));
}

void ProcessTracking::removeEmptyRetained() {
  MutexLock lock(mu_);
  retained_.remove_if([](const std::string& dir) { return rmdir(dir.c_str()) == 0 || errno == ENOENT; });
}

}  // namespace ombrix::exec

#include "systemd/account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/gotext.h"
#include "common/path.h"

namespace ombrix::systemd {
namespace {

// The account the unit runs as: its ids and every group it holds.
struct Account {
  uid_t uid = 0;
  std::vector<gid_t> gids;
};

std::optional<uint32_t> NumericID(const std::string& s) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// getpwnam_r and getgrnam_r need a buffer; entries with many members need a
// large one.
constexpr size_t kEntryBuffer = 1 << 16;

std::optional<passwd> LookUpUser(const std::string& name, std::vector<char>& buf) {
  passwd pw{};
  passwd* found = nullptr;
  buf.assign(kEntryBuffer, 0);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return pw;
}

std::optional<gid_t> LookUpGroup(const std::string& name) {
  if (auto id = NumericID(name)) return static_cast<gid_t>(*id);
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(kEntryBuffer);
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return gr.gr_gid;
}

Result<Account> ResolveAccount(const Params& p) {
  Account a;
  std::vector<char> buf;
  std::optional<passwd> pw = LookUpUser(p.User, buf);
  if (pw) {
    a.uid = pw->pw_uid;
  } else if (auto id = NumericID(p.User)) {
    a.uid = static_cast<uid_t>(*id);  // systemd takes a bare number as it is
  } else {
    return Fail("user " + Quote(p.User) +
                " does not exist: create the account first (useradd --system --no-create-home --shell "
                "/usr/sbin/nologin " +
                p.User + ")");
  }
  const std::optional<gid_t> gid = LookUpGroup(p.Group);
  if (!gid) {
    return Fail("group " + Quote(p.Group) + " does not exist: create it first (groupadd --system " + p.Group + ")");
  }
  a.gids.push_back(*gid);
  if (pw) {
    // systemd gives the process the user's supplementary groups as well.
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw->pw_name, *gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      if (getgrouplist(pw->pw_name, *gid, groups.data(), &n) < 0) n = 0;
    }
    a.gids.insert(a.gids.end(), groups.begin(), groups.begin() + std::max(n, 0));
  }
  return a;
}

// Whether the mode bits of st grant the account the access in want (4 read,
// 1 search), by the class the kernel picks: owner, else group, else other.
bool Grants(const struct stat& st, const Account& a, unsigned want) {
  if (a.uid == 0) return true;
  unsigned bits = st.st_mode & 07;
  if (st.st_uid == a.uid) {
    bits = (st.st_mode >> 6) & 07;
  } else if (std::find(a.gids.begin(), a.gids.end(), st.st_gid) != a.gids.end()) {
    bits = (st.st_mode >> 3) & 07;
  }
  return (bits & want) == want;
}

// "mode 0640, owner root:adm", with numbers for ids that have no name.
std::string Owner(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::vector<char> buf(kEntryBuffer);
  passwd pw{};
  passwd* user = nullptr;
  group gr{};
  group* grp = nullptr;
  std::string owner = getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &user) == 0 && user != nullptr
                          ? std::string(user->pw_name)
                          : std::to_string(st.st_uid);
  owner += ":";
  owner += getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &grp) == 0 && grp != nullptr ? std::string(grp->gr_name)
                                                                                           : std::to_string(st.st_gid);
  return std::string("mode ") + mode + ", owner " + owner;
}

Error CheckConfigReadable(const Params& p, const Account& a) {
  const std::string who = "user " + Quote(p.User) + " (group " + Quote(p.Group) + ")";
  const std::string path = CleanPath(p.ConfigPath.empty() ? kDefaultConfigPath : p.ConfigPath);
  // Every directory on the way is searched, from the root down.
  std::string dir;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    dir = path.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) break;  // the file's own check names what is missing
    if (!Grants(st, a, 1)) {
      return Error::New(who + " cannot enter the directory " + Quote(dir) + " (" + Owner(st) +
                        "): let the group in: chgrp " + p.Group + " " + dir + " && chmod g+x " + dir);
    }
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Error::New("configuration " + Quote(path) + ": " + std::strerror(err) +
                      ": write it first (ombrix-agent bootstrap), then let group " + p.Group + " read it");
  }
  if (!Grants(st, a, 4)) {
    return Error::New(who + " cannot read the configuration " + Quote(path) + " (" + Owner(st) +
                      "): let the group read it: chgrp " + p.Group + " " + path + " && chmod 0640 " + path);
  }
  return Error();
}

Error CheckEnvironmentFile(const std::string& file) {
  if (file.empty() || file[0] == '-') return Error();  // none, or optional
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    const int err = errno;
    return Error::New("environment file " + Quote(file) + ": " + std::strerror(err) +
                      ": create it first (install -m 0600 /dev/null " + file + "), or give \"-" + file +
                      "\" to make it optional");
  }
  if (!S_ISREG(st.st_mode)) return Error::New("environment file " + Quote(file) + " is not a regular file");
  return Error();
}

bool IsRoot(const std::string& user) { return user.empty() || user == "root" || user == "0"; }

}  // namespace

Error CheckCanStart(const Params& p) {
  if (!IsRoot(p.User)) {
    auto account = ResolveAccount(p);
    if (!account) return account.error();
    if (Error err = CheckConfigReadable(p, *account)) return err;
  }
  return CheckEnvironmentFile(p.EnvironmentFile);
}

}  // namespace ombrix::systemd

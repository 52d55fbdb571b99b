#!/usr/bin/env bash
# Installs a built ombrix-agent .deb on this machine with apt-get, runs what it
# installed, then removes and purges it and checks that nothing of it is left.
# The machine ends as it began: the script refuses to run when ombrix-agent is
# already installed, and does not start the agent.
#
#   packaging/try-install.sh build-release/ombrix-agent_<version>_<arch>.deb
set -euo pipefail

deb=${1:?usage: try-install.sh DEB}
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if dpkg-query -W -f='${Status}' ombrix-agent 2>/dev/null | grep -q 'installed'; then
  echo "try-install: ombrix-agent is installed already; remove it first" >&2
  exit 1
fi
log_dir_before=0
[ -e /var/log/ombrix-agent ] && log_dir_before=1

step() { echo "== $*"; }
fail() {
  echo "try-install: $*" >&2
  exit 1
}

step "apt-get install ./$(basename "$deb")"
apt_log=$(mktemp)
trap 'rm -f "$apt_log"' EXIT
if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$(realpath "$deb")" \
  >"$apt_log" 2>&1; then
  cat "$apt_log" >&2
  fail "apt-get install failed"
fi
grep -E 'newly installed|^Setting up|^Unpacking' "$apt_log" || true
dpkg-query -W -f='${Package} ${Version} ${Status}\n' ombrix-agent

step "/usr/bin/ombrix-agent --version"
/usr/bin/ombrix-agent --version
step "man ombrix-agent"
MANPAGER=cat MANWIDTH=80 man ombrix-agent 2>&1 | head -n 8
MANPAGER=cat MANWIDTH=80 man ombrix-cmd >/dev/null 2>&1 || fail "man ombrix-cmd does not show the page"
step "ombrix-agent service install --dry-run"
ombrix-agent service install --dry-run 2>&1
ombrix-agent service install --help | grep -- '--binary' | grep -q '/usr/bin/ombrix-agent' ||
  fail "service install does not default to /usr/bin/ombrix-agent"
[ -d /var/log/ombrix-agent ] || fail "the package did not create /var/log/ombrix-agent"
if [ -e /usr/share/bash-completion/completions/ombrix-agent ]; then
  bash -c 'source /usr/share/bash-completion/completions/ombrix-agent && complete -p ombrix-agent'
fi

# A file left in the log directory: removal keeps it, purge removes it.
$sudo touch /var/log/ombrix-agent/left-behind.log
step "dpkg -r ombrix-agent"
$sudo dpkg -r ombrix-agent
for f in /usr/bin/ombrix-agent /usr/bin/ombrix-cmd /usr/share/man/man8/ombrix-agent.8.gz \
  /usr/share/doc/ombrix-agent/copyright; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
dpkg-query -W -f='${Package} ${Status}\n' ombrix-agent
step "dpkg --purge ombrix-agent"
$sudo dpkg --purge ombrix-agent
if [ "$log_dir_before" -eq 0 ] && [ -e /var/log/ombrix-agent ]; then
  fail "/var/log/ombrix-agent is still there after the purge"
fi
if dpkg-query -W ombrix-agent >/dev/null 2>&1; then fail "dpkg still knows ombrix-agent after the purge"; fi
echo "try-install: installed, ran, removed and purged; nothing of the package is left"

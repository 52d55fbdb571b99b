#!/usr/bin/env bash
# The package's maintainer scripts, run by sh against a fake systemctl and
# deb-systemd-invoke that record their calls: what each script does on a
# first install, an upgrade with the agent running or stopped, a removal and a
# purge, with and without systemd as the running init.
#
#   maintainer_scripts_test.sh DEBIAN_DIR
set -uo pipefail

scripts_dir=${1:?usage: maintainer_scripts_test.sh DEBIAN_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The scripts with the paths they touch moved into the sandbox.
mkdir -p "$tmp/scripts" "$tmp/bin"
for s in postinst prerm postrm; do
  sed -e "s:/run/systemd/system:$tmp/run-systemd:g" -e "s:/var/log/ombrix-agent:$tmp/log:g" \
    "$scripts_dir/$s" >"$tmp/scripts/$s"
done

# is-active answers from a state file; a restart or stop fails on request.
cat >"$tmp/bin/systemctl" <<FAKE
#!/bin/sh
echo "systemctl \$*" >>"$tmp/calls"
case " \$* " in
  *" is-active "*) [ -e "$tmp/active" ] && exit 0; exit 3 ;;
esac
exit 0
FAKE
cat >"$tmp/bin/deb-systemd-invoke" <<FAKE
#!/bin/sh
echo "deb-systemd-invoke \$*" >>"$tmp/calls"
[ -e "$tmp/invoke-fails" ] && exit 1
exit 0
FAKE
chmod +x "$tmp/bin/systemctl" "$tmp/bin/deb-systemd-invoke"

failures=0
passed=0

# check NAME SYSTEMD(yes|no) ACTIVE(yes|no) EXPECTED_STATUS EXPECTED_CALLS SCRIPT ARGS...
# EXPECTED_CALLS is one call per line, empty for none.
check() {
  local name=$1 systemd=$2 active=$3 want_status=$4 want_calls=$5
  shift 5
  rm -rf "$tmp/run-systemd" "$tmp/active" "$tmp/calls"
  touch "$tmp/calls"
  [ "$systemd" = yes ] && mkdir -p "$tmp/run-systemd"
  [ "$active" = yes ] && touch "$tmp/active"
  local script=$1
  shift
  PATH="$tmp/bin:$PATH" sh "$tmp/scripts/$script" "$@" >"$tmp/out" 2>&1
  local status=$?
  local calls
  calls=$(cat "$tmp/calls")
  if [ "$status" -ne "$want_status" ] || [ "$calls" != "$want_calls" ]; then
    echo "FAIL: $name"
    echo "  status $status, want $want_status"
    echo "  calls:"; sed 's/^/    /' "$tmp/calls"
    echo "  want:"; printf '%s\n' "$want_calls" | sed 's/^/    /'
    echo "  output:"; sed 's/^/    /' "$tmp/out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
    passed=$((passed + 1))
  fi
}

reload_and_query="systemctl --system daemon-reload
systemctl --system --quiet is-active ombrix-agent.service"

check "first install touches nothing" yes yes 0 "" postinst configure ""
check "upgrade restarts a running agent" yes yes 0 "$reload_and_query
deb-systemd-invoke restart ombrix-agent.service" postinst configure 0.4.0
check "upgrade leaves a stopped agent stopped" yes no 0 "$reload_and_query" postinst configure 0.4.0
check "upgrade without systemd as init calls nothing" no yes 0 "" postinst configure 0.4.0
touch "$tmp/invoke-fails"
check "a failed restart does not fail the upgrade" yes yes 0 "$reload_and_query
deb-systemd-invoke restart ombrix-agent.service" postinst configure 0.4.0
rm -f "$tmp/invoke-fails"
check "postinst abort-upgrade touches nothing" yes yes 0 "" postinst abort-upgrade 0.5.0
check "postinst refuses an unknown action" yes yes 1 "" postinst frobnicate

check "removal stops a running agent" yes yes 0 "systemctl --system --quiet is-active ombrix-agent.service
deb-systemd-invoke stop ombrix-agent.service" prerm remove
check "removal of a stopped agent stops nothing" yes no 0 \
  "systemctl --system --quiet is-active ombrix-agent.service" prerm remove
check "removal without systemd as init calls nothing" no yes 0 "" prerm remove
check "the old prerm of an upgrade leaves the agent running" yes yes 0 "" prerm upgrade 0.5.0

mkdir -p "$tmp/log"
touch "$tmp/log/agent.log"
check "postrm remove keeps the log directory" yes no 0 "" postrm remove
if [ ! -e "$tmp/log/agent.log" ]; then
  echo "FAIL: postrm remove deleted the log directory"
  failures=$((failures + 1))
fi
check "purge calls nothing" yes no 0 "" postrm purge
if [ -e "$tmp/log" ]; then
  echo "FAIL: purge left the log directory"
  failures=$((failures + 1))
fi
check "purge of an already removed log directory succeeds" yes no 0 "" postrm purge

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]

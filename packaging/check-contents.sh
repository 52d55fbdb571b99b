#!/usr/bin/env bash
# Checks an installed tree (a DESTDIR of `cmake --install`, or an unpacked
# .deb) against what the package must ship, exactly: every file below and
# nothing else, no live configuration under /etc, the log directory present.
#
#   packaging/check-contents.sh ROOT PREFIX [LOGDIR]
#
# PREFIX is the install prefix (/usr for the package); LOGDIR the log
# directory (default /var/log/ombrix-agent). Prints the differences and exits
# 1 when the tree is not as expected.
set -euo pipefail

root=${1:?usage: check-contents.sh ROOT PREFIX [LOGDIR]}
prefix=${2:?usage: check-contents.sh ROOT PREFIX [LOGDIR]}
logdir=${3:-/var/log/ombrix-agent}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

expected=(
  "$prefix/bin/ombrix-agent"
  "$prefix/bin/ombrix-cmd"
  "$prefix/share/man/man8/ombrix-agent.8.gz"
  "$prefix/share/man/man1/ombrix-cmd.1.gz"
  "$prefix/share/doc/ombrix-agent/README.md"
  "$prefix/share/doc/ombrix-agent/docs/configuration.md"
  "$prefix/share/doc/ombrix-agent/docs/protocol.md"
  "$prefix/share/doc/ombrix-agent/docs/operations.md"
  "$prefix/share/doc/ombrix-agent/docs/security.md"
  "$prefix/share/doc/ombrix-agent/docs/project/ROADMAP.md"
  "$prefix/share/doc/ombrix-agent/docs/images/fleet-1000.png"
  "$prefix/share/doc/ombrix-agent/copyright"
  "$prefix/share/doc/ombrix-agent/changelog.gz"
  "$logdir/"
)
# The completion file is shipped whenever the source tree has it.
if [ -f "$source_dir/packaging/bash-completion/ombrix-agent" ]; then
  expected+=("$prefix/share/bash-completion/completions/ombrix-agent")
fi

fail=0
# Regular files, and empty directories marked by a trailing slash.
actual=$(cd "$root" && find . \( -type f -o -type l -o \( -type d -empty \) \) \
  -printf '%y %p\n' | sed -e 's/^d \.\(.*\)/\1\//' -e 's/^[fl] \.//' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | sed 's://*:/:g' | LC_ALL=C sort)
if [ "$actual" != "$wanted" ]; then
  echo "check-contents: the tree differs from what the package must ship (- missing, + extra):" >&2
  diff <(echo "$wanted") <(echo "$actual") | sed -n 's/^</  -/p; s/^>/  +/p' >&2
  fail=1
fi

for bin in ombrix-agent ombrix-cmd; do
  if [ -f "$root$prefix/bin/$bin" ] && [ ! -x "$root$prefix/bin/$bin" ]; then
    echo "check-contents: $prefix/bin/$bin is not executable" >&2
    fail=1
  fi
done
for gz in "$root$prefix"/share/man/man*/*.gz "$root$prefix/share/doc/ombrix-agent/changelog.gz"; do
  if [ -f "$gz" ] && ! gzip -t "$gz" 2>/dev/null; then
    echo "check-contents: ${gz#"$root"} is not a valid gzip file" >&2
    fail=1
  fi
done
if [ -e "$root/etc" ]; then
  echo "check-contents: the tree holds /etc; bootstrap writes the configuration, the package must not" >&2
  fail=1
fi

# The documents refer only to what is shipped beside them.
if [ -d "$root$prefix/share/doc/ombrix-agent" ] &&
  ! bash "$source_dir/packaging/check-doc-links.sh" "$root$prefix/share/doc/ombrix-agent"; then
  fail=1
fi

if [ "$fail" -eq 0 ]; then
  echo "check-contents: ${#expected[@]} entries as expected"
fi
exit "$fail"

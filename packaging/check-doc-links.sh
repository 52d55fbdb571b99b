#!/usr/bin/env bash
# Checks that the installed documentation stands alone: every relative link
# or image of a shipped Markdown file resolves to a shipped file (from the
# file's own directory), and every relative path written in backquotes
# (`docs/configuration.md`, `images/x.png`) names a shipped file or directory
# (from the documentation directory), unless its line says that it lives in
# the source tree.
#
#   packaging/check-doc-links.sh DOCDIR
#
# DOCDIR is the installed documentation directory (an unpacked .deb's or a
# DESTDIR's share/doc/ombrix-agent). Prints each dangling reference as
# FILE:LINE and exits 1 when there is one.
set -euo pipefail

docdir=${1:?usage: check-doc-links.sh DOCDIR}
fail=0
count=0

dangling() {
  echo "check-doc-links: ${1#"$docdir"/}:$2: $3 is not shipped" >&2
  fail=1
}

# One pass of awk per file lists the references: "LINE<tab>link<tab>TARGET"
# and "LINE<tab>path<tab>TOKEN".
references() {
  awk '
    /^```/ { code = !code; next }
    code { next }
    {
      rest = $0
      while (match(rest, /\]\([^) ]*\)/)) {
        print NR "\tlink\t" substr(rest, RSTART + 2, RLENGTH - 3)
        rest = substr(rest, RSTART + RLENGTH)
      }
      if (index($0, "source tree")) next
      rest = $0
      while (match(rest, /`[^` ]*`/)) {
        print NR "\tpath\t" substr(rest, RSTART + 1, RLENGTH - 2)
        rest = substr(rest, RSTART + RLENGTH)
      }
    }' "$1"
}

while IFS= read -r -d '' doc; do
  here=$(dirname "$doc")
  while IFS=$'\t' read -r n kind target; do
    if [ "$kind" = link ]; then
      target=${target%%#*}
      case $target in '' | *:*) continue ;; esac
      count=$((count + 1))
      [ -e "$here/$target" ] || dangling "$doc" "$n" "link $target"
    else
      # A relative path of the package's tree; not a URL, an option, an
      # address or a run-time path such as ./data or ../bin/rm.
      [[ $target =~ ^[A-Za-z0-9_.-]*[A-Za-z_][A-Za-z0-9_.-]*/[A-Za-z0-9_./-]*$ && $target != .* ]] || continue
      count=$((count + 1))
      [ -e "$docdir/$target" ] || dangling "$doc" "$n" "path $target"
    fi
  done < <(references "$doc")
done < <(find "$docdir" -name '*.md' -print0)

if [ "$fail" -eq 0 ]; then
  echo "check-doc-links: $count references, all shipped"
fi
exit "$fail"

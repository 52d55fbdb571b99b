#!/usr/bin/env bash
# packaging/check-doc-links.sh passes what the documents may refer to and
# names each reference to something not shipped.
set -euo pipefail

check=$(dirname "$0")/../../packaging/check-doc-links.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/docs/images"
touch "$tmp/docs/images/plot.png" "$tmp/docs/other.md"
cat >"$tmp/docs/guide.md" <<'DOC'
See `docs/other.md`, ![plot](images/plot.png) and [the page](other.md#part).
Addresses `127.0.0.1/8`, run-time paths `./data/x` and `../bin/rm`, URLs `nats://h:4222` and
[links](https://example.org/a) are no files of the package.
In the source tree, `scripts/build.sh` makes it.
```sh
cat src/not-a-reference.cc
```
DOC
out=$(bash "$check" "$tmp" 2>&1) || { echo "refused a clean tree: $out" >&2; exit 1; }
[ "$out" = "check-doc-links: 3 references, all shipped" ] || { echo "unexpected: $out" >&2; exit 1; }

cat >>"$tmp/docs/guide.md" <<'DOC'
The figure ![plot](images/gone.png), the code `src/messages/signing.h`.
DOC
if out=$(bash "$check" "$tmp" 2>&1); then
  echo "passed dangling references: $out" >&2
  exit 1
fi
want="check-doc-links: docs/guide.md:8: link images/gone.png is not shipped
check-doc-links: docs/guide.md:8: path src/messages/signing.h is not shipped"
[ "$out" = "$want" ] || { printf 'want:\n%s\ngot:\n%s\n' "$want" "$out" >&2; exit 1; }
echo "doc_links_test: ok"

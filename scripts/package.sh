#!/usr/bin/env bash
# Builds the Debian package: a Release build with the distribution's hardening
# flags in build-release/, the .deb made by CPack, then its checks: the files
# it must ship, the manual pages through `man --warnings`, and lintian (an
# error fails the script; warnings are printed).
#
#   scripts/package.sh                prints the path of the .deb on its last line
#   OMBRIX_JOBS=2 scripts/package.sh
#   scripts/package.sh --try-install  then installs it with apt-get, runs the
#                                     installed programs and pages, removes and
#                                     purges it again (needs root; refuses when
#                                     ombrix-agent is already installed)
#
# Installs what it needs first: the build dependencies (scripts/install-deps.sh)
# and the packaging tools, which the tests do not need.
set -euo pipefail
cd "$(dirname "$0")/.."

try_install=0
case "${1:-}" in
  "") ;;
  --try-install) try_install=1 ;;
  *) echo "usage: scripts/package.sh [--try-install]" >&2; exit 64 ;;
esac

bash scripts/install-deps.sh

tools=(dpkg-dev lintian man-db groff-base gzip)
missing=()
for p in "${tools[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build_dir="build-release"
jobs="${OMBRIX_JOBS:-$(nproc)}"

# The flags Debian builds its own packages with (-O2, stack protector,
# fortified libc calls, read-only relocations, immediate binding). Release
# adds only NDEBUG: its own -O3 would override Debian's -O2 and make the
# daemon's code a third larger, all of it start-up code kept resident.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The binaries name the commit they were built from and its date (so a
# rebuild of the same commit stamps the same bytes); outside a git checkout
# the defaults of CMakeLists.txt stay.
stamp=()
if commit=$(git rev-parse --short=9 HEAD 2>/dev/null); then
  stamp=(-DOMBRIX_GIT_COMMIT="$commit"
         -DOMBRIX_BUILD_DATE="$(TZ=UTC git log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD)")
fi
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DOMBRIX_TESTS=OFF \
  -DOMBRIX_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  "${launcher[@]}" "${stamp[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"

# The changelog's newest entry names the version being packaged.
version=$(sed -n 's/^set(OMBRIX_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)
changelog_version=$(sed -n '1s/^ombrix-agent (\([^)]*\)).*/\1/p' packaging/debian/changelog)
if [ "$version" != "$changelog_version" ]; then
  echo "package: packaging/debian/changelog starts at $changelog_version, the build is $version:" \
    "add an entry" >&2
  exit 1
fi
for page in packaging/man/*.[1-8]; do
  if ! grep -q "^\.TH .* \"ombrix-agent $version\"" "$page"; then
    echo "package: $page does not name version $version on its .TH line" >&2
    exit 1
  fi
done

rm -f "$build_dir"/ombrix-agent_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/ombrix-agent_*.deb)

echo "== contents"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
bash packaging/check-contents.sh "$root" /usr
dpkg-deb -f "$deb" Package Version Architecture Depends

echo "== man --warnings"
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$warnings" >&2
    echo "package: $(basename "$page") has warnings" >&2
    exit 1
  fi
  echo "$(basename "$page"): clean"
done

echo "== lintian"
lintian --fail-on error --display-info "$deb"
echo "lintian: no errors"

if [ "$try_install" -eq 1 ]; then
  bash packaging/try-install.sh "$deb"
fi

echo "$deb"

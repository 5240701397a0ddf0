#!/usr/bin/env bash
# Checks the man page with groff (any warning fails) and that the package changelog's top entry
# names the project's version, builds the release preset, installs it into a scratch prefix, and
# builds the Debian package with CPack and lists its contents. The package is left in
# build/release/; scripts/test_release.sh installs and runs the released ones.
# Needs: g++ cmake ninja-build groff-base dpkg-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cmake --preset release >/dev/null

echo "== man page"
warnings="$(groff -man -ww -z build/release/vostrel_dat.1 2>&1)"
if [[ -n "$warnings" ]]; then
  printf '%s\n' "$warnings" >&2
  echo "groff warns about the man page" >&2
  exit 1
fi
echo "groff: no warnings"

echo "== package changelog"
version="$(project_version)"
head -n 1 packaging/changelog | grep -q "^vostrel-dat ($version) " ||
  { echo "the top entry of packaging/changelog is not for version $version" >&2; exit 1; }
echo "packaging/changelog: $version"

echo "== release build and install"
cmake --build --preset release
(umask 022 && cmake --install build/release --prefix "$scratch/install")
for f in bin/vostrel_dat share/man/man1/vostrel_dat.1.gz share/doc/vostrel-dat/README.md \
  share/doc/vostrel-dat/examples/sample.dat; do
  [[ -f "$scratch/install/$f" ]] || { echo "cmake --install did not install $f" >&2; exit 1; }
done

echo "== Debian package"
deb="$(make_deb release)"
dpkg-deb -c "$deb" | tee "$scratch/contents"
for f in ./usr/bin/vostrel_dat ./usr/share/man/man1/vostrel_dat.1.gz \
  ./usr/share/doc/vostrel-dat/README.md ./usr/share/doc/vostrel-dat/examples/sample.dat; do
  grep -q " $f\$" "$scratch/contents" || { echo "$deb lacks $f" >&2; exit 1; }
done
echo "package: $deb"

#!/usr/bin/env bash
# Builds every release artefact of the checked-out commit into dist/:
#   vostrel_dat-VERSION-linux-x86_64.tar.gz   static binary, man page, README.md, LICENSE, sample.dat
#   vostrel_dat-VERSION-linux-aarch64.tar.gz  the same for 64-bit ARM
#   vostrel-dat_VERSION_amd64.deb             the Debian package for amd64
#   vostrel-dat_VERSION_arm64.deb             the Debian package for arm64 (the static ARM binary)
#   vostrel_dat-VERSION-windows-x86_64.zip    vostrel_dat.exe, README.md, LICENSE, sample.dat
#   SHA256SUMS                                over all of them
# The same commit gives the same bytes wherever and whenever it is built: every date is
# SOURCE_DATE_EPOCH (the last commit's, unless set), the presets keep build paths out of the
# binaries, and the archives hold their files in name order with fixed owners and modes.
# scripts/test_release.sh tests the artefacts, scripts/test_reproducible.sh their bytes.
# What it needs is checked first: anything missing stops it at once with the apt-get line that
# installs it. Every build is configured afresh, so a run that failed never blocks the next.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

need g++ compiles g++ -static-pie
need cmake cmake --version
need ninja-build ninja --version
need g++-aarch64-linux-gnu compiles aarch64-linux-gnu-g++ -static-pie
need g++-mingw-w64-x86-64-posix compiles x86_64-w64-mingw32-g++-posix -static
need binutils-mingw-w64-x86-64 x86_64-w64-mingw32-windres --version
need dpkg-dev dpkg-shlibdeps --version
need python3 python3 --version
need git git --version
need_done

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
# CPack gives the package's directories the modes they have while it stages them, so a strict umask
# would ship /usr/share/doc/vostrel-dat and the rest closed to everyone but root.
umask 022
version="$(project_version)"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

for preset in release linux-x86_64 linux-aarch64 windows; do
  echo "== release: build $preset"
  # Afresh: a cache an earlier, failed run left (a compiler that was missing then, say) would
  # otherwise be used again. Objects whose commands did not change are not built again.
  cmake --preset "$preset" --fresh >/dev/null
  # The Windows linker stamps the .exe with SOURCE_DATE_EPOCH, so the tool is linked again in
  # this environment even where an earlier build left it up to date.
  rm -f "build/$preset/vostrel_dat" "build/$preset/vostrel_dat.exe"
  cmake --build --preset "$preset"
done

rm -rf dist
mkdir dist

# tar and gzip with nothing of the build machine in them: names in order, one date, root as owner,
# modes independent of the umask, no name or date in the gzip header.
pack_tar() {
  local name="$1"
  tar --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --mode='u+rw,go+r,go-w,a+X' -C "$stage" -cf - "$name" | gzip -9 -n >"dist/$name.tar.gz"
}

for arch in x86_64 aarch64; do
  echo "== release: linux-$arch"
  name="vostrel_dat-$version-linux-$arch"
  cmake --install "build/linux-$arch" --strip --prefix "$stage/install-$arch" >/dev/null
  mkdir "$stage/$name"
  cp "$stage/install-$arch/bin/vostrel_dat" "build/linux-$arch/vostrel_dat.1" README.md LICENSE \
    examples/sample.dat "$stage/$name/"
  pack_tar "$name"
done

# amd64 from the release preset (linked against Debian's libraries), arm64 from the static ARM
# build, which Debian's cross compiler can't link against the arm64 libraries of a foreign system.
for preset in release linux-aarch64; do
  echo "== release: Debian package ($(deb_arch_of "$preset"))"
  cp "$(make_deb "$preset")" dist/
done

echo "== release: windows-x86_64"
name="vostrel_dat-$version-windows-x86_64"
cmake --install build/windows --strip --prefix "$stage/install-windows" >/dev/null
mkdir "$stage/$name"
cp "$stage/install-windows/bin/vostrel_dat.exe" README.md LICENSE examples/sample.dat "$stage/$name/"
# A zip's entries carry a local date (no time zone, nothing before 1980) and the maker's system;
# all are fixed here, in name order.
python3 - "$stage" "$name" "dist/$name.zip" <<'PY'
import datetime
import os
import sys
import zipfile

stage, name, out = sys.argv[1:]
epoch = int(os.environ["SOURCE_DATE_EPOCH"])
when = max(datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc),
           datetime.datetime(1980, 1, 1, tzinfo=datetime.timezone.utc))
with zipfile.ZipFile(out, "w") as z:
    for file in sorted(os.listdir(os.path.join(stage, name))):
        info = zipfile.ZipInfo(name + "/" + file, when.timetuple()[:6])
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        info.external_attr = 0o100644 << 16
        with open(os.path.join(stage, name, file), "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
PY

(cd dist && sha256sum -- *.tar.gz *.deb *.zip >SHA256SUMS)
echo "== release: dist/ (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
(cd dist && cat SHA256SUMS)

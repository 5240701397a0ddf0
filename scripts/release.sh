#!/usr/bin/env bash
# Builds every release artefact of the checked-out commit into dist/:
#   vostrel_dat-VERSION-linux-x86_64.tar.gz   static binary, man page, README.md, LICENSE
#   vostrel_dat-VERSION-linux-aarch64.tar.gz  the same for 64-bit ARM
#   vostrel_dat_VERSION_amd64.deb             the Debian package
#   vostrel_dat-VERSION-windows-x86_64.zip    vostrel_dat.exe, README.md, LICENSE
#   SHA256SUMS                                over all of them
# The same commit gives the same bytes wherever and whenever it is built: every date is
# SOURCE_DATE_EPOCH (the last commit's, unless set), the presets keep build paths out of the
# binaries, and the archives hold their files in name order with fixed owners and modes.
# scripts/test_release.sh tests the artefacts, scripts/test_reproducible.sh their bytes.
# Needs: g++ cmake ninja-build g++-aarch64-linux-gnu g++-mingw-w64-x86-64-posix dpkg-dev
# groff-base python3 git.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
# CPack gives the package's directories the modes they have while it stages them, so a strict umask
# would ship /usr/share/doc/vostrel-dat and the rest closed to everyone but root.
umask 022
version="$(sed -n 's/^project(vostrel_dat VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

for preset in release linux-x86_64 linux-aarch64 windows; do
  echo "== release: build $preset"
  cmake --preset "$preset" >/dev/null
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
    "$stage/$name/"
  pack_tar "$name"
done

echo "== release: Debian package"
rm -f build/release/*.deb
cpack --preset release >/dev/null
cp "build/release/vostrel_dat_${version}_amd64.deb" dist/

echo "== release: windows-x86_64"
name="vostrel_dat-$version-windows-x86_64"
cmake --install build/windows --strip --prefix "$stage/install-windows" >/dev/null
mkdir "$stage/$name"
cp "$stage/install-windows/bin/vostrel_dat.exe" README.md LICENSE "$stage/$name/"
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

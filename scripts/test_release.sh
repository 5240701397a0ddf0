#!/usr/bin/env bash
# Runs scripts/release.sh as a packager would and tests the artefacts in dist/ as a user gets
# them:
#   - release.sh with the ARM cross compiler unusable stops before building anything, naming the
#     package to install; run again on the stale cache a failed configure leaves, it succeeds;
#   - SHA256SUMS checks;
#   - each Linux tarball holds the tool, its man page, README.md, LICENSE and the sample archive;
#     the tool says its version (strings), has no shared library and no loader, and runs on the
#     sample archive in an empty root (chroot into a directory with nothing but the tool and the
#     archive; for ARM64 also the static emulator qemu-aarch64-static, which loads nothing from
#     the root either); the process tests then run against it (under the emulator for ARM64,
#     without the cases that deliver signals);
#   - both .debs are named as Debian names them, pass lintian with no error or warning and carry
#     the README; the amd64 tool passes hardening-check, installs with dpkg -i, extracts the
#     sample archive it installs (as the man page's example does), and is removed again leaving
#     none of its files; the arm64 one is unpacked and its tool run under the emulator;
#   - the .exe from the zip, with no DLL beside it, imports only system DLLs, keeps ASLR,
#     high-entropy ASLR and DEP, carries its version resource and manifest, and extracts the
#     sample archive under wine in a fresh prefix.
# Needs: what scripts/release.sh needs, and qemu-user-static lintian devscripts man-db
# wine64 libgtest-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

version="$(project_version)"
scratch="$(mktemp -d)"
installed=""
cleanup() {
  # A run that failed between installing and removing the package leaves no package behind.
  if [[ -n "$installed" ]]; then
    dpkg -r vostrel-dat >/dev/null 2>&1 || true
  fi
  wine_stop
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

echo "== release: a cross compiler that can't work"
# An aarch64-linux-gnu-g++ that fails whatever it is asked, ahead of any real one on the PATH.
mkdir "$scratch/broken-bin"
printf '#!/bin/sh\nexit 1\n' >"$scratch/broken-bin/aarch64-linux-gnu-g++"
chmod +x "$scratch/broken-bin/aarch64-linux-gnu-g++"
if PATH="$scratch/broken-bin:$PATH" bash scripts/release.sh >"$scratch/release.log" 2>&1; then
  fail "release.sh succeeded without a working cross compiler"
fi
grep -q '== release: build' "$scratch/release.log" &&
  fail "release.sh started building without a working cross compiler: $(cat "$scratch/release.log")"
grep -qx '  apt-get install g++-aarch64-linux-gnu' "$scratch/release.log" ||
  fail "release.sh did not name the package to install: $(cat "$scratch/release.log")"
echo "release.sh stopped at once: $(tr '\n' ' ' <"$scratch/release.log")"

echo "== release: a normal run, over what a failed configure leaves"
# A configure that failed for want of the cross compiler leaves a cache that knows no executable
# format, on which installing the tool fails; the run must not depend on removing it by hand.
if [[ -f build/linux-aarch64/CMakeCache.txt ]]; then
  sed -i 's/^CMAKE_EXECUTABLE_FORMAT:INTERNAL=.*/CMAKE_EXECUTABLE_FORMAT:INTERNAL=Unknown/' \
    build/linux-aarch64/CMakeCache.txt
fi
bash scripts/release.sh

cmake --preset default >/dev/null
cmake --build --preset default --target tool_tests

# The files an extraction of the sample archive must give, read from it independently of the tool.
expected_sample "$scratch/expected"
check_extraction() {
  check_sample_run "$scratch/expected" "$@" || exit 1
}

# contents_are DIR NAMES...: the directory holds exactly these names.
contents_are() {
  local dir="$1"
  shift
  local want got
  want="$(printf '%s\n' "$@" | sort)"
  got="$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)"
  [[ "$want" == "$got" ]] || fail "$dir holds: ${got//$'\n'/ }"
}

echo "== release: checksums"
(cd dist && sha256sum -c SHA256SUMS)

for arch in x86_64 aarch64; do
  name="vostrel_dat-$version-linux-$arch"
  echo "== release: $name.tar.gz"
  mkdir "$scratch/$arch"
  tar -xzf "dist/$name.tar.gz" -C "$scratch/$arch"
  unpacked="$scratch/$arch/$name"
  contents_are "$unpacked" vostrel_dat vostrel_dat.1 README.md LICENSE sample.dat
  cmp -s "$unpacked/sample.dat" examples/sample.dat || fail "$name: sample.dat differs"
  tool="$unpacked/vostrel_dat"
  says_version "$tool" || fail "$name: the tool has no version"
  # Static: no loader named and no shared library needed; position-independent, with relocations
  # read-only and bound at start.
  readelf -lW "$tool" | grep -q INTERP && fail "$name: the tool names a loader"
  readelf -dW "$tool" | grep -q NEEDED && fail "$name: the tool needs a shared library"
  readelf -hW "$tool" | grep -q 'Type: *DYN' || fail "$name: the tool is not position-independent"
  readelf -lW "$tool" | grep -q GNU_RELRO || fail "$name: no read-only relocations"
  readelf -dW "$tool" | grep -q 'BIND_NOW' || fail "$name: no immediate binding"

  root="$scratch/root-$arch"
  mkdir "$root"
  cp "$tool" "$unpacked/sample.dat" "$root/"
  if [[ "$arch" == x86_64 ]]; then
    runner=()
    in_root=(/vostrel_dat)
  else
    cp /usr/bin/qemu-aarch64-static "$root/"
    runner=(/usr/bin/qemu-aarch64-static)
    in_root=(/qemu-aarch64-static /vostrel_dat)
  fi
  output="$(chroot "$root" "${in_root[@]}" /sample.dat)"
  check_extraction "$root" "$output" "$name in an empty root" vostrel_dat sample.dat \
    qemu-aarch64-static
  echo "$name: extracted the sample archive in an empty root"

  # The process tests against the artefact. Left out: the cases that hold the tool at a chosen
  # call through a preloaded library, which a static binary never loads. Under the emulator also
  # those that kill the tool with signals at chosen moments (the emulator, not the tool, would
  # receive them), those that run the tool in a 64 MiB address space, too small for the emulator
  # itself, and those that limit or count its descriptors, memory or syncs, trace its calls or
  # compare one CPU with two, which the emulator's own would distort.
  filter='-World/SignalOnTemporaryName.*:InheritedDescriptors/LoweredDescriptorLimit.*'
  filter+=':ShrinkingArchive.*:*archive_growing_during_the_run*'
  if [[ "$arch" == aarch64 ]]; then
    filter+=':Interruption.*:HostileCounts.*:*size_claiming_two_gibibytes*:InheritedDescriptors.*'
    filter+=':TooFewDescriptors.*:ArchiveReadFails*:AddressSpaceLimits.*'
    filter+=':InheritedDescriptors/*:Replacement/*:SyncStorm.*:AddressSpaceSweep.*:Refusals.*'
    filter+=':FileSystems/*'
  fi
  VOSTREL_DAT="${runner[*]} $tool" build/default/tool_tests --gtest_filter="$filter" \
    --gtest_brief=1
done

for arch in amd64 arm64; do
  deb="dist/vostrel-dat_${version}_$arch.deb"
  echo "== release: $(basename "$deb")"
  [[ -f "$deb" ]] || fail "no $deb"
  [[ "$(dpkg-deb -f "$deb" Package Version Architecture)" == \
     $'Package: vostrel-dat\nVersion: '"$version"$'\nArchitecture: '"$arch" ]] ||
    fail "$deb: $(dpkg-deb -f "$deb" Package Version Architecture)"
  lint="$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)"
  [[ -z "$lint" ]] || fail "lintian: $lint"
  echo "lintian: no error, no warning"
  dpkg-deb -x "$deb" "$scratch/deb-$arch"
  cmp -s "$scratch/deb-$arch/usr/share/doc/vostrel-dat/README.md" README.md ||
    fail "$deb does not carry README.md"
done

# arm64: the unpacked package's tool, under the emulator, on the sample archive it carries.
packaged="$scratch/deb-arm64/usr"
says_version "$packaged/bin/vostrel_dat" ||
  fail "the arm64 package's tool has no version"
mkdir "$scratch/deb-arm64-run"
output="$(cd "$scratch/deb-arm64-run" &&
  qemu-aarch64-static "$packaged/bin/vostrel_dat" "$packaged/share/doc/vostrel-dat/examples/sample.dat")"
check_extraction "$scratch/deb-arm64-run" "$output" "the arm64 package's tool under qemu"
echo "the arm64 package's tool extracted the sample archive under qemu-aarch64-static"

# amd64: installed, run as the man page's example runs it, and removed.
# Control-flow protection and fortified functions are left out of this check (stack clash
# protection never fails it: it is "yes" or "unknown"): Debian 12's start files carry no CET
# property, and which functions are fortified depends on what the code calls. Their flags show in
# every compile command.
hardening-check --nocfprotection --nofortify "$scratch/deb-amd64/usr/bin/vostrel_dat"
if dpkg -s vostrel-dat >/dev/null 2>&1; then
  fail "vostrel-dat is installed already; remove it before this test"
fi
installed=yes
dpkg -i "dist/vostrel-dat_${version}_amd64.deb"
files="$(dpkg -L vostrel-dat)"
grep -qx /usr/share/doc/vostrel-dat/copyright <<<"$files" || fail "the package has no copyright file"
says_version /usr/bin/vostrel_dat || fail "the tool has no version"
mkdir "$scratch/deb-run"
output="$(cd "$scratch/deb-run" && vostrel_dat /usr/share/doc/vostrel-dat/examples/sample.dat)"
check_extraction "$scratch/deb-run" "$output" "the installed tool"
[[ "$(man -w vostrel_dat)" == /usr/share/man/man1/vostrel_dat.1.gz ]] || fail "man finds no page"
dpkg -r vostrel-dat
installed=""
dpkg -s vostrel-dat >/dev/null 2>&1 && fail "vostrel-dat is still known to dpkg after dpkg -r"
while read -r path; do
  [[ -d "$path" || ! -e "$path" ]] || fail "$path is left after dpkg -r"
done <<<"$files"
echo "installed, ran and removed cleanly"

name="vostrel_dat-$version-windows-x86_64"
echo "== release: $name.zip"
python3 -m zipfile -e "dist/$name.zip" "$scratch/windows"
unpacked="$scratch/windows/$name"
contents_are "$unpacked" vostrel_dat.exe README.md LICENSE sample.dat
exe="$unpacked/vostrel_dat.exe"
# The version resource (its fixed part and the strings Windows shows in the file's properties)
# and the manifest, in the .exe's resource section.
x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$scratch/rsrc"
python3 - "$scratch/rsrc" "$version" <<'PY' || fail "the .exe's resources lack its version"
import struct
import sys

data = open(sys.argv[1], "rb").read()
version = sys.argv[2]
major, minor, patch = (int(n) for n in version.split("."))
fixed = data.find(struct.pack("<I", 0xFEEF04BD))
assert fixed >= 0, "no VS_FIXEDFILEINFO"
file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, fixed + 8)
assert (file_ms, file_ls) == (product_ms, product_ls) == (major << 16 | minor, patch << 16), \
    "fixed versions %x.%x" % (file_ms, file_ls)
for key, value in (("FileVersion", version), ("ProductVersion", version),
                   ("ProductName", "vostrel_dat"), ("OriginalFilename", "vostrel_dat.exe")):
    entry = (key + "\0").encode("utf-16-le")
    at = data.find(entry)
    assert at >= 0, "no " + key
    # The value follows its key, aligned to 4 bytes in the resource.
    at += len(entry)
    at += -at % 4
    assert data[at:].startswith((value + "\0").encode("utf-16-le")), key + " is not " + value
assert "MIT licence".encode("utf-16-le") in data, "no licence in LegalCopyright"
assert b'level="asInvoker"' in data, "no manifest"
PY
headers="$(x86_64-w64-mingw32-objdump -p "$exe")"
dlls="$(sed -n 's/^\tDLL Name: //p' <<<"$headers" | LC_ALL=C sort | tr '\n' ' ')"
[[ "$dlls" == "ADVAPI32.dll KERNEL32.dll SHELL32.dll msvcrt.dll " ]] || fail "the .exe imports $dlls"
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  grep -q "^[[:space:]]*$flag\$" <<<"$headers" || fail "the .exe lacks $flag"
done
wine_start "$scratch/wineprefix"
mkdir "$scratch/windows-run"
output="$(cd "$scratch/windows-run" && "$wine" "$exe" "$unpacked/sample.dat")"
check_extraction "$scratch/windows-run" "$output" "the .exe under wine"
echo "the .exe from the zip extracted the sample archive under wine (imports: $dlls)"

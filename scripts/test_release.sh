#!/usr/bin/env bash
# Tests the release artefacts in dist/ (made by scripts/release.sh) as a user gets them:
#   - SHA256SUMS checks;
#   - each Linux tarball holds the tool, its man page, README.md and LICENSE; the tool has no
#     shared library and no loader, and runs on the sample archive in an empty root (chroot into a
#     directory with nothing but the tool and the archive; for ARM64 also the static emulator
#     qemu-aarch64-static, which loads nothing from the root either); the process tests then run
#     against it (under the emulator for ARM64, without the cases that deliver signals);
#   - the .deb passes lintian with no error or warning, its tool passes hardening-check, it
#     installs with dpkg -i, works, and is removed again leaving none of its files;
#   - the .exe from the zip, with no DLL beside it, imports only system DLLs, keeps ASLR,
#     high-entropy ASLR and DEP, and extracts the sample archive under wine in a fresh prefix.
# Needs: what scripts/release.sh needs, and qemu-user-static lintian devscripts man-db
# wine64 libgtest-dev.
set -euo pipefail
cd "$(dirname "$0")/.."

version="$(sed -n 's/^project(vostrel_dat VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[[ -f dist/SHA256SUMS ]] || { echo "no dist/SHA256SUMS: run scripts/release.sh first" >&2; exit 1; }
cmake --preset default >/dev/null
cmake --build --preset default --target tool_tests

scratch="$(mktemp -d)"
wineserver=/usr/lib/wine/wineserver
installed=""
cleanup() {
  # A run that failed between installing and removing the package leaves no package behind.
  if [[ -n "$installed" ]]; then
    dpkg -r vostrel-dat >/dev/null 2>&1 || true
  fi
  if [[ -n "${WINEPREFIX:-}" ]]; then
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The files an extraction of the sample archive must give, read from the archive independently of
# the tool.
python3 - examples/sample.dat "$scratch/expected" <<'PY'
import os
import struct
import sys

data = open(sys.argv[1], "rb").read()
os.makedirs(sys.argv[2])
count = struct.unpack_from("<i", data, 12)[0]
base = 16 + 32 * count
for i in range(count):
    record = data[16 + 32 * i:48 + 32 * i]
    name = record[:16].split(b"\0")[0].decode()
    offset, size = struct.unpack_from("<ii", record, 16)
    member = data[base + offset:base + offset + size]
    if len(member) >= 68 and member[64:68] == b"OggS":
        name, member = name + ".ogg", member[64:]
    with open(os.path.join(sys.argv[2], name), "wb") as f:
        f.write(member)
PY

# check_extraction DIR OUTPUT WHAT [NAME...]: OUTPUT is the tool's report of a clean run and DIR
# holds exactly the expected files, besides the NAMEs (the tool and the archive, in a root).
check_extraction() {
  local dir="$1" output="$2" what="$3"
  shift 3
  local excluded=() name
  for name in "$@"; do excluded+=(-x "$name"); done
  [[ "$output" == $'number of files: 3\nfinished' ]] || fail "$what printed: $output"
  diff -r -q "${excluded[@]}" "$scratch/expected" "$dir" || fail "$what made other files"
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
  contents_are "$unpacked" vostrel_dat vostrel_dat.1 README.md LICENSE
  tool="$unpacked/vostrel_dat"
  # Static: no loader named and no shared library needed; position-independent, with relocations
  # read-only and bound at start.
  readelf -lW "$tool" | grep -q INTERP && fail "$name: the tool names a loader"
  readelf -dW "$tool" | grep -q NEEDED && fail "$name: the tool needs a shared library"
  readelf -hW "$tool" | grep -q 'Type: *DYN' || fail "$name: the tool is not position-independent"
  readelf -lW "$tool" | grep -q GNU_RELRO || fail "$name: no read-only relocations"
  readelf -dW "$tool" | grep -q 'BIND_NOW' || fail "$name: no immediate binding"

  root="$scratch/root-$arch"
  mkdir "$root"
  cp "$tool" examples/sample.dat "$root/"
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
  # itself, and those that limit or count its descriptors or trace its calls, which the emulator's
  # own would distort.
  filter='-World/SignalOnTemporaryName.*:InheritedDescriptors.ALimitLoweredMidRunLosesNoMember'
  filter+=':*archive_growing_during_the_run*'
  if [[ "$arch" == aarch64 ]]; then
    filter+=':Interruption.*:HostileCounts.*:*size_claiming_two_gibibytes*:InheritedDescriptors.*'
    filter+=':TooFewDescriptors.*:ArchiveReadFails*'
  fi
  VOSTREL_DAT="${runner[*]} $tool" build/default/tool_tests --gtest_filter="$filter" \
    --gtest_brief=1
done

deb="dist/vostrel_dat_${version}_amd64.deb"
echo "== release: $(basename "$deb")"
lint="$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)"
[[ -z "$lint" ]] || fail "lintian: $lint"
echo "lintian: no error, no warning"
dpkg-deb -x "$deb" "$scratch/deb"
# Control-flow protection and fortified functions are left out of this check (stack clash
# protection never fails it: it is "yes" or "unknown"): Debian 12's start files carry no CET
# property, and which functions are fortified depends on what the code calls. Their flags show in
# every compile command.
hardening-check --nocfprotection --nofortify "$scratch/deb/usr/bin/vostrel_dat"
if dpkg -s vostrel-dat >/dev/null 2>&1; then
  fail "vostrel-dat is installed already; remove it before this test"
fi
installed=yes
dpkg -i "$deb"
files="$(dpkg -L vostrel-dat)"
grep -qx /usr/share/doc/vostrel-dat/copyright <<<"$files" || fail "the package has no copyright file"
mkdir "$scratch/deb-run"
output="$(cd "$scratch/deb-run" && vostrel_dat "$OLDPWD/examples/sample.dat")"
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
contents_are "$unpacked" vostrel_dat.exe README.md LICENSE
exe="$unpacked/vostrel_dat.exe"
headers="$(x86_64-w64-mingw32-objdump -p "$exe")"
dlls="$(sed -n 's/^\tDLL Name: //p' <<<"$headers" | LC_ALL=C sort | tr '\n' ' ')"
[[ "$dlls" == "ADVAPI32.dll KERNEL32.dll SHELL32.dll msvcrt.dll " ]] || fail "the .exe imports $dlls"
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  grep -q "^[[:space:]]*$flag\$" <<<"$headers" || fail "the .exe lacks $flag"
done
export WINEPREFIX="$scratch/wineprefix" WINEDEBUG=-all
mkdir "$WINEPREFIX"
"$wineserver" -p
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
mkdir "$scratch/windows-run"
output="$(cd "$scratch/windows-run" && /usr/lib/wine/wine64 "$exe" "$OLDPWD/examples/sample.dat")"
check_extraction "$scratch/windows-run" "$output" "the .exe under wine"
echo "the .exe from the zip extracted the sample archive under wine (imports: $dlls)"

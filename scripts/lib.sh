# Pieces the build, package and release scripts share. Sourced (from the repository's root), not
# run: `source scripts/lib.sh`.

# The version, set once in project() in CMakeLists.txt.
project_version() {
  local version
  version="$(sed -n 's/^project(vostrel_dat VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
  [[ -n "$version" ]] || { echo "no version in CMakeLists.txt" >&2; return 1; }
  echo "$version"
}

# The Debian architecture of a preset's build: its package is named after it.
deb_arch_of() {
  case "$1" in
    linux-aarch64) echo arm64 ;;
    *) echo amd64 ;;
  esac
}

# make_deb PRESET: builds the Debian package of a configured and built preset with CPack and
# prints its path (build/PRESET/vostrel-dat_VERSION_ARCH.deb). CPack gives the package's
# directories the modes they have while it stages them, so the umask is opened for it: a strict
# one would ship /usr/share/doc/vostrel-dat and the rest closed to everyone but root.
make_deb() {
  local preset="$1" version
  version="$(project_version)"
  rm -f "build/$preset"/*.deb
  (umask 022 && cpack --preset "$preset" >/dev/null)
  local deb="build/$preset/vostrel-dat_${version}_$(deb_arch_of "$preset").deb"
  [[ -f "$deb" ]] || { echo "cpack made no $deb" >&2; return 1; }
  echo "$deb"
}

# expected_sample DIR: writes into DIR (made here) the files an extraction of
# examples/sample.dat must give, read from the archive independently of the tool.
expected_sample() {
  python3 - examples/sample.dat "$1" <<'PY'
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
}

# check_sample_run EXPECTED DIR OUTPUT WHAT [NAME...]: OUTPUT is the tool's report of a clean run
# over the sample archive and DIR holds exactly the files in EXPECTED, besides the NAMEs (the
# tool and the archive, in a root). Says what differs and fails otherwise.
check_sample_run() {
  local expected="$1" dir="$2" output="$3" what="$4"
  shift 4
  local excluded=() name
  for name in "$@"; do excluded+=(-x "$name"); done
  if [[ "$output" != $'number of files: 3\nfinished' ]]; then
    echo "FAILED: $what printed: $output" >&2
    return 1
  fi
  diff -r -q "${excluded[@]}" "$expected" "$dir" ||
    { echo "FAILED: $what made other files" >&2; return 1; }
}

# Wine, in a fresh prefix of its own: wine_start DIR makes DIR the prefix, starts one server for
# the whole run (a server that stops after an idle moment can race the next start) and sets the
# prefix up before anything runs, since a new prefix takes seconds and says so on stderr.
# wine_stop ends the server; call it from the caller's EXIT trap.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
wine_start() {
  export WINEPREFIX="$1" WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p
  "$wine" wineboot --init >/dev/null 2>&1
}
wine_stop() {
  if [[ -n "${WINEPREFIX:-}" ]]; then
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
  fi
}

# What a script needs, checked before it starts: `need PACKAGE COMMAND [ARG...]` counts the
# Debian package as missing unless the command runs and succeeds (a compiler is asked to build a
# program, so one that is found but can't work counts as missing too), and `need_done` stops the
# script with the one apt-get line that installs everything missing.
missing_packages=()
need() {
  local package="$1"
  shift
  if ! "$@" >/dev/null 2>&1 </dev/null; then
    missing_packages+=("$package")
  fi
}
need_done() {
  if ((${#missing_packages[@]})); then
    echo "error: missing Debian packages; install them with:" >&2
    echo "  apt-get install ${missing_packages[*]}" >&2
    exit 1
  fi
}

# compiles COMPILER ARG...: the C++ compiler builds and links a trivial program with the given
# flags (the release builds' static linking needs more than the compiler alone).
compiles() {
  local compiler="$1" out
  shift
  out="$(mktemp)"
  printf 'int main() { return 0; }\n' | "$compiler" -x c++ - "$@" -o "$out"
  local status=$?
  rm -f "$out"
  return "$status"
}

# says_version FILE: the binary holds the line "vostrel_dat VERSION" of this checkout's version.
# (grep reads all of strings' output: with -q it would stop early, and strings, cut off, would
# fail the pipeline.)
says_version() {
  strings -a "$1" | grep -x "vostrel_dat $(project_version)" >/dev/null
}

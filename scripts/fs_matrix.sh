#!/usr/bin/env bash
# Runs the process tests (tool_tests and tool_tests_sequential) with their working directories on
# other file systems than the one the build is on: xfs, btrfs, exFAT (exfat-fuse) and NTFS
# (ntfs-3g) images on loop devices, a tmpfs and an overlay. The tests make their directories under
# $TMPDIR, which is pointed at each mount in turn. A case that needs what a file system lacks
# prints an "adapted: " or a skip line saying what it checked instead.
#
#   bash scripts/fs_matrix.sh [BUILD_DIR]     (default build/default; needs root and loop devices)
#   VOSTREL_FILESYSTEMS="exfat ntfs" bash scripts/fs_matrix.sh     (only these)
#
# Prints one line per file system and binary: tests passed, adapted and skipped. Where nothing can
# be mounted (not root, no loop device), says why and succeeds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

if [[ $(id -u) -ne 0 ]]; then
  echo "fs matrix: skipped: not root, so no file system can be mounted"
  exit 0
fi
if ! losetup -f >/dev/null 2>&1; then
  echo "fs matrix: skipped: no free loop device"
  exit 0
fi

top=$(mktemp -d /tmp/vostrel_fs_matrix.XXXXXX)
mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
  done
  losetup --associated "$top/exfat.img" 2>/dev/null | cut -d: -f1 | xargs -r losetup -d || true
  rm -rf "$top"
}
trap cleanup EXIT

# make_image NAME MKFS... : a sparse 512 MiB image file, formatted.
make_image() {
  local name=$1
  shift
  truncate -s 512M "$top/$name.img"
  "$@" "$top/$name.img" >"$top/$name.mkfs.log" 2>&1
}

# mount_fs NAME: mounts file system NAME at $top/NAME; prints why not and fails when it can't.
mount_fs() {
  local name=$1 dir=$top/$1
  mkdir -p "$dir"
  case $name in
    xfs)
      command -v mkfs.xfs >/dev/null || { echo "mkfs.xfs missing (xfsprogs)"; return 1; }
      make_image xfs mkfs.xfs -q && mount -o loop "$top/xfs.img" "$dir"
      ;;
    btrfs)
      command -v mkfs.btrfs >/dev/null || { echo "mkfs.btrfs missing (btrfs-progs)"; return 1; }
      make_image btrfs mkfs.btrfs -q && mount -o loop "$top/btrfs.img" "$dir"
      ;;
    tmpfs)
      mount -t tmpfs -o size=1G tmpfs "$dir"
      ;;
    overlay)
      mkdir -p "$top/overlay.lower" "$top/overlay.upper" "$top/overlay.work"
      mount -t overlay overlay \
        -o "lowerdir=$top/overlay.lower,upperdir=$top/overlay.upper,workdir=$top/overlay.work" "$dir"
      ;;
    exfat)
      command -v mkfs.exfat >/dev/null || { echo "mkfs.exfat missing (exfatprogs)"; return 1; }
      command -v mount.exfat-fuse >/dev/null || { echo "mount.exfat-fuse missing (exfat-fuse)"; return 1; }
      [[ -c /dev/fuse ]] || { echo "no /dev/fuse"; return 1; }
      # FUSE mounts a block device, not an image file: attach it to a loop device first.
      make_image exfat mkfs.exfat &&
        mount.exfat-fuse "$(losetup --find --show "$top/exfat.img")" "$dir"
      ;;
    ntfs)
      command -v mkntfs >/dev/null || { echo "mkntfs missing (ntfs-3g)"; return 1; }
      [[ -c /dev/fuse ]] || { echo "no /dev/fuse"; return 1; }
      make_image ntfs mkntfs -F -Q -q && ntfs-3g "$top/ntfs.img" "$dir"
      ;;
  esac
}

# counts LOG: "P passed, A adapted, S skipped" from a gtest log; fails the script on a failure.
counts() {
  local log=$1 passed skipped adapted
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$log")
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:$/\1/p' "$log")
  adapted=$(grep -c '^adapted: ' "$log" || true)
  echo "${passed:-0} passed ($adapted of them adapted), ${skipped:-0} skipped"
}

status=0
for fs in ${VOSTREL_FILESYSTEMS:-xfs btrfs tmpfs overlay exfat ntfs}; do
  if ! why=$(mount_fs "$fs" 2>&1); then
    echo "fs matrix: $fs: skipped: can't mount it: ${why:-see $top/$fs.mkfs.log}"
    continue
  fi
  mounts+=("$top/$fs")
  for binary in tool_tests tool_tests_sequential; do
    log=$top/$fs.$binary.log
    if TMPDIR=$top/$fs "$build/$binary" >"$log" 2>&1; then
      echo "fs matrix: $fs: $binary: $(counts "$log")"
      # Why: each adapted case's line, and each skip's reason (the line after gtest's "Skipped").
      awk '/^adapted: /{print} skipped{print "skipped: " $0} {skipped = /: Skipped$/}' "$log" |
        sort | uniq -c | sed "s/^ */fs matrix: $fs:   /"
    else
      echo "fs matrix: $fs: $binary: FAILED"
      cat "$log"
      status=1
    fi
  done
done
exit $status

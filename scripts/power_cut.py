#!/usr/bin/env python3
"""Cuts the power under an extraction and records what each name shows once mounted again.

A power cut is simulated as file-system tests simulate it: the file system, on a loop device, is
shut down with FS_IOC_SHUTDOWN without flushing its log (`xfs_io -x -c shutdown`, no -f), so
everything not yet on disk is lost, then unmounted and mounted again. ext4 is mounted with
commit=1 (its journal commits every second), xfs as it comes. The cut falls at a seeded random
instant from the start of a run to 3 s past its end. Old files are on disk (synced) before
each run.

For every member's name, new or replacing an old file, the script counts what it shows after the
cut: absent, the old content, the complete new content, empty (length 0), a part of the new
content, or anything else; and temporary names (.vostrel_dat-XXXXXX) left beside them. It fails
only when a name shows bytes that are neither old, nor the member's, nor zero bytes where the
member's were (that would be another member's data or garbage); every other outcome is what a
power cut may leave, and is reported.

  python3 scripts/power_cut.py --tool build/default/vostrel_dat --trials 4 --seed 1
Needs root, loop devices, mkfs.ext4 and xfsprogs; otherwise says why and succeeds.
"""
import argparse
import collections
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def noise(size, seed):
    rnd = random.Random(seed)
    block = bytes(rnd.getrandbits(8) for _ in range(4096))
    data = (block * (size // 4096 + 1))[:size]
    return data


def make_setup(members_count):
    members, before = [], {}
    rnd = random.Random(0)
    for i in range(members_count):
        members.append(("m%05d" % i, noise(rnd.randint(1, 4096), i)[:] + struct.pack("<I", i)))
    members.append(("big1", noise(16 << 20, 100001)))
    members.append(("big2", noise(16 << 20, 100002)))
    # Every tenth name and one large one exist before the run: they are replaced.
    for i in range(0, members_count, 10):
        before["m%05d" % i] = b"old content of m%05d" % i
    before["big2"] = b"old big2"
    header = b"vostrel test" + struct.pack("<i", len(members))
    records, body = [], []
    offset = 0
    for name, data in members:
        records.append(name.encode().ljust(16, b"\0") + struct.pack("<ii", offset, len(data)) + b"\0" * 8)
        body.append(data)
        offset += len(data)
    return header + b"".join(records) + b"".join(body), dict(members), before


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def classify(content, complete, old):
    if content is None:
        return "absent"
    if old is not None and content == old:
        return "old"
    if content == complete:
        return "complete"
    if len(content) == 0:
        return "empty"
    if complete.startswith(content):
        return "partial"
    if len(content) <= len(complete) and all(
            c == 0 or c == m for c, m in zip(content, complete)):
        return "zeros in place of data"
    return "other"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--trials", type=int, default=4, help="cuts per file system")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--members", type=int, default=8000)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("power cut: skipped: not root, so no file system can be mounted")
        return 0
    for tool in ("xfs_io", "mkfs.xfs", "mkfs.ext4", "losetup"):
        if shutil.which(tool) is None:
            print("power cut: skipped: %s is not installed" % tool)
            return 0
    if subprocess.run(["losetup", "-f"], capture_output=True).returncode != 0:
        print("power cut: skipped: no free loop device")
        return 0

    tool = os.path.abspath(args.tool)
    archive, members, before = make_setup(args.members)
    root = tempfile.mkdtemp(prefix="vostrel_power.")
    rnd = random.Random(args.seed)
    bad = 0
    try:
        archive_path = os.path.join(root, "in.dat")
        with open(archive_path, "wb") as handle:
            handle.write(archive)
        for fs, mkfs, options in (("ext4", ["mkfs.ext4", "-q", "-F"], "commit=1"),
                                  ("xfs", ["mkfs.xfs", "-q", "-f"], "")):
            image = os.path.join(root, fs + ".img")
            mnt = os.path.join(root, fs)
            os.mkdir(mnt)
            with open(image, "wb") as handle:
                handle.truncate(1 << 30)
            run(*mkfs, image)
            mount = ["mount", "-o", "loop" + ("," + options if options else ""), image, mnt]
            tally = {"new": collections.Counter(), "replaced": collections.Counter()}
            temporaries = 0
            run_time = None
            delays = []
            for trial in range(args.trials + 1):
                run(*mount)
                work = os.path.join(mnt, "work")
                shutil.rmtree(work, ignore_errors=True)
                os.mkdir(work)
                for name, content in before.items():
                    with open(os.path.join(work, name), "wb") as handle:
                        handle.write(content)
                run("sync", "-f", work)
                start = time.monotonic()
                child = subprocess.Popen([tool, archive_path], cwd=work, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                if trial == 0:
                    # A whole run without a cut sets the time scale.
                    child.wait()
                    run_time = time.monotonic() - start
                    run("umount", mnt)
                    continue
                # ext4 commits its journal every second, xfs its log within a few: cuts up to 3 s
                # past the end show what reaches the disk after the run.
                delay = (run_time + 3.0) * rnd.random()
                delays.append(delay)
                time.sleep(max(0.0, start + delay - time.monotonic()))
                run("xfs_io", "-x", "-c", "shutdown", mnt)
                child.wait()
                run("umount", mnt)
                run(*mount)
                names = set(os.listdir(work))
                trial_tally = collections.Counter()
                for name, complete in members.items():
                    content = None
                    if name in names:
                        with open(os.path.join(work, name), "rb") as handle:
                            content = handle.read()
                    old = before.get(name)
                    what = classify(content, complete, old)
                    tally["replaced" if old is not None else "new"][what] += 1
                    trial_tally[what] += 1
                    if what in ("other",):
                        bad += 1
                        print("power cut: %s: trial %d: %s shows %d bytes of something else" % (
                            fs, trial, name, len(content)))
                strays = names - set(members)
                temporaries += sum(1 for n in strays if n.startswith(".vostrel_dat-"))
                for name in strays:
                    if not name.startswith(".vostrel_dat-"):
                        bad += 1
                        print("power cut: %s: trial %d: stray name %s" % (fs, trial, name))
                print("power cut: %s: trial %d, cut %.2f s into a %.2f s run: %s" % (
                    fs, trial, delay, run_time,
                    ", ".join("%s %d" % item for item in sorted(trial_tally.items()))))
                shutil.rmtree(work)
                run("umount", mnt)
            for kind in ("new", "replaced"):
                print("power cut: %s: %d trials (a whole run %.2f s), %s names: %s" % (
                    fs, args.trials, run_time, kind,
                    ", ".join("%s %d" % item for item in sorted(tally[kind].items()))))
            print("power cut: %s: temporary names left: %d" % (fs, temporaries))
    finally:
        for fs in ("ext4", "xfs"):
            subprocess.run(["umount", os.path.join(root, fs)], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

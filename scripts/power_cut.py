#!/usr/bin/env python3
"""Cuts the power under an extraction and records what each name shows once mounted again.

A power cut is simulated as file-system tests simulate it: the file system, on a loop device, is
shut down with FS_IOC_SHUTDOWN without flushing its log (`xfs_io -x -c shutdown`, no -f; the
same ioctl and flag on ext4), so everything not yet on disk is lost, then unmounted and mounted
again. Three file systems: ext4 as it comes (journal commit every 5 s), ext4 with commit=1, and
xfs. The archive holds many small members and one large one; every tenth name and the large one
exist before the run (synced), so many replacements are in flight across several journal
commits. Cuts alternate between a seeded random instant of the run and one in the seconds after
it exited (up to 6 s, past ext4's default commit interval).

For every member's name the script counts what it shows after the cut: absent, the old content,
the complete new content, empty (length 0), a part of the new content, zeros in place of the
new content, or anything else; and temporary names (.vostrel_dat-XXXXXX) left beside them, with
what they hold. It fails when a name that existed before shows anything but its old or its
complete new content (after the run exited: anything but the new content), when a new name
shows anything but nothing, empty, complete content or zeros in its place, or when a temporary name is left after
the run exited, holds anything but a member's content (complete, empty, or cut short or
zeroed where the disk had not received it), or is not the only one left.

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

import archive_writer
import old_or_complete
from archive_writer import noise


def make_setup(members_count):
    members, before = [], {}
    rnd = random.Random(0)
    for i in range(members_count):
        members.append(("m%05d" % i, noise(rnd.randint(1, 4096), i) + struct.pack("<I", i)))
    members.append(("big", noise(8 << 20, 100001)))
    # Every tenth name and the large one exist before the run: they are replaced.
    for i in range(0, members_count, 10):
        before["m%05d" % i] = b"old content of m%05d" % i
    before["big"] = b"old big"
    archive = archive_writer.archive(members, b"vostrel test")
    return archive, dict(members), before


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


# What each kind of name may show after a power cut. Once the run has exited, its replacements
# are on disk: a name that existed shows the new content, and no temporary name is left.
# The sync before a batch of replacements writes new names' files too; a cut during it may
# leave one with its length set but its blocks not yet marked written (ext4): zeros.
ALLOWED = {
    "new": {"absent", "empty", "complete", "zeros in place of data"},
    "replaced": {"old", "complete"},
}
ALLOWED_AFTER_EXIT = {
    "new": ALLOWED["new"],
    "replaced": {"complete"},
}


def classify_temporary(content, by_length):
    """What a temporary name holds: some member's content, or anything else."""
    if len(content) == 0:
        return "empty"
    for complete in by_length.get(len(content), []):
        if content == complete:
            return "complete"
    for complete in by_length.get(len(content), []):
        if all(c == 0 or c == m for c, m in zip(content, complete)):
            return "zeros in place of data"
    for length, candidates in by_length.items():
        if length > len(content):
            for complete in candidates:
                if complete.startswith(content):
                    return "partial"
    return "other"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--trials", type=int, default=4, help="cuts per file system")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--members", type=int, default=30000)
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
    replaced_by_length = collections.defaultdict(list)
    for name in before:
        replaced_by_length[len(members[name])].append(members[name])
    root = tempfile.mkdtemp(prefix="vostrel_power.")
    rnd = random.Random(args.seed)
    bad = 0
    try:
        archive_path = os.path.join(root, "in.dat")
        with open(archive_path, "wb") as handle:
            handle.write(archive)
        for fs, mkfs, options in (("ext4", ["mkfs.ext4", "-q", "-F"], ""),
                                  ("ext4-commit1", ["mkfs.ext4", "-q", "-F"], "commit=1"),
                                  ("xfs", ["mkfs.xfs", "-q", "-f"], "")):
            image = os.path.join(root, fs + ".img")
            mnt = os.path.join(root, fs)
            os.mkdir(mnt)
            with open(image, "wb") as handle:
                handle.truncate(1 << 30)
            run(*mkfs, image)
            mount = ["mount", "-o", "loop" + ("," + options if options else ""), image, mnt]
            tally = {"new": collections.Counter(), "replaced": collections.Counter()}
            temporaries = collections.Counter()
            run_time = None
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
                # Odd trials cut during the run, even ones in the 6 s after it exited: ext4
                # commits its journal every 5 s (every second with commit=1), xfs its log within
                # a few, so what the run left unsynced is still in flight then.
                after_exit = trial % 2 == 0
                if after_exit:
                    child.wait()
                    exited = time.monotonic() - start
                    delay = exited + 6.0 * rnd.random()
                else:
                    delay = run_time * rnd.random()
                time.sleep(max(0.0, start + delay - time.monotonic()))
                ended = child.poll() is not None
                run("xfs_io", "-x", "-c", "shutdown", mnt)
                child.wait()
                run("umount", mnt)
                run(*mount)
                found = {}
                for name in os.listdir(work):
                    with open(os.path.join(work, name), "rb") as handle:
                        found[name] = handle.read()
                trial_tally = {"new": collections.Counter(), "replaced": collections.Counter()}
                problems, others = old_or_complete.check(
                    found, [(name, complete, before.get(name)) for name, complete in members.items()],
                    ALLOWED_AFTER_EXIT if after_exit else ALLOWED, trial_tally)
                for kind, counts in trial_tally.items():
                    tally[kind].update(counts)
                for problem in problems:
                    bad += 1
                    print("power cut: %s: trial %d: %s" % (fs, trial, problem))
                trial_temporaries = collections.Counter()
                for name in others:
                    if not name.startswith(".vostrel_dat-"):
                        bad += 1
                        print("power cut: %s: trial %d: stray name %s" % (fs, trial, name))
                        continue
                    what = classify_temporary(found[name], replaced_by_length)
                    trial_temporaries[what] += 1
                    if what == "other" or after_exit:
                        bad += 1
                        print("power cut: %s: trial %d: temporary name %s left, holding %s" % (
                            fs, trial, name, "no member" if what == "other" else what))
                # A waiting file gets its temporary name only for the moment before its rename.
                if sum(trial_temporaries.values()) > 1:
                    bad += 1
                    print("power cut: %s: trial %d: %d temporary names left, at most one allowed" % (
                        fs, trial, sum(trial_temporaries.values())))
                temporaries.update(trial_temporaries)
                print("power cut: %s: trial %d, cut %.2f s %s (a whole run %.2f s): "
                      "new %s; replaced %s; temporary names %s" % (
                          fs, trial, delay, "after the start, run ended" if ended else
                          "into the run", run_time,
                          describe(trial_tally["new"]), describe(trial_tally["replaced"]),
                          describe(trial_temporaries) or "none"))
                shutil.rmtree(work)
                run("umount", mnt)
            for kind in ("new", "replaced"):
                print("power cut: %s: %d trials, %s names: %s" % (
                    fs, args.trials, kind, describe(tally[kind])))
            print("power cut: %s: temporary names left: %s" % (fs, describe(temporaries) or "none"))
    finally:
        for fs in ("ext4", "ext4-commit1", "xfs"):
            subprocess.run(["umount", os.path.join(root, fs)], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    return 1 if bad else 0


def describe(counter):
    return ", ".join("%s %d" % item for item in sorted(counter.items()))


if __name__ == "__main__":
    sys.exit(main())

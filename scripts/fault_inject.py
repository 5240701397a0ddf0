#!/usr/bin/env python3
"""Fails each system call of an extraction in turn and checks what the tool leaves.

Under `strace -f --inject=CALL:error=ERRNO:when=N`, every system call the tool makes once it is
running (from its first own call on: the dynamic loader's calls are not the extraction's) fails at
its N-th occurrence, for every N a clean run reaches, with each of EIO, ENOSPC, EDQUOT, EFBIG,
ENOMEM, EACCES and EPERM. The archive mixes new and existing names, an Ogg member, an empty member,
a subdirectory and a member larger than the copy buffer. After each run:

  - the tool was not killed by a signal;
  - exit 0 only if every member is whole and nothing was reported; otherwise exit 2 and an
    `error: member I "NAME"` line for each member not whole, unless the failed call was the write
    of that very line;
  - a name that did not exist before is never reported as "can't replace the existing file";
  - exit 1 only with `error: can't open file` and nothing written; a whole-run error line (the
    directory could not be read) stands for the members it kept from being extracted;
  - every name is absent (new names only), old or complete; no other name exists in the working
    directory; nothing beside it changed.

strace counts occurrences per thread, so N applies in every thread at once; in the parallel build
the worker threads' first calls below the loader's count are not targeted (the sequential build
makes every call on one thread). Which thread meets the N-th call varies between runs of the
parallel build, so a long run repeats every combination.

  python3 scripts/fault_inject.py --tool T [--tool T2]            # every combination once
  python3 scripts/fault_inject.py --tool "build/default/force_fallback --no-tmpfile T"
  python3 scripts/fault_inject.py --tool T --runs 200 --seed 1    # a seeded sample
  python3 scripts/fault_inject.py --tool T --repeat 10            # every combination, 10 times
"""
import argparse
import collections
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import archive_writer

TAG = b"vostrel test"
ERRNOS = ["EIO", "ENOSPC", "EDQUOT", "EFBIG", "ENOMEM", "EACCES", "EPERM"]

# Calls that are not the extraction's to handle: leaving the process, returning from a handler,
# and thread synchronisation (glibc aborts on a futex error it can't explain, by design).
# brk never fails with an errno (it reports failure by returning the old break), and glibc takes
# an injected one for the break itself.
NOT_INJECTED = {"exit", "exit_group", "rt_sigreturn", "futex", "restart_syscall", "rt_sigprocmask",
                "sched_yield", "munmap", "madvise", "set_robust_list", "rseq", "brk"}


def noise(size, seed):
    data = bytearray(archive_writer.noise(size, seed))
    if size > 64:
        data[64] = ord("-")  # never an Ogg signature behind the prefix
    return bytes(data)


def make_setup():
    members = [
        ("fresh", noise(700, 2)),
        ("kept", noise(900, 3)),
        ("tune", archive_writer.ogg(noise(3000, 1), prefix=noise(64, 4))),
        ("empty", b""),
        ("sub/inner", noise(500, 5)),
        ("sub/old", noise(600, 6)),
        ("large", noise((1 << 20) * 3 + 5, 7)),
        ("last", noise(100, 8)),
    ]
    before = {"kept": b"old kept", "sub/old": b"old sub/old", "large": b"old large"}
    files = []  # (index, output name, complete content, old content or None)
    for i, (name, data) in enumerate(members):
        out = name + ".ogg" if name == "tune" else name
        complete = data[64:] if name == "tune" else data
        files.append((i, out, complete, before.get(out)))
    archive = archive_writer.archive(members, TAG)
    return archive, before, files


def tree(top):
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for d in dirnames:
            found[os.path.relpath(os.path.join(dirpath, d), top)] = "<dir>"
        for f in filenames:
            path = os.path.join(dirpath, f)
            if os.path.islink(path) or not os.path.isfile(path):
                found[os.path.relpath(path, top)] = "<other>"
            else:
                with open(path, "rb") as handle:
                    found[os.path.relpath(path, top)] = handle.read()
    return found


def prepare(root, before):
    work = os.path.join(root, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "sub"))
    for name, content in before.items():
        with open(os.path.join(work, name), "wb") as handle:
            handle.write(content)
    return work


def parse_trace(path):
    """Per call name, the highest occurrence number the tool itself reaches in any thread."""
    per_thread = collections.defaultdict(list)
    with open(path, errors="replace") as handle:
        for line in handle:
            m = re.match(r"(\d+)\s+([a-z0-9_]+)\(", line)
            if m:
                per_thread[int(m.group(1))].append(m.group(2))
    main = min(per_thread)
    calls = per_thread[main]
    start = next(i for i, name in enumerate(calls) if name == "fcntl")
    loader = collections.Counter(calls[:start])
    highest = collections.Counter()
    for tid, names in per_thread.items():
        counts = collections.Counter()
        for name in names:
            counts[name] += 1
            highest[name] = max(highest[name], counts[name])
    # N counts in every thread alike; below the loader's count in the main thread it would hit
    # the loader there, so those N are left out (the sequential build has no other thread).
    return {name: range(loader[name] + 1, top + 1)
            for name, top in highest.items() if name not in NOT_INJECTED and top > loader[name]}


def injected_calls(log):
    """The calls strace failed, whole: with -f, a call another thread interrupts is logged as
    "CALL(ARGS <unfinished ...>" and later "<... CALL resumed>) = -1 ... (INJECTED)"."""
    unfinished, injected = {}, []
    with open(log, errors="replace") as handle:
        for line in handle:
            m = re.match(r"(\d+)\s+(.*)", line)
            if not m:
                continue
            tid, text = m.groups()
            if text.endswith("<unfinished ...>"):
                unfinished[tid] = text
            elif "(INJECTED)" in text:
                injected.append(unfinished.pop(tid, "") + text if text.startswith("<...") else text)
    return injected


def check(result, work_tree, files, before, outside_ok, injected_lines):
    problems = []
    if result.returncode < 0:
        problems.append("killed by signal %d" % -result.returncode)
        return problems
    err = result.stderr.decode(errors="replace")
    err_lines = [l for l in err.splitlines() if l]
    # The archive could not be opened: exit 1 and nothing written.
    if result.returncode == 1:
        if err_lines != ["error: can't open file"] or any(n != "sub" and n not in before for n in work_tree):
            problems.append("exit 1, but stderr %r and %d names" % (err, len(work_tree)))
    # A whole-run error (the directory, or the working directory, could not be read) stands for
    # every member it kept from being extracted.
    run_error = any(not l.startswith("error: member ") and "standard output" not in l
                    for l in err_lines)
    names = {f[1] for f in files} | {"sub"}
    for name in work_tree:
        if name not in names:
            problems.append("stray name %s" % name)
    whole = True
    # The error line the failed call was writing, if it was one.
    own_line = any(l.startswith("write(2,") for l in injected_lines)
    for index, name, complete, old in files:
        content = work_tree.get(name)
        ok = content == complete
        whole = whole and ok
        if content is not None and not ok and content != old:
            problems.append("%s: neither old nor complete (%d bytes)" % (name, len(content)))
        if content is None and old is not None:
            problems.append("%s: the old file is gone" % name)
        prefix = 'error: member %d "%s"' % (index, name)
        mine = [l for l in err_lines if l.startswith(prefix)]
        if not ok and not mine and not own_line and not run_error and result.returncode != 1:
            problems.append("%s: not whole, and no error line" % name)
        if old is None and any("can't replace the existing file" in l for l in mine):
            problems.append("%s: a new name reported as replacing an existing file" % name)
    if result.returncode == 0 and (not whole or err_lines):
        problems.append("exit 0, but %s" % ("a member is not whole" if not whole else "stderr: " + err))
    if result.returncode not in (0, 1, 2):
        problems.append("exit status %d" % result.returncode)
    if result.returncode == 2 and not err_lines and not own_line:
        problems.append("exit 2 without an error line")
    if not outside_ok:
        problems.append("something beside the working directory changed")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", action="append", required=True,
                        help="the tool's command, split at spaces (repeatable)")
    parser.add_argument("--runs", type=int, default=0, help="a seeded sample per tool; 0: all")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1, help="runs of each combination")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("fault injection: skipped: strace is not installed")
        return 0

    archive, before, files = make_setup()
    total_runs = total_reported = total_violations = 0
    root = tempfile.mkdtemp(prefix="vostrel_faults.")
    try:
        archive_path = os.path.join(root, "in.dat")
        with open(archive_path, "wb") as handle:
            handle.write(archive)
        for tool in args.tool:
            label = " ".join(os.path.basename(word) for word in tool.split())
            command = [os.path.abspath(word) if os.path.exists(word) else word
                       for word in tool.split()]
            work = prepare(root, before)
            trace = os.path.join(root, "trace")
            clean = subprocess.run(["strace", "-f", "-qq", "-o", trace] + command + [archive_path],
                                   cwd=work, capture_output=True)
            assert clean.returncode == 0, clean.stderr
            targets = parse_trace(trace)
            combos = [(call, n, e) for call, ns in sorted(targets.items()) for n in ns for e in ERRNOS]
            everything = len(combos)
            if args.runs and args.runs < len(combos):
                combos = random.Random(args.seed).sample(combos, args.runs)
            combos = combos * args.repeat
            runs = reported = violations = 0
            for call, n, errno_name in combos:
                work = prepare(root, before)
                log = os.path.join(root, "injected")
                result = subprocess.run(
                    ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + call,
                     "-e", "inject=%s:error=%s:when=%d" % (call, errno_name, n)] + command +
                    [archive_path],
                    cwd=work, capture_output=True)
                injected = injected_calls(log)
                outside_ok = sorted(os.listdir(root)) == sorted(["in.dat", "work", "trace", "injected"])
                with open(archive_path, "rb") as handle:
                    outside_ok = outside_ok and handle.read() == archive
                problems = check(result, tree(work), files, before, outside_ok, injected)
                runs += 1
                reported += bool(result.stderr)
                if problems:
                    violations += 1
                    print("VIOLATION %s %s:error=%s:when=%d: %s\n  injected: %s\n  stderr: %s" % (
                        label, call, errno_name, n, "; ".join(problems),
                        "".join(injected).strip(), result.stderr.decode(errors="replace").strip()))
            print("fault injection: %s: %d numbered calls of %d kinds x %d errnos = %d combinations; "
                  "%d runs, %d with a failure reported, %d violations" % (
                      label, sum(len(ns) for ns in targets.values()), len(targets), len(ERRNOS),
                      everything, runs, reported, violations))
            print("fault injection: %s: calls failed: %s" % (
                label, ", ".join("%s x%d" % (name, len(ns)) for name, ns in sorted(targets.items()))))
            total_runs += runs
            total_reported += reported
            total_violations += violations
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("fault injection: %d runs, %d with a failure reported, %d violations" % (
        total_runs, total_reported, total_violations))
    return 1 if total_violations else 0


if __name__ == "__main__":
    sys.exit(main())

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

With --compare PARALLEL SEQUENTIAL the same fault is injected into both builds, and the two runs
must leave the same files (names and bytes; a temporary name's random part aside), print the same
lines on standard output and standard error, and end with the same status; each run must also pass
the checks above. Because strace counts per thread, "the N-th call" is the same operation in both
builds only for calls the parallel build makes on its main thread alone: there its main thread
does what the sequential run does, in member order (resolving directories with openat2, naming
with linkat and renameat, looking at names with newfstatat, syncfs, closing what it opened), while
the workers' calls (openat for unnamed files, write, copy_file_range) happen in whatever order the
threads meet them, and a worker's N-th write is another member's than the sequential run's. So the
pairs are found rather than listed: from clean runs under strace -f, every call kind that no
worker makes, whose main-thread calls are the same in several clean runs of the parallel build and,
once calls only one build makes are set aside (the parallel build's look at its limits and at
/proc/self/fd), the same calls in the same order as the sequential build's. Calls are matched by
their arguments, with each descriptor replaced by the call that opened it. The script prints which
kinds it compares and why the others are left out.

  python3 scripts/fault_inject.py --tool T [--tool T2]            # every combination once
  python3 scripts/fault_inject.py --tool "build/default/force_fallback --no-tmpfile T"
  python3 scripts/fault_inject.py --tool T --runs 200 --seed 1    # a seeded sample
  python3 scripts/fault_inject.py --tool T --repeat 10            # every combination, 10 times
  python3 scripts/fault_inject.py --compare build/default/vostrel_dat \
      build/default/vostrel_dat_sequential [--runs 400 --seed 1 | --repeat 5]
"""
import argparse
import collections
import itertools
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import archive_writer
import old_or_complete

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


def read_calls(path):
    """The calls of a trace in the order they began, as [thread id, name, whole text]. With -f a
    call another thread interrupts is logged as "CALL(ARGS <unfinished ...>" and later as
    "<... CALL resumed>REST"; the two are joined into one call where it began."""
    calls, unfinished = [], {}
    with open(path, errors="replace") as handle:
        for line in handle:
            m = re.match(r"(\d+)\s+(.*)", line.rstrip("\n"))
            if not m:
                continue
            tid, text = int(m.group(1)), m.group(2)
            resumed = re.match(r"<\.\.\. [a-z0-9_]+ resumed>(.*)", text)
            if resumed and tid in unfinished:
                unfinished[tid][2] += resumed.group(1)
                del unfinished[tid]
                continue
            call = re.match(r"([a-z0-9_]+)\(", text)
            if not call:
                continue
            entry = [tid, call.group(1), text]
            if text.endswith(" <unfinished ...>"):
                entry[2] = text[:-len(" <unfinished ...>")]
                unfinished[tid] = entry
            calls.append(entry)
    return calls


def read_threads(path):
    """The calls of a trace per thread id, as (name, whole text); and the main thread's id (the
    first in the trace)."""
    per_thread = collections.defaultdict(list)
    calls = read_calls(path)
    for tid, name, text in calls:
        per_thread[tid].append((name, text))
    return per_thread, calls[0][0]


def loader_calls(calls):
    """How many of each call the main thread makes before the tool's first own call."""
    start = next(i for i, (name, _) in enumerate(calls) if name == "fcntl")
    return collections.Counter(name for name, _ in calls[:start])


def parse_trace(path):
    """Per call name, the highest occurrence number the tool itself reaches in any thread."""
    per_thread, main = read_threads(path)
    loader = loader_calls(per_thread[main])
    highest = collections.Counter()
    for calls in per_thread.values():
        counts = collections.Counter(name for name, _ in calls)
        for name, count in counts.items():
            highest[name] = max(highest[name], count)
    # N counts in every thread alike; below the loader's count in the main thread it would hit
    # the loader there, so those N are left out (the sequential build has no other thread).
    return {name: range(loader[name] + 1, top + 1)
            for name, top in highest.items() if name not in NOT_INJECTED and top > loader[name]}


def injected_calls(log):
    """The calls strace failed, whole."""
    return [text for _, _, text in read_calls(log) if "(INJECTED)" in text]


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
    named, others = old_or_complete.check(
        work_tree, [(name, complete, old) for _, name, complete, old in files])
    problems += named
    problems += ["stray name %s" % name for name in others if name != "sub"]
    whole = True
    # The error line the failed call was writing, if it was one.
    own_line = any(l.startswith("write(2,") for l in injected_lines)
    for index, name, complete, old in files:
        ok = work_tree.get(name) == complete
        whole = whole and ok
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


TEMPORARY_NAME = re.compile(r"\.vostrel_dat-[A-Za-z0-9]{6}")


class setting:
    """The archive, the names that exist before each run, and the scratch directory: the archive
    at root/in.dat, the runs in root/work, strace's logs in root/logs."""

    def __init__(self, root):
        self.archive, self.before, self.files = make_setup()
        self.root = root
        self.archive_path = os.path.join(root, "in.dat")
        self.logs = os.path.join(root, "logs")
        os.mkdir(self.logs)
        with open(self.archive_path, "wb") as handle:
            handle.write(self.archive)

    def outside_unchanged(self):
        if sorted(os.listdir(self.root)) != ["in.dat", "logs", "work"]:
            return False
        with open(self.archive_path, "rb") as handle:
            return handle.read() == self.archive

    def clean_trace(self, command, name):
        """A whole run without a fault under strace -f; the trace's path."""
        work = prepare(self.root, self.before)
        trace = os.path.join(self.logs, name)
        clean = subprocess.run(["strace", "-f", "-qq", "-o", trace] + command + [self.archive_path],
                               cwd=work, capture_output=True)
        assert clean.returncode == 0, clean.stderr
        return trace

    def run_injected(self, command, call, errno_name, n):
        """One run with the n-th call failing with errno_name in every thread: the process's
        result, the calls failed, what the run left in its directory, and what check() finds."""
        work = prepare(self.root, self.before)
        log = os.path.join(self.logs, "injected")
        result = subprocess.run(
            ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + call,
             "-e", "inject=%s:error=%s:when=%d" % (call, errno_name, n)] + command +
            [self.archive_path],
            cwd=work, capture_output=True)
        injected = injected_calls(log)
        left = tree(work)
        problems = check(result, left, self.files, self.before, self.outside_unchanged(), injected)
        return result, injected, left, problems


def tool_command(tool):
    """A label and the command (split at spaces, existing paths made absolute) of --tool."""
    label = " ".join(os.path.basename(word) for word in tool.split())
    return label, [os.path.abspath(word) if os.path.exists(word) else word for word in tool.split()]


def sample(combos, args, spread=False):
    """Every combination, or a seeded sample of --runs of them; --repeat times over. A spread
    sample takes the call kinds in turn, so a kind with many calls (the signal handlers set up at
    the start) does not crowd out the few naming calls."""
    if args.runs and args.runs < len(combos):
        rnd = random.Random(args.seed)
        if not spread:
            return rnd.sample(combos, args.runs) * args.repeat
        kinds = collections.defaultdict(list)
        for combo in combos:
            kinds[combo[0]].append(combo)
        for group in kinds.values():
            rnd.shuffle(group)
        turns = itertools.zip_longest(*(kinds[name] for name in sorted(kinds)))
        combos = [combo for turn in turns for combo in turn if combo is not None][:args.runs]
    return combos * args.repeat


def check_each_tool(ctx, args):
    """Fails every numbered call of each tool in turn; (runs, reported, violations)."""
    total_runs = total_reported = total_violations = 0
    for tool in args.tool:
        label, command = tool_command(tool)
        targets = parse_trace(ctx.clean_trace(command, "trace"))
        combos = [(call, n, e) for call, ns in sorted(targets.items()) for n in ns for e in ERRNOS]
        everything = len(combos)
        runs = reported = violations = 0
        for call, n, errno_name in sample(combos, args):
            result, injected, _, problems = ctx.run_injected(command, call, errno_name, n)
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
    return total_runs, total_reported, total_violations


# Calls whose first argument is a descriptor, and those whose third is one too.
FD_FIRST = {"close", "fcntl", "read", "write", "pread64", "pwrite64", "lseek", "newfstatat", "fstat",
            "openat", "openat2", "linkat", "renameat", "renameat2", "unlinkat", "mkdirat",
            "syncfs", "fsync", "fdatasync", "ioctl", "getdents64", "copy_file_range", "ftruncate",
            "fallocate", "fchmod", "fstatfs", "statx", "readlinkat", "faccessat2"}
FD_THIRD = {"linkat", "renameat", "renameat2", "copy_file_range"}
OPENING = {"openat", "openat2", "open", "dup", "dup3", "fcntl"}


def main_thread_calls(trace):
    """Per call name, the main thread's calls after the loader's as (occurrence number, key); and
    the names of the calls any other thread makes. A key identifies a call across the two builds:
    its name and arguments with each descriptor replaced by the key of the call that opened it,
    without addresses, numbers, returned structures or the random part of temporary names."""
    calls = read_calls(trace)
    main = calls[0][0]
    opened = {}  # descriptor -> the key of the call that returned it

    def key(name, text):
        args = text[len(name) + 1:]
        args = re.split(r"\) += ", args)[0]
        parts = args.split(", ")
        for i in ((0,) if name in FD_FIRST else ()) + ((2,) if name in FD_THIRD else ()):
            if i < len(parts) and parts[i].isdigit():
                parts[i] = "<%s>" % opened.get(parts[i], "fd" + parts[i])
        args = re.sub(r"\{[^{}]*\}", "{}", ", ".join(parts))
        args = TEMPORARY_NAME.sub(".vostrel_dat-*", args)
        return name + "(" + re.sub(r"(?<![<\w])(0x[0-9a-f]+|\d+)\b", "#", args)

    own, counts, others = collections.defaultdict(list), collections.Counter(), set()
    loader = loader_calls([(name, text) for tid, name, text in calls if tid == main])
    for tid, name, text in calls:
        k = key(name, text)
        result = re.search(r"\) += (\d+)", text)
        if name in OPENING and result and (name != "fcntl" or "F_DUPFD" in text):
            opened[result.group(1)] = k
        if tid != main:
            others.add(name)
            continue
        counts[name] += 1
        if counts[name] > loader[name]:
            own[name].append((counts[name], k))
    return own, others


def paired_calls(parallel_traces, sequential_trace):
    """Per call name, pairs (N in the parallel build, N in the sequential one) that make the same
    call; and why other names are left out. Calls one build alone makes (the parallel build's
    look at its limits) are set aside; the rest must then be the same calls in the same order in
    both builds, and in every clean run of the parallel build."""
    parallel = [main_thread_calls(trace) for trace in parallel_traces]
    sequential, sequential_others = main_thread_calls(sequential_trace)
    workers = set(sequential_others).union(*(others for _, others in parallel))
    pairs, left_out = {}, {}
    for name in sorted(set(parallel[0][0]) | set(sequential)):
        if name in NOT_INJECTED:
            continue
        runs = [own[name] for own, _ in parallel]
        ours, theirs = runs[0], sequential[name]
        ours_only = {key for _, key in ours} - {key for _, key in theirs}
        theirs_only = {key for _, key in theirs} - {key for _, key in ours}
        ours = [(n, key) for n, key in ours if key not in ours_only]
        theirs = [(n, key) for n, key in theirs if key not in theirs_only]
        if name in workers:
            left_out[name] = "made by a worker thread"
        elif any([k for _, k in run] != [k for _, k in runs[0]] for run in runs):
            left_out[name] = "the parallel build's main thread makes them in varying order"
        elif not ours or not theirs:
            left_out[name] = "made by one build only"
        elif [key for _, key in ours] != [key for _, key in theirs]:
            left_out[name] = "made in another order by each build"
        else:
            pairs[name] = [(n, m) for (n, _), (m, _) in zip(ours, theirs)]
    return pairs, left_out


def outcome(result, left):
    """What a run leaves for the comparison: status, standard output and error, and the files
    (temporary names without their random part)."""
    def plain(data):
        return TEMPORARY_NAME.sub(".vostrel_dat-*", data.decode(errors="replace")).splitlines()
    files = sorted((TEMPORARY_NAME.sub(".vostrel_dat-*", name), content)
                   for name, content in left.items())
    return {"status": result.returncode, "output": plain(result.stdout),
            "errors": plain(result.stderr), "files": files}


def differences(a, b):
    found = []
    for what in ("status", "output", "errors"):
        if a[what] != b[what]:
            found.append("%s %r against %r" % (what, a[what], b[what]))
    if a["files"] != b["files"]:
        ours, theirs = dict(a["files"]), dict(b["files"])
        for name in sorted(set(ours) | set(theirs)):
            if ours.get(name) != theirs.get(name):
                found.append("file %s: %s against %s" % (name, describe(ours.get(name)),
                                                          describe(theirs.get(name))))
    return found


def describe(content):
    return "absent" if content is None else content if isinstance(content, str) else \
        "%d bytes" % len(content)


def compare_builds(ctx, args):
    """Fails the same call in the parallel and the sequential build and compares what each run
    leaves; (runs, reported, violations and differences)."""
    (parallel_label, parallel), (sequential_label, sequential) = map(tool_command, args.compare)
    pairs, left_out = paired_calls(
        [ctx.clean_trace(parallel, "parallel%d" % i) for i in range(args.clean_runs)],
        ctx.clean_trace(sequential, "sequential"))
    combos = [(call, n, m, e) for call, found in sorted(pairs.items()) for n, m in found
              for e in ERRNOS]
    everything = len(combos)
    runs = reported = bad = missed = 0
    for call, n, m, errno_name in sample(combos, args, spread=True):
        ours = ctx.run_injected(parallel, call, errno_name, n)
        theirs = ctx.run_injected(sequential, call, errno_name, m)
        runs += 1
        reported += bool(ours[0].stderr)
        missed += not ours[1] or not theirs[1]
        problems = ["%s: %s" % (label, p) for label, run in ((parallel_label, ours),
                                                             (sequential_label, theirs))
                    for p in run[3]]
        problems += differences(outcome(ours[0], ours[2]), outcome(theirs[0], theirs[2]))
        if problems:
            bad += 1
            print("DIFFERENCE %s:error=%s:when=%d (sequential when=%d):\n  %s\n"
                  "  injected: %s | %s" % (call, errno_name, n, m, "\n  ".join(problems),
                                           "".join(ours[1]).strip(), "".join(theirs[1]).strip()))
    print("fault injection: %s against %s: %d calls of %d kinds made alike on the main thread x "
          "%d errnos = %d combinations; %d run pairs, %d with a failure reported, %d where the "
          "fault missed a build, %d different or violating" % (
              parallel_label, sequential_label, sum(len(f) for f in pairs.values()), len(pairs),
              len(ERRNOS), everything, runs, reported, missed, bad))
    print("fault injection: compared: %s" % ", ".join(
        "%s x%d" % (name, len(found)) for name, found in sorted(pairs.items())))
    print("fault injection: not compared: %s" % "; ".join(
        "%s (%s)" % item for item in sorted(left_out.items())))
    return runs, reported, bad


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", action="append", default=[],
                        help="the tool's command, split at spaces (repeatable)")
    parser.add_argument("--compare", nargs=2, metavar=("PARALLEL", "SEQUENTIAL"),
                        help="fail the same call in both builds and compare what they leave")
    parser.add_argument("--clean-runs", type=int, default=3,
                        help="clean runs of the parallel build that must agree (--compare)")
    parser.add_argument("--runs", type=int, default=0, help="a seeded sample per tool (with --compare, spread over the call kinds); 0: all")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1, help="runs of each combination")
    args = parser.parse_args()
    if not args.tool and not args.compare:
        parser.error("give --tool or --compare")
    if shutil.which("strace") is None:
        print("fault injection: skipped: strace is not installed")
        return 0

    root = tempfile.mkdtemp(prefix="vostrel_faults.")
    try:
        ctx = setting(root)
        runs, reported, bad = check_each_tool(ctx, args)
        if args.compare:
            more = compare_builds(ctx, args)
            runs, reported, bad = runs + more[0], reported + more[1], bad + more[2]
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("fault injection: %d runs, %d with a failure reported, %d violations%s" % (
        runs, reported, bad, " or differences" if args.compare else ""))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

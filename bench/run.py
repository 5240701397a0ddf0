#!/usr/bin/env python3
"""Extraction benchmark: the tool against the floor program, bsdtar and cp, from one run.

Programs are run interleaved (tool, floor, bsdtar, ... then again), each into a fresh directory,
and every comparison is the median of the per-round ratios, with min and max. In the first round
each program's output is compared with the tool's (diff -r, untimed), so every ratio compares
programs that made the same files. Deleting the outputs is not timed and happens only at the end:
right after many files are deleted, creating files is much slower for some minutes on this kind
of disk, so let the machine settle between two runs of this script.

The floor runs single-threaded (the floor of a sequential extractor), with the tool's own thread
count (--threads, the parallel floor), and with that count making each file unnamed and linking
it in when complete (the kill-safe floor). The thread sweep runs the tool through tool_threads
and the floor at 1, 2 and 4 threads, each as a ratio to the single-thread floor.

  run.py --tool BUILD/vostrel_dat --floor BUILD/bench_floor [--harness BUILD/tool_threads]
         [--threads N] [--baseline OTHER_BUILD/vostrel_dat] [--size full|small|tiny] [--rounds N]
         [--workdir DIR]
  run.py --floors-only --floor BUILD/bench_floor [--size full|small|tiny] [--rounds N] [--workdir DIR]

--baseline times another build of the tool in the same rounds (an earlier release, say) on small,
many and large, and compares both with the floor and with each other: a change is measured before
and after in one run, on the same disk in the same state.

--floors-only times the floor variants alone (plain and unnamed, at 1, 2 and 4 threads) on the
small and many archives, as ratios to the single-thread floor; it does not run the tool.
"""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

SIZES = {
    # name: (small members, many members, scale base, large members, large MiB, rounds)
    "full": (20000, 200000, 20000, 8, 128, 5),
    # A quarter of full on small and many, for a before-and-after comparison in a few minutes.
    "small": (5000, 50000, 5000, 4, 64, 3),
    "tiny": (200, 2000, 200, 2, 2, 1),
}

# Zero records in the hostile directory: a sparse 2 GiB file at full size.
HOSTILE_RECORDS = {"full": 67108863, "small": 10000000, "tiny": 1000000}

# Records that make no file yet point at data far apart (make_archive.py no_file), and the exit
# status the tool gives each kind: refused names are reported.
NO_FILE_RECORDS = {"full": (200000, 2000000), "small": (200000, 2000000), "tiny": (2000, 20000)}
NO_FILE_KINDS = (("empty", "empty names", 0), ("refused", "refused names (/x)", 2))

SWEEP = (1, 2, 4)


def make(shape, out, *args):
    if not os.path.exists(out):
        subprocess.run([sys.executable, os.path.join(HERE, "make_archive.py"), shape, *map(str, args), out],
                       check=True)
    return out


def peak_rss(argv, cwd):
    """The peak RSS of argv in KiB, run in cwd. Measured by GNU time, whose small process starts
    the program: a child started from this script shares the interpreter's memory until it execs,
    and its peak would count the interpreter too."""
    report = os.path.join(cwd, "..", os.path.basename(cwd) + ".rss")
    spawn(["/usr/bin/time", "-f", "%M", "-o", report] + argv, cwd, check=False)
    with open(report) as f:
        return int(f.read().split()[-1])


def spawn(argv, cwd, check=True, expect=0):
    """Runs argv in cwd with output discarded; returns its wall time in seconds. With `check`, an
    exit status other than `expect` ends the benchmark."""
    here = os.getcwd()
    os.chdir(cwd)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
        _, status, _ = os.wait4(pid, 0)
        seconds = time.perf_counter() - start
    finally:
        os.chdir(here)
    code = os.waitstatus_to_exitcode(status)
    if check and code != expect:
        sys.exit("%s failed with status %d" % (" ".join(argv), code))
    return seconds


class Runner:
    def __init__(self, root):
        self.root = root
        self.serial = 0

    def fresh_dir(self, label):
        self.serial += 1
        path = os.path.join(self.root, "runs", "%s-%04d" % (label, self.serial))
        os.makedirs(path)
        return path

    def run(self, label, argv, expect=0):
        """Runs argv in a fresh directory; returns (seconds, directory)."""
        cwd = self.fresh_dir(label)
        return spawn(argv, cwd, expect=expect), cwd


def compare(runner, archive_label, programs, rounds, reference, keep=True, expect=0):
    """programs: list of (label, argv, checked). Runs them interleaved, `rounds` times, and checks
    the first round's output of every checked program against the reference tree, and its exit
    status against `expect`. Returns {label: [seconds per round]}."""
    times = {label: [] for label, _, _ in programs}
    for round_index in range(rounds):
        for label, argv, checked in programs:
            seconds, cwd = runner.run(archive_label + "-" + label, argv, expect if checked else 0)
            times[label].append(seconds)
            if checked and round_index == 0 and not same_tree(reference, cwd):
                sys.exit("%s made other files than %s on %s" % (" ".join(argv), reference, archive_label))
            if not keep:
                shutil.rmtree(cwd)
    return times


def compare_again(runner, archive_label, programs, rounds, reference):
    """programs: list of (label, argv). Like compare, but each run extracts over a complete earlier
    extraction: a copy of the reference tree, made and synced untimed, so every name exists and
    is replaced. Returns {label: [seconds per round]}."""
    times = {label: [] for label, _ in programs}
    for round_index in range(rounds):
        for label, argv in programs:
            cwd = runner.fresh_dir(archive_label + "-again-" + label)
            shutil.copytree(reference, cwd, symlinks=True, dirs_exist_ok=True)
            subprocess.run(["sync", "-f", cwd], check=True)
            times[label].append(spawn(argv, cwd))
            if round_index == 0 and not same_tree(reference, cwd):
                sys.exit("%s made other files than %s over an earlier extraction of %s"
                         % (" ".join(argv), reference, archive_label))
    return times


def ratio_stats(a, b):
    ratios = [x / y for x, y in zip(a, b)]
    return statistics.median(ratios), min(ratios), max(ratios)


def same_tree(a, b):
    return subprocess.run(["diff", "-r", "-q", a, b], stdout=subprocess.DEVNULL).returncode == 0


def floor_argv(floor, mode, archive, threads=None, unnamed=False):
    """The floor's command line: single-threaded as it always was without `threads`."""
    argv = [floor]
    if threads is not None:
        argv += ["--threads", str(threads)]
    if unnamed:
        argv.append("--unnamed")
    return argv + [mode, archive]


def machine_line(root, rounds):
    """Date, machine and load, for the line above the tables. Taken after the timing, so the load
    averages cover the run."""
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", root], capture_output=True, text=True)
    load = os.getloadavg()
    return "%s; %d cores (nproc), kernel %s, %s work directory; load average %.2f/%.2f/%.2f; rounds: %d" % (
        datetime.date.today().isoformat(), len(os.sched_getaffinity(0)), os.uname().release,
        fs.stdout.strip() or "unknown", *load, rounds)


def check_inodes(root, files):
    """Stops before the run when its output would take more than three quarters of the free
    inodes: the outputs stay until the end (see above), and the disk is shared."""
    free = os.statvfs(root).f_favail
    if files > free // 4 * 3:
        sys.exit("this run keeps about %d files but %s has %d free inodes; use fewer --rounds"
                 % (files, root, free))


def print_table(header, rows):
    print("| %s |" % " | ".join(header))
    print("|%s" % ("---|" * len(header)))
    for r in rows:
        print("| %s |" % " | ".join(r))
    print()


def sweep_rows(programs, times_by_archive, base_label="floor"):
    """programs: list of (row label, program label). One row a program: on each archive its median,
    min and max ratio to the single-thread floor, and its median time."""
    rows = []
    for what, label in programs:
        cells = [what]
        for times in times_by_archive:
            median, lo, hi = ratio_stats(times[label], times[base_label])
            cells += ["%.3f" % median, "%.3f-%.3f" % (lo, hi), "%.2f" % statistics.median(times[label])]
        rows.append(cells)
    return rows


def floors_only(args, root, runner, arc):
    """Times the floor variants alone on the small and many archives."""
    n_small, n_many, _, _, _, rounds = SIZES[args.size]
    rounds = args.rounds or rounds
    floor = os.path.abspath(args.floor)
    variants = [("floor", floor_argv(floor, "write", "ARCHIVE"))]
    for unnamed in (False, True):
        for threads in SWEEP:
            label = "%s-t%d" % ("unnamed" if unnamed else "plain", threads)
            variants.append((label, floor_argv(floor, "write", "ARCHIVE", threads, unnamed)))
    check_inodes(root, len(variants) * rounds * (n_small + n_many))

    print("generating archives in %s" % root, flush=True)
    archives = (("small", make("small", arc("small-%d.dat" % n_small), n_small)),
                ("many", make("many", arc("many-%d.dat" % n_many), n_many)))
    all_times = []
    for name, archive in archives:
        print("timing %s" % name, flush=True)
        _, reference = runner.run("reference-" + name, floor_argv(floor, "write", archive))
        programs = [(label, [archive if a == "ARCHIVE" else a for a in argv], True) for label, argv in variants]
        all_times.append(compare(runner, name, programs, rounds, reference))

    print()
    print(machine_line(root, rounds))
    print()
    rows = [("floor --threads %d" % t, "plain-t%d" % t) for t in SWEEP]
    rows += [("floor --threads %d --unnamed" % t, "unnamed-t%d" % t) for t in SWEEP]
    print_table(["floor / single-thread floor", "small", "min-max", "s", "many", "min-max", "s"],
                sweep_rows(rows, all_times))
    print("single-thread floor: small %.2f s, many %.2f s (medians)"
          % tuple(statistics.median(t["floor"]) for t in all_times))


def full(args, root, runner, arc):
    n_small, n_many, n_scale, n_large, large_mib, rounds = SIZES[args.size]
    rounds = args.rounds or rounds
    tool, floor = os.path.abspath(args.tool), os.path.abspath(args.floor)
    harness = os.path.abspath(args.harness or os.path.join(os.path.dirname(floor), "tool_threads"))
    threads = args.threads
    bsdtar = shutil.which("bsdtar")
    if bsdtar is None:
        sys.exit("bsdtar not found (Debian package libarchive-tools)")

    baseline = os.path.abspath(args.baseline) if args.baseline else None
    # Each program on small and many: the tool, the floor single-threaded, at each thread count of
    # the sweep and the tool's, unnamed at the tool's, bsdtar, the baseline, and the tool at each
    # sweep count but its own (the tool's own runs stand for that one).
    floor_threads = sorted(set(SWEEP) | {threads})
    sweep_runs = [t for t in SWEEP if t != threads]
    per_round = 4 + len(floor_threads) + len(sweep_runs) + (1 if baseline else 0)
    check_inodes(root, per_round * rounds * (n_small + n_many) + 2 * rounds * n_scale
                 + 3 * rounds * n_small)

    print("generating archives in %s" % root, flush=True)
    small = make("small", arc("small-%d.dat" % n_small), n_small)
    many = make("many", arc("many-%d.dat" % n_many), n_many)
    scale_base = make("many", arc("many-%d.dat" % n_scale), n_scale)
    large = make("large", arc("large-%dx%d.dat" % (n_large, large_mib)), n_large, large_mib)
    claim_count = make("claim_count", arc("claim_count.dat"))
    claim_size = make("claim_size", arc("claim_size.dat"))
    n_hostile = HOSTILE_RECORDS[args.size]
    hostile = make("hostile_directory", arc("hostile-%d.dat" % n_hostile), n_hostile)

    # The tool's output is the reference every other program's is checked against; a tar of it is
    # bsdtar's input.
    references, tars = {}, {}
    for name, archive in (("small", small), ("many", many), ("scale", scale_base), ("large", large),
                          ("hostile", hostile)):
        _, references[name] = runner.run("reference-" + name, [tool, archive])
        if name not in ("scale", "hostile"):
            tars[name] = arc(name + ".tar")
            subprocess.run([bsdtar, "-cf", tars[name], "-C", references[name], "."], check=True)

    rows = []

    def row(what, stats, bar=None, ok=None):
        median, lo, hi = stats
        verdict = "" if ok is None else ("yes" if ok else "NO")
        rows.append((what, "%.3f" % median, "%.3f" % lo, "%.3f" % hi, bar or "", verdict))

    def small_programs(archive, tar):
        programs = [("tool", [tool, archive], True), ("floor", floor_argv(floor, "write", archive), True)]
        programs += [("floor-t%d" % t, floor_argv(floor, "write", archive, t), True) for t in floor_threads]
        programs.append(("unnamed-t%d" % threads, floor_argv(floor, "write", archive, threads, True), True))
        programs.append(("bsdtar", [bsdtar, "-xf", tar], False))
        if baseline:
            programs.append(("baseline", [baseline, archive], True))
        programs += [("tool-t%d" % t, [harness, str(t), archive], True) for t in sweep_runs]
        return programs

    def baseline_rows(name, t, floor_label, floor_what):
        if baseline:
            row("%s: baseline / %s" % (name, floor_what), ratio_stats(t["baseline"], t[floor_label]))
            row("%s: tool / baseline" % name, ratio_stats(t["tool"], t["baseline"]))

    def small_rows(name, description, t):
        s = ratio_stats(t["tool"], t["floor"])
        row("%s (%s): tool / single-thread floor" % (name, description), s, "<= 0.90", s[0] <= 0.90)
        s = ratio_stats(t["tool"], t["floor-t%d" % threads])
        row("%s: tool / floor, %d threads" % (name, threads), s, "<= 1.10", s[0] <= 1.10)
        row("%s: tool / unnamed-file floor, %d threads" % (name, threads),
            ratio_stats(t["tool"], t["unnamed-t%d" % threads]))
        s = ratio_stats(t["tool"], t["bsdtar"])
        row("%s: tool / bsdtar" % name, s, "< 1", s[0] < 1)
        baseline_rows(name, t, "floor", "single-thread floor")
        t["tool-t%d" % threads] = t["tool"]

    print("timing small: %d members of 1-8 KiB" % n_small, flush=True)
    small_times = compare(runner, "small", small_programs(small, tars["small"]), rounds, references["small"])
    small_rows("small", "%d members of 1-8 KiB, 1 in 10 Ogg" % n_small, small_times)

    print("timing many: %d members of 0-64 bytes" % n_many, flush=True)
    many_times = compare(runner, "many", small_programs(many, tars["many"]), rounds, references["many"])
    small_rows("many", "%d members of 0-64 bytes" % n_many, many_times)

    # Extracting again over a complete earlier extraction: every name is replaced, which waits
    # for the files to be on disk; the fresh extraction above never does.
    print("timing small again: over a complete extraction of small", flush=True)
    again_programs = [("tool", [tool, small]), ("floor", floor_argv(floor, "write", small)),
                      ("bsdtar", [bsdtar, "-xf", tars["small"]])]
    if baseline:
        again_programs.append(("baseline", [baseline, small]))
    t = compare_again(runner, "small", again_programs, rounds, references["small"])
    row("small again: tool / single-thread floor", ratio_stats(t["tool"], t["floor"]))
    row("small again: tool again / tool into an empty directory",
        ratio_stats(t["tool"], small_times["tool"]))
    row("small again: tool / bsdtar", ratio_stats(t["tool"], t["bsdtar"]))
    if baseline:
        row("small again: tool / baseline", ratio_stats(t["tool"], t["baseline"]), "<= 1.5",
            ratio_stats(t["tool"], t["baseline"])[0] <= 1.5)

    print("timing scale: %d members of 0-64 bytes" % n_scale, flush=True)
    t = compare(runner, "scale", [("tool", [tool, scale_base], True),
                                  ("floor", floor_argv(floor, "write", scale_base), True)],
                rounds, references["scale"])
    tool_scale = statistics.median(many_times["tool"]) / statistics.median(t["tool"])
    floor_scale = statistics.median(many_times["floor"]) / statistics.median(t["floor"])
    rel = tool_scale / floor_scale
    rows.append(("scale: t(%d)/t(%d), tool vs single-thread floor" % (n_many, n_scale),
                 "%.2f vs %.2f (%.2fx)" % (tool_scale, floor_scale, rel), "", "", "within 1.15x",
                 "yes" if rel <= 1.15 else "NO"))

    print("timing large: %d members of %d MiB" % (n_large, large_mib), flush=True)
    t = compare(runner, "large", [("tool", [tool, large], True),
                                  ("floor", floor_argv(floor, "copy", large), True),
                                  ("floor-t%d" % threads, floor_argv(floor, "copy", large, threads), True),
                                  ("bsdtar", [bsdtar, "-xf", tars["large"]], False),
                                  ("cp", [shutil.which("cp"), large, "."], False)]
                + ([("baseline", [baseline, large], True)] if baseline else []),
                rounds, references["large"], keep=False)
    shutil.rmtree(references["large"])
    s = ratio_stats(t["tool"], t["floor"])
    row("large (%d members of %d MiB): tool / copy_file_range floor" % (n_large, large_mib), s, "<= 1.15",
        s[0] <= 1.15)
    row("large: tool / copy_file_range floor, %d threads" % threads, ratio_stats(t["tool"], t["floor-t%d" % threads]))
    s = ratio_stats(t["tool"], t["bsdtar"])
    row("large: tool / bsdtar", s, "< 1", s[0] < 1)
    row("large: tool / cp", ratio_stats(t["tool"], t["cp"]))
    baseline_rows("large", t, "floor", "copy_file_range floor")

    # A directory of zero records writes nothing: the tool should take no longer than reading the
    # archive once, which is what cat does.
    print("timing hostile-directory: a sparse file of %d zero records" % n_hostile, flush=True)
    t = compare(runner, "hostile", [("tool", [tool, hostile], True),
                                    ("cat", [shutil.which("cat"), hostile], False)],
                rounds, references["hostile"])
    s = ratio_stats(t["tool"], t["cat"])
    row("hostile-directory (sparse, %d zero records): tool / cat" % n_hostile, s, "<= 3", s[0] <= 3)

    # Records that make no file but point at data far apart: the tool should cost about what
    # reading the archive once costs, whatever the records point at.
    no_file_rss = []
    for kind, description, status in NO_FILE_KINDS:
        for n in NO_FILE_RECORDS[args.size]:
            archive = make("no_file", arc("no_file-%s-%d.dat" % (kind, n)), kind, n)
            label = "no_file-%s-%d" % (kind, n)
            print("timing %s: %d records of %s, alternating offsets" % (label, n, description), flush=True)
            _, reference = runner.run("reference-" + label, [tool, archive], status)
            t = compare(runner, label, [("tool", [tool, archive], True),
                                        ("cat", [shutil.which("cat"), archive], False)]
                        + ([("baseline", [baseline, archive], True)] if baseline else []),
                        rounds, reference, expect=status)
            s = ratio_stats(t["tool"], t["cat"])
            fast = statistics.median(t["tool"]) < 0.2
            row("%s, %d records, alternating offsets: tool / cat (tool %.2f s)"
                % (description, n, statistics.median(t["tool"])), s, "<= 3 or < 0.2 s", s[0] <= 3 or fast)
            if baseline:
                row("%s, %d records: tool / baseline" % (description, n), ratio_stats(t["tool"], t["baseline"]))
            no_file_rss.append(("%s, %d records" % (description, n), archive))

    # Peak memory of the tool as shipped, and through tool_threads at the sweep's most threads,
    # whose buffers are per thread.
    most = max(SWEEP)
    rss_rows = []
    for what, archive in (("large", large), ("small", small), ("many", many),
                          ("1 KiB claiming 2^31-1 members", claim_count),
                          ("member claiming 2^31-1 bytes", claim_size),
                          ("hostile-directory", hostile)) + tuple(no_file_rss):
        for label, argv in (("", [tool, archive]), (", %d threads" % most, [harness, str(most), archive])):
            cwd = runner.fresh_dir("rss")
            rss_rows.append((what + label, peak_rss(argv, cwd)))
            if what == "large":
                shutil.rmtree(cwd)

    print()
    print(machine_line(root, rounds))
    print()
    print_table(["comparison", "median", "min", "max", "bar", "meets"], rows)
    sweep = [("tool_threads %d" % n, "tool-t%d" % n) for n in SWEEP]
    sweep += [("floor --threads %d" % n, "floor-t%d" % n) for n in SWEEP]
    print_table(["thread sweep: program / single-thread floor", "small", "min-max", "s", "many", "min-max",
                 "s"],
                sweep_rows(sweep, [small_times, many_times]))
    print_table(["peak RSS of the tool", "MiB", "bar", "meets"],
                [(what, "%.1f" % (kib / 1024), "< 16", "yes" if kib < 16 * 1024 else "NO")
                 for what, kib in rss_rows])
    print("single-thread floor: small %.2f s, many %.2f s (medians)"
          % (statistics.median(small_times["floor"]), statistics.median(many_times["floor"])))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", help="the tool as shipped (not needed with --floors-only)")
    parser.add_argument("--floor", required=True)
    parser.add_argument("--harness", help="tool_threads (default: beside --floor)")
    parser.add_argument("--threads", type=int, default=2,
                        help="the tool's own thread count, for the parallel floors (default 2)")
    parser.add_argument("--floors-only", action="store_true", help="time only the floor variants")
    parser.add_argument("--baseline", help="another build of the tool to time in the same rounds")
    parser.add_argument("--size", choices=SIZES, default="full")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--workdir", help="where archives and outputs go (default: a new temporary directory)")
    args = parser.parse_args()
    if not args.floors_only and args.tool is None:
        parser.error("--tool is needed unless --floors-only")
    if args.threads < 1:
        parser.error("--threads must be at least 1")

    root = args.workdir or tempfile.mkdtemp(prefix="vostrel_bench-", dir="/var/tmp")
    os.makedirs(os.path.join(root, "archives"), exist_ok=True)
    runner = Runner(root)
    arc = lambda name: os.path.join(root, "archives", name)
    if args.floors_only:
        floors_only(args, root, runner, arc)
    else:
        full(args, root, runner, arc)

    if not args.workdir:
        print("removing %s (untimed; let the disk settle before timing again)" % root, flush=True)
        shutil.rmtree(root)


if __name__ == "__main__":
    main()

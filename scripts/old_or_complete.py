"""What each name shows after a run that failed or was cut short, held against what it may show.

The rule the tool keeps: every member's name shows its old content (nothing, for a new name) or
the member's complete content, never part of it. fault_inject.py holds every run to it as it
stands; power_cut.py lets a power cut leave a little more (see its docstring), so the sets of what
each kind of name may show are the caller's. tests/old_or_complete.h is the same rule for the
process tests.

  import old_or_complete
  problems, others = old_or_complete.check(found, files)

Scripts outside scripts/ put this directory on sys.path first.
"""
import collections

# What a name may show: a new name nothing or the complete content, a replaced one its old or its
# complete content.
OLD_OR_COMPLETE = {"new": {"absent", "complete"}, "replaced": {"old", "complete"}}


def classify(content, complete, old):
    """What a name shows: absent, old, complete, empty, partial (the first bytes of the complete
    content), zeros in place of data (the complete content's length or less, each byte zero or
    the right one), or other. content is None for a name that does not exist, and anything but
    bytes (a directory, read back as a marker) is other."""
    if content is None:
        return "absent"
    if not isinstance(content, (bytes, bytearray)):
        return "other"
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


def check(found, files, allowed=OLD_OR_COMPLETE, tally=None):
    """Holds each member's name in found (name -> what it holds; a missing name does not exist)
    against allowed (kind, "new" or "replaced" -> what classify() may say). files are
    (name, complete content, old content or None). Returns a line for each name that shows
    anything else, and the names in found that are no member's, sorted, for the caller to judge.
    tally, where given, is a dict of kind -> collections.Counter of what the names showed."""
    problems = []
    for name, complete, old in files:
        content = found.get(name)
        kind = "new" if old is None else "replaced"
        what = classify(content, complete, old)
        if tally is not None:
            tally.setdefault(kind, collections.Counter())[what] += 1
        if what not in allowed[kind]:
            size = " (%d bytes)" % len(content) if isinstance(content, (bytes, bytearray)) else ""
            problems.append("%s name %s shows %s%s" % (kind, name, what, size))
    members = {name for name, _, _ in files}
    return problems, sorted(name for name in found if name not in members)

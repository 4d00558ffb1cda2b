#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus (fuzz/corpus/) in its input format:
small trees that each reach one case of the walk. Run from anywhere."""
import os

ERR = {"ENOENT": 1, "EACCES": 2, "ENOSYS": 3, "EPERM": 4, "ELOOP": 5, "EIO": 6,
       "ENOMEM": 7, "ENOTDIR": 8, "EINVAL": 9, "EINTR": 10, "EBADF": 11, "ENAMETOOLONG": 15}
DIR, FILE, LINK, FIFO, SOCK, CHR, BLK = range(7)
NONE, FAIL, SKIP, STOP = range(4)
PROBE = {"EINVAL": 0, "EPERM": 1, "ENOSYS": 2, "EACCES": 3}


def head(root=0, action=NONE, at=0, probe="EINVAL", probe_eintr=0):
    return bytes([root, action | PROBE[probe] << 2 | probe_eintr << 4, at & 0xff, at >> 8])


class Long:
    """A name past NAME_MAX: 256 + 4n bytes, fill repeated, last at the end."""
    def __init__(self, n, fill, last):
        self.n, self.fill, self.last = n, fill, last

    def encode(self):
        return bytes([0, self.n, ord(self.fill), ord(self.last)])


def node(kind, name=None, children=None, lstat=None, strict=None, plain=None,
         read=None, close=None, dots=None):
    """read: (records per call, failing call, errno, EINTR call, EINTR count)."""
    faults = [lstat, strict, plain, read, close, dots]
    h = kind | (0x80 if any(f is not None for f in faults) else 0) | (0x40 if children else 0)
    out = bytes([h])
    if isinstance(name, Long):
        out += name.encode()
    elif name is not None:
        name = name.encode("latin-1") if isinstance(name, str) else name
        assert 1 <= len(name) <= 255
        out += bytes([len(name)]) + name
    if h & 0x80:
        out += bytes([sum(1 << i for i, f in enumerate(faults) if f is not None)])
        for f in (lstat, strict, plain):
            if f is not None:
                out += bytes([f[0], ERR.get(f[1], 0)])
        if read is not None:
            out += bytes([read[0], read[1], ERR[read[2]], read[3], read[4]])
        if close is not None:
            out += bytes([ERR[close]])
        if dots is not None:
            out += bytes(dots)
    if children:
        out += bytes([len(children)]) + b"".join(children)
    return out


def sample(**root_faults):
    return node(DIR, children=[
        node(DIR, "a", [node(FILE, "z"), node(FILE, "x"), node(FILE, "y")], dots=(3, 0)),
        node(FILE, "b"), node(FILE, "B"), node(LINK, "l"), node(FIFO, "p"),
        node(SOCK, "s"), node(CHR, "c"), node(BLK, "k")], **root_faults)


seeds = {
    "tree": head() + sample(dots=(2, 5)),
    "root_missing": head() + node(DIR, lstat=(0, "ENOENT")),
    "root_is_a_file": head(1) + node(FILE),
    "root_slash": head(2) + sample(),
    "root_trailing_separators": head(4) + sample(),
    "no_openat2": head() + sample(strict=(0, "ENOSYS")),
    "openat2_forbidden": head(probe="EPERM") + node(DIR, children=[
        node(DIR, "a", [node(DIR, "b")], strict=(0, "EPERM"))]),
    "openat2_forbidden_probe_enosys": head(probe="ENOSYS", probe_eintr=2) + node(DIR, strict=(0, "EPERM"), children=[
        node(DIR, "a", [node(DIR, "b")])]),
    "eperm_on_one_directory": head() + node(DIR, children=[
        node(DIR, "a", [node(FILE, "x")], strict=(0, "EPERM")), node(DIR, "b", [node(FILE, "y")]),
        node(DIR, "c", [node(FILE, "z")], strict=(0, "EPERM"))]),
    "root_below_a_link": head() + node(DIR, strict=(0, "ELOOP"), children=[
        node(DIR, "a", [node(FILE, "x")], plain=(0, "ELOOP"))]),
    "link_swapped_in": head() + node(DIR, children=[
        node(DIR, "a", [node(FILE, "x")], strict=(0, "ELOOP")), node(FILE, "b")]),
    "read_fails_part_way": head() + node(DIR, children=[
        node(DIR, "a", [node(FILE, n) for n in "zyxw"], read=(1, 3, "EIO", 0, 0)), node(FILE, "b")]),
    "short_reads_with_eintr": head() + node(DIR, children=[
        node(DIR, "a", [node(FILE, n) for n in "zyxw"], read=(2, 0, "EIO", 2, 3)), node(FILE, "b")]),
    "close_fails": head() + node(DIR, children=[
        node(DIR, "a", [node(FILE, "x")], close="EIO"), node(DIR, "c", [node(FILE, "y")], close="EINTR")]),
    "eintr_everywhere": head() + node(DIR, lstat=(3, None), strict=(3, None), read=(0, 0, "EIO", 1, 3),
                                      children=[node(FILE, "x", lstat=(2, "EINTR")),
                                                node(DIR, "d", [node(FILE, "y")], strict=(1, "ENOSYS"),
                                                     plain=(3, None))]),
    "entry_vanished": head() + node(DIR, children=[node(FILE, "a", lstat=(0, "ENOENT")), node(FILE, "b")]),
    "visitor_fails": head(0, FAIL, 3) + sample(),
    "visitor_skips_dir": head(0, SKIP, 2) + sample(),
    "visitor_skips_rest": head(0, SKIP, 3) + sample(),
    "visitor_stops": head(0, STOP, 4) + sample(),
    "long_and_odd_names": head() + node(DIR, children=[
        node(DIR, b"\xff" * 255, [node(FILE, b"a" * 254), node(FILE, b"a" * 255)]),
        node(FILE, b"abcdefgh\xff"), node(FILE, b"abcdefghi"), node(FILE, b"abcdefg"),
        node(FILE, b"\x01\n\x7f "), node(FILE, b".hidden"), node(FILE, b"..x")]),
    "names_past_name_max": head() + node(DIR, children=[
        node(DIR, Long(0, "d", "d"), [node(FILE, Long(127, "x", "y")), node(FILE, Long(127, "x", "x")),
                                      node(DIR, Long(192, "e", "\xff"), [node(FILE, "f")])]),
        node(FILE, Long(0, "d", "c")), node(FILE, b"d" * 255),
        node(FILE, Long(255, "z", "z"), lstat=(0, "ENAMETOOLONG")), node(FILE, "m")]),
}

# Options, after the tree: flags (1: on, visits << 1, 0x08 metadata on
# demand, order << 4), the maximum depth (% 8, 0 none, else one less), the
# minimum (% 4), prune (% 3 the rule, 0x04 its contents only).
PRE, POST, BOTH = range(3)
BYNAME, ASREAD, REVERSE = range(3)


def opts(visits=PRE, lazy=False, order=BYNAME, max_depth=None, min_depth=0, prune=0, contents=False):
    # The visits are (flags >> 1) % 3, which the bits above them enter too:
    # bits 1 and 2 are what makes the sum come out as asked.
    rest = (0x08 if lazy else 0) | order << 4
    v = next(v for v in range(4) if ((v << 1 | rest) >> 1) % 3 == visits)
    return bytes([1 | v << 1 | rest,
                  0 if max_depth is None else max_depth + 1, min_depth, prune | (0x04 if contents else 0)])


def nested(**root_faults):
    return node(DIR, children=[
        node(DIR, "a", [node(DIR, "b", [node(FILE, "x"), node(DIR, "c", [node(FILE, "y")])]), node(FILE, "z")],
             dots=(3, 0)),
        node(FILE, "B", lstat=(0, "ENOENT")), node(DIR, "git", [node(FILE, "HEAD")]), node(LINK, "l"),
        node(DIR, "u", [node(FILE, "w")], strict=(0, "EACCES"))], **root_faults)


seeds.update({
    "options_post": head() + nested() + opts(POST),
    "options_both_as_read": head() + nested() + opts(BOTH, order=ASREAD),
    "options_depths": head() + nested() + opts(BOTH, max_depth=2, min_depth=1),
    "options_prune_lazy": head() + nested() + opts(PRE, lazy=True, prune=1, order=REVERSE),
    "options_prune_contents_post": head() + nested() + opts(POST, prune=2, contents=True),
    "options_skip_at_post": head(0, SKIP, 5) + nested() + opts(POST),
    "options_stop_both": head(0, STOP, 6) + nested() + opts(BOTH, lazy=True),
})

# The parallel walk, after the options (read whether or not they are on):
# its threads (2 + n % 7), the Entry visitor asking for metadata on demand
# (0x10), skipDir() at visits whose hash is below skips 32ths, then a seed
# and a rate of faults decided by seed, operation and path (rate 128ths).
def par(threads=2, ask_info=False, skips=0, seed=0, rate=0, engage=0):
    """engage: the names read before the first worker (0: from the root on;
    else below 64, and no multiple of 4)."""
    assert engage == 0 or (engage < 64 and engage % 4 != 0)
    return bytes([(threads - 2) % 7 | (0x10 if ask_info else 0) | skips << 5, seed & 0xff, seed >> 8, rate, engage])


NO_OPTIONS = bytes(4)


def wide(sub_faults=None, **root_faults):
    """Directories enough for several threads: wide ones, deep ones, empty ones;
    sub_faults(i) gives the faults of the i-th directory's sub and its more."""
    dirs = []
    for i in range(7):
        files = [node(FILE, "f%d" % j) for j in range(2 * i)]
        faults = sub_faults(i) if sub_faults else {}
        sub = node(DIR, "sub", [node(FILE, "x" * (i + 1)), node(DIR, "more", [node(FILE, "y")], **faults)],
                   **faults)
        dirs.append(node(DIR, "d%d" % i, files + [sub], dots=(i, 2 * i)))
    dirs += [node(FILE, "B"), node(DIR, "e"), node(LINK, "l"), node(FILE, "gone", lstat=(0, "ENOENT"))]
    return node(DIR, children=dirs, **root_faults)


deep = node(FILE, "leaf")
for i in range(40):
    deep = node(DIR, b"d" * 200, [deep])
seeds["deep_long_path"] = head() + node(DIR, children=[deep])

# Seeds of the parallel walk; every seed above runs it too, with two threads.
seeds.update({
    "parallel_wide": head() + wide() + NO_OPTIONS + par(8),
    "parallel_options_both": head() + wide() + opts(BOTH, min_depth=1) + par(5),
    "parallel_faults_by_path": head() + wide() + opts(POST, order=ASREAD) + par(4, seed=31, rate=24),
    "parallel_faults_plain": head(probe="EPERM") + wide() + NO_OPTIONS + par(7, seed=79, rate=31),
    "parallel_skips": head() + wide() + opts(BOTH, order=REVERSE) + par(3, skips=3, seed=7),
    "parallel_lazy_info": head() + wide() + opts(PRE, lazy=True, prune=2) + par(6, ask_info=True, seed=11),
    "parallel_stop": head(0, STOP, 9) + wide() + opts(POST, order=REVERSE) + par(8),
    "parallel_fails": head(0, FAIL, 12) + wide() + NO_OPTIONS + par(3),
    "parallel_skip_and_prune": head(0, SKIP, 4) + wide() + opts(PRE, max_depth=2, prune=1, contents=True) + par(6),
    # Failures in directories two and three deep, which workers read.
    "parallel_read_fails": head() + wide(lambda i: [{"read": (i % 3, 1 + i % 2, "EIO", 0, 0)},
                                                    {"read": (1, 0, "EIO", 1, 2), "close": "EBADF"},
                                                    {"strict": (1, "EACCES")}, {}][i % 4])
                           + NO_OPTIONS + par(8),
    "parallel_read_fails_post": head() + wide(lambda i: [{"read": (2, 2, "ENOENT", 0, 0)}, {"close": "EIO"},
                                                         {"lstat": (0, "ENOENT")}][i % 3])
                                + opts(BOTH, order=REVERSE) + par(4),
    # openat2 refused at one directory: the directories after it in the
    # walk's order are opened with openat, whichever thread reaches them first.
    # openat2 refused where the caller reads the root, before any worker:
    # the workers open with openat too, and the probe is made once.
    "parallel_openat2_refused": head(probe="ENOSYS") + node(DIR, strict=(0, "ENOSYS"), children=[
        node(DIR, "a", [node(DIR, "x", [node(FILE, "f")], strict=(0, "EACCES"))]),
        node(DIR, "b", [node(FILE, "y")], strict=(0, "ENOMEM")),
        node(DIR, "c", [node(DIR, "z", [node(FILE, "g")], strict=(0, "EACCES"))], strict=(0, "EPERM")),
        node(DIR, "d", [node(FILE, "h")], strict=(0, "EPERM"))]) + opts(BOTH) + par(4, engage=1),
    "parallel_openat2_forbidden": head(probe="EPERM", probe_eintr=1) + node(DIR, strict=(0, "EPERM"), children=[
        node(DIR, "a", [node(DIR, "x", [node(FILE, "f")], strict=(0, "EACCES"))]),
        node(DIR, "b", [node(FILE, "y")], strict=(0, "EIO")),
        node(DIR, "c", [node(DIR, "z", [node(FILE, "g")], strict=(0, "EIO"))])]) + NO_OPTIONS + par(5, engage=2),
    # The root below a link: openat2 gives ELOOP for it, and would for
    # every directory the workers open.
    "parallel_root_below_a_link": head() + node(DIR, strict=(0, "ELOOP"), children=[
        node(DIR, "a", [node(FILE, "x"), node(DIR, "y", [node(FILE, "z")], strict=(0, "ELOOP"))]),
        node(DIR, "b", [node(FILE, "w")], strict=(0, "ELOOP"))]) + NO_OPTIONS + par(3, engage=1),
    # EPERM below the root where openat2 works (the probe says so): that
    # directory's own failure, on whichever thread opens it.
    "parallel_eperm_below_root": head(probe="EACCES") + node(DIR, children=[
        node(DIR, "a", [node(FILE, "x")], strict=(0, "EPERM")),
        node(DIR, "b", [node(FILE, "y")])]) + NO_OPTIONS + par(3),
})

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

#!/usr/bin/env python3
"""Plants each fault of a list, one at a time, in a scratch copy of the
tree, builds the release preset, runs the suite, and tells which faults the
suite kills (a test fails, or the build does) and which live.

    python3 scripts/plant-faults.py [--list scripts/faults.txt] [--jobs N]
                                    [--only NAME ...] [--tsan]

Each fault in the list is a block:

    @ name: what the fault does
    path/of/file
    <<<
    the text as it is (it must occur exactly once)
    ===
    the text planted in its place
    >>>

A fault whose text no longer occurs is reported as stale. The scratch copy
is a detached worktree of HEAD with the working tree's changes; nothing is
changed in this checkout. With --tsan, a fault in the threads' code is also
run under the tsan preset's tests when the release suite does not kill it.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse(path):
    faults, text = [], open(path, encoding="utf-8").read()
    for m in re.finditer(r"^@ ([^:\n]+): ([^\n]*)\n([^\n]+)\n<<<\n(.*?)\n===\n(.*?)\n?>>>$", text, re.S | re.M):
        faults.append({"name": m.group(1).strip(), "what": m.group(2).strip(), "file": m.group(3).strip(),
                       "old": m.group(4), "new": m.group(5)})
    return faults


def run(cmd, cwd, log, timeout=None):
    with open(log, "ab") as f:
        try:
            return subprocess.run(cmd, cwd=cwd, stdout=f, stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return -1


def failedTests(log):
    out = []
    for line in open(log, encoding="utf-8", errors="replace"):
        m = re.match(r"\s*\d+ - (\S+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception)", line)
        if m:
            out.append(m.group(1) + ("" if m.group(2) == "Failed" else " (" + m.group(2) + ")"))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", default=os.path.join(ROOT, "scripts", "faults.txt"))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--tsan", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the scratch copy and the logs")
    args = ap.parse_args()
    faults = parse(args.list)
    if args.only:
        faults = [f for f in faults if f["name"] in args.only]
    if not faults:
        sys.exit("no faults in " + args.list)

    scratch = tempfile.mkdtemp(prefix="walkfaults.")
    tree = os.path.join(scratch, "tree")
    subprocess.run(["git", "worktree", "add", "--detach", "-q", tree, "HEAD"], cwd=ROOT, check=True)
    diff = subprocess.run(["git", "diff", "HEAD"], cwd=ROOT, check=True, capture_output=True).stdout
    if diff:
        subprocess.run(["git", "apply"], cwd=tree, input=diff, check=True)
    logs = os.path.join(scratch, "logs")
    os.makedirs(logs)
    presets = ["release"] + (["tsan"] if args.tsan else [])
    try:
        for p in presets:
            base = os.path.join(logs, "base-" + p + ".log")
            if run(["cmake", "--preset", p], tree, base) or run(["cmake", "--build", "--preset", p], tree, base):
                sys.exit("the unplanted tree does not build: " + base)
        results = []
        for f in faults:
            path = os.path.join(tree, f["file"])
            src = open(path, encoding="utf-8").read()
            log = os.path.join(logs, f["name"] + ".log")
            start = time.time()
            if src.count(f["old"]) != 1:
                results.append((f, "stale", []))
                print(f"{f['name']:40s} stale", flush=True)
                continue
            open(path, "w", encoding="utf-8").write(src.replace(f["old"], f["new"]))
            try:
                verdict, failed = "lived", []
                for p in presets:
                    if p == "tsan" and "parallel" not in f["file"] and "threads" not in f["what"]:
                        continue
                    if run(["cmake", "--build", "--preset", p], tree, log):
                        verdict = "killed by the build"
                        break
                    rc = run(["ctest", "--preset", p, "-j", str(args.jobs)], tree, log, timeout=3600)
                    failed = failedTests(log)
                    if rc != 0:
                        verdict = "killed" + ("" if p == "release" else " under " + p)
                        break
            finally:
                open(path, "w", encoding="utf-8").write(src)
            results.append((f, verdict, failed))
            shown = ", ".join(failed[:3]) + (" ..." if len(failed) > 3 else "")
            print(f"{f['name']:40s} {verdict:20s} {time.time() - start:5.0f} s  {shown}", flush=True)
        killed = sum(1 for _, v, _ in results if v.startswith("killed"))
        lived = [f["name"] for f, v, _ in results if v == "lived"]
        stale = [f["name"] for f, v, _ in results if v == "stale"]
        print(f"\n{killed} killed, {len(lived)} lived, {len(stale)} stale, of {len(results)}")
        for n in lived:
            print("lived: " + n)
        for n in stale:
            print("stale: " + n)
        return 0 if not lived else 1
    finally:
        if args.keep:
            print("kept: " + scratch)
        else:
            subprocess.run(["git", "worktree", "remove", "--force", tree], cwd=ROOT)
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

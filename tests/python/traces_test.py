#!/usr/bin/env python3
"""kvt_traces against real ROOT: the samples it cuts from the raw basket bytes
of trace.fY (and the indexes of trace.fX), entry by entry and hit by hit,
are the values ROOT reads from the same outputs (JSROOT's where no ROOT is
found).

    traces_test.py --bin DIR --program EB --work DIR --module DIR --uproot DIR
                   [--root-read EXE --rootsys DIR] [--dump MJS]

Exit status 0 pass, 1 fail, 77 skipped (no numpy or uproot to be had).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, outcome  # noqa: E402

SKIP = 77


def main():
    ap = argparse.ArgumentParser()
    for a in ("--bin", "--program", "--work", "--module", "--uproot"):
        ap.add_argument(a, required=True)
    ap.add_argument("--root-read")
    ap.add_argument("--rootsys")
    ap.add_argument("--dump")
    args = ap.parse_args()

    sys.path.insert(0, args.module)
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("no numpy: skipped")
        return SKIP
    try:
        import uproot  # noqa: F401
    except ImportError:  # the source copy, as its README says
        sys.path[1:1] = [args.uproot, os.path.join(args.uproot, "shims")]
        try:
            import uproot  # noqa: F401
        except ImportError as err:
            print(f"no uproot ({err}): skipped")
            return SKIP
    import kvt_traces

    def reference(root):
        """ROOT's (or JSROOT's) values of every entry."""
        if args.root_read and os.path.exists(args.root_read):
            env = dict(os.environ, ROOTSYS=args.rootsys or "")
            r = subprocess.run([args.root_read, root], capture_output=True, text=True, env=env)
            assert r.returncode == 0, r.stderr
            return json.loads(r.stdout)["values"], "ROOT"
        r = subprocess.run(["node", args.dump, root], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)["values"], "JSROOT"

    shutil.rmtree(args.work, ignore_errors=True)
    cases = [  # kvtgen options; traces of 32 samples over several baskets, dual traces, and 70,000 samples
        ("many", ["--boards", "3", "--aggregates", "70", "--seed", "5", "--ns", "4"]),
        ("dual", ["--boards", "2", "--aggregates", "4", "--seed", "6", "--ns", "3", "--dual"]),
        ("long", ["--boards", "1", "--aggregates", "2", "--hits", "3", "--ns", "8750"]),
    ]
    for name, gen in cases:
        d = os.path.join(args.work, name)
        os.makedirs(d)
        r = subprocess.run([os.path.join(args.bin, "kvtgen"), "--dir", d, "--quiet", *gen], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        files = sorted(f for f in os.listdir(d) if f.endswith(".kvt"))
        r = subprocess.run([args.program, "1", "1", "0", *files], cwd=d, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout[-500:]
        root = os.path.join(d, "run_r01_001.root")
        values, reader = reference(root)
        ys = kvt_traces.traces(root)
        xs = kvt_traces.points(root, "fX")
        check(len(ys) == len(values["multi_evt"]), f"{name}: {len(ys)} entries, {reader} {len(values['multi_evt'])}")
        bad = 0
        for e, graphs in enumerate(values["trace"]):
            if len(ys[e]) != len(graphs) or len(ys[e]) != values["multi_evt"][e]:
                bad += 1
                continue
            for k, g in enumerate(graphs):
                if list(ys[e][k]) != [float(v) for v in g["fY"]] or list(xs[e][k]) != [float(v) for v in g["fX"]]:
                    bad += 1
        check(bad == 0, f"{name}: {bad} entries or hits differ from {reader}'s")
        hits = sum(len(e) for e in ys)
        print(f"{name}: {len(ys)} entries, {hits} traces as {reader} reads them")
        # A range of entries is the same slice of the whole, also one that
        # spans two baskets.
        fy = uproot.open(root)["tree"]["trace"]["trace.fY"]
        edges = [fy.basket_entry_start_stop(b)[1] for b in range(fy.num_baskets)]
        if name == "many":
            check(fy.num_baskets >= 2, f"many: {fy.num_baskets} baskets of trace.fY, expected several")
        for lo, hi in ((len(ys) // 3, len(ys) // 3 + 7), (edges[0] - 3, edges[0] + 4), (0, len(ys) + 5)):
            lo, hi = max(lo, 0), min(hi, len(ys))
            part = kvt_traces.traces(root, entry_start=lo, entry_stop=hi)
            check(len(part) == hi - lo and all(len(a) == len(b) and all((x == y).all() for x, y in zip(a, b))
                                               for a, b in zip(part, ys[lo:hi])), f"{name}: entries {lo}..{hi}")
        if name == "long":
            check(all(len(t) == 70000 for e in ys for t in e) and values["traceLength"][0][0] == 65535,
                  "long: every sample, where traceLength stops at 65535")

    # An output without traces: said plainly.
    d = os.path.join(args.work, "many")
    files = sorted(f for f in os.listdir(d) if f.endswith(".kvt"))
    subprocess.run([args.program, "1", "0", "0", *files], cwd=d, capture_output=True, check=True)
    try:
        kvt_traces.traces(os.path.join(d, "run_r01_001.root"))
        check(False, "an output without traces raises")
    except KeyError as err:
        check("no traces" in str(err), f"the error says why: {err}")

    return outcome()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The run report and the campaign tools, used as a person would use them.

    report_test.py CASE --bin DIR --program EB --work DIR [--build DIR]

CASE is one of:
  truth      a kvtgen run built with traces: the report's tables hold the
             generator's ground truth; every figure is a well-formed SVG image
  browser    the page of such a run in headless chromium (tests/report/browser_check.mjs)
  bad        inputs the report cannot show: one line on standard error and a
             non-zero status, or an honest empty page; a page that would
             replace its input; a crafted file of other branch types
  memory     the report of a 1 s window in the heap of a 1 us window
  campaign   the README's runs list and GNU parallel command on runs that share
             output numbers, one with losses, one named like an option
  clash      lines kvtconvert refuses: runs of one name from two directories,
             two runs on one line; its usage
  install    cmake --install into a scratch prefix: the installed programs run
             from anywhere
  package    cpack -G DEB: the package's dependencies, and its tools unpacked
             into a scratch root answer --version and --help and work
  debian_node  the report and the read-back with Debian 12's own nodejs
  figures    many boards, a hot channel, a dead one: tables, flags, log scale
  compare    two runs on one page: overlaid multiplicity, rate and spectra
DIR/kvtgen, DIR/kvtdump and DIR/kvtreport are the tools under test; EB is the
event builder (one whose DAQ root does not exist, so that the output lands in
the working directory).  Exit status 0 pass, 1 fail, 77 skipped (a program
the case needs is missing).
"""

import argparse
import base64
import html.parser
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SKIP = 77
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, outcome  # noqa: E402


def run(cmd, cwd=None, env=None, timeout=300):
    return subprocess.run(cmd, cwd=cwd, env=env, timeout=timeout, capture_output=True, text=True)


class Page(html.parser.HTMLParser):
    """The tables (by id: rows of cell texts), the images and the headings of a page."""

    def __init__(self, text):
        super().__init__()
        self.tables, self.images, self.headings, self.ids = {}, [], [], set()
        self._table = self._row = self._cell = self._head = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.add(a["id"])
        if tag == "table":
            self._table = self.tables.setdefault(a.get("id", ""), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._cell = []
        elif tag == "img":
            self.images.append(a)
        elif tag == "h2":
            self._head = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append("".join(self._cell).strip())
            self._cell = None
        elif tag == "table":
            self._table = self._row = None
        elif tag == "h2" and self._head is not None:
            self.headings.append("".join(self._head))
            self._head = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)
        if self._head is not None:
            self._head.append(data)


def num(text):
    return int(text.replace(",", ""))


def summary_of(page):
    return {r[0]: r[1] for r in page.tables.get("summary", [])[1:]}


def svg_ok(img):
    """The image is an SVG document of the size the page gives it, with something in it."""
    src = img.get("src", "")
    prefix = "data:image/svg+xml;base64,"
    if not src.startswith(prefix):
        return "not an embedded SVG"
    try:
        root = ET.fromstring(base64.b64decode(src[len(prefix):], validate=True))
    except Exception as err:  # a broken image: say which and why
        return f"not well-formed: {err}"
    if root.tag != "{http://www.w3.org/2000/svg}svg":
        return f"root element {root.tag}"
    if root.get("width") != img.get("width") or root.get("height") != img.get("height"):
        return f"size {root.get('width')}x{root.get('height')}, page says {img.get('width')}x{img.get('height')}"
    drawn = [e for e in root.iter() if e.tag.endswith(("path", "rect", "text", "line"))]
    if len(drawn) < 5:
        return f"only {len(drawn)} drawn elements"
    return None


def make_run(args, d, boards, extra=(), traces=True, out=1, prefix="run_r01", lossy=False):
    """A kvtgen run in d; returns (files, hits per (board, channel), all stamps, total events)."""
    os.makedirs(d, exist_ok=True)
    truth = os.path.join(d, f"truth_{out}.json")
    r = run([os.path.join(args.bin, "kvtgen"), "--dir", d, "--prefix", prefix, "--out", str(out),
             "--boards", str(boards), "--truth", truth, "--quiet", *extra])
    assert r.returncode == 0, r.stderr
    files = sorted(os.path.join(d, f) for f in os.listdir(d)
                   if f.startswith(prefix + "_") and f.endswith(f"_{out:03d}.kvt"))
    # kvtdump --json per file is the truth split by board (checked against it).
    per_board, joined = {}, []
    for f in files:
        board = int(re.search(r"_B(\d+)_", os.path.basename(f)).group(1))
        r = run([os.path.join(args.bin, "kvtdump"), "--json", f])
        assert r.returncode == 0 or lossy, r.stderr
        per_board[board] = [json.loads(line) for line in r.stdout.splitlines()]
        joined += r.stdout.splitlines()
    with open(truth) as t:
        check(t.read().splitlines() == joined, "kvtdump --json per file gives the generator's truth")
    counts, stamps = {}, []
    for b, hits in per_board.items():
        for h in hits:
            counts[(b, h["ch"])] = counts.get((b, h["ch"]), 0) + 1
            stamps.append(int(h["t"]))
    r = run([args.program, "1", "1" if traces else "0", "0", *files], cwd=d)
    assert r.returncode == 0, r.stdout + r.stderr
    events = int(re.search(r"total events built = (\d+)", r.stdout).group(1))
    losses = [l for l in r.stdout.splitlines() if l.startswith("#### ") and "number of files" not in l]
    check(lossy or not losses, f"the run loses nothing: {losses}")
    # The program has no DAQ root: the output is in the directory it ran in.
    out_file = os.path.join(d, re.search(r"saved to (.*) \n", r.stdout).group(1))
    with open(out_file[:-5] + ".log", "w") as f:  # the program's log, for kvtreport --log
        f.write(r.stdout)
    return out_file, counts, stamps, events


def report(args, root, *extra):
    return run([os.path.join(args.bin, "kvtreport"), *extra, root])


def case_truth(args):
    w = os.path.join(args.work, "truth")
    shutil.rmtree(w, ignore_errors=True)
    # Board numbers 5..7 (not the file positions), 12 of 16 channels in use.
    root, counts, stamps, events = make_run(
        args, w, 3, ["--first-board", "5", "--channels", "12", "--aggregates", "8", "--seed", "11", "--ns", "4"])
    # Without the log the page says that it has none.
    r = report(args, root, "-o", root[:-5] + "-nolog.html")
    with open(root[:-5] + "-nolog.html") as f:
        nolog = Page(f.read())
    check(r.returncode == 0 and "nolog" in nolog.ids and "lost" not in nolog.ids, "a page without a log says so")

    r = report(args, root, "--log", root[:-5] + ".log")
    page_path = root[:-len(".root")] + ".html"
    check(r.returncode == 0, f"kvtreport status {r.returncode}: {r.stderr}")
    check(r.stdout.strip() == f"report of {root} ({events} entries, {len(stamps)} hits) written to {page_path}",
          f"closing line: {r.stdout!r}")
    with open(page_path) as f:
        page = Page(f.read())

    # The log's settings and files; a clean run: no banner.
    settings = {row[0]: row[1] for row in page.tables.get("settings", [])[1:]}
    check(settings.get("time window") == "1 us" and settings.get("traces") == "stored"
          and settings.get("events built (log)") == f"{events:,}", f"settings {settings}")
    sorted_files = [row[3] for row in page.tables.get("files", [])[1:]]
    check(sorted_files == sorted(os.path.join(w, f) for f in os.listdir(w) if f.endswith(".kvt")), f"files {sorted_files}")
    check("lost" not in page.ids and "nolosses" in page.ids, "a clean run has no loss banner")

    s = summary_of(page)
    hits = len(stamps)
    first, last = min(stamps), max(stamps)
    expect = {"entries": f"{events:,}", "hits": f"{hits:,}", "boards": "3", "channels seen": "36",
              "first time stamp": f"{first:,} ticks", "last time stamp": f"{last:,} ticks"}
    for k, v in expect.items():
        check(s.get(k, "").startswith(v), f"summary {k}: {s.get(k)!r}, expected {v}")
    check(abs(float(s["run length"].split()[0]) - (last - first) * 4e-9) <= 1e-5 * (last - first) * 4e-9,
          f"run length {s['run length']}")
    check(abs(float(s["mean multiplicity"]) - hits / events) < 1e-3, f"mean multiplicity {s['mean multiplicity']}")
    check(s.get("dead channels") == "none" and s.get("noisy channels") == "none", f"flags {s}")

    rows = page.tables["hits"]
    check(rows[0] == ["board"] + [f"ch{k}" for k in range(16)] + ["total"], f"hits table head {rows[0]}")
    table = {}
    for row in rows[1:]:
        b = int(row[0].lstrip("B"))
        for ch in range(16):
            if num(row[1 + ch]):
                table[(b, ch)] = num(row[1 + ch])
        check(num(row[17]) == sum(v for (bb, _), v in counts.items() if bb == b), f"total of board {b}")
    check(table == counts, f"hits per board and channel differ from the truth: {sorted(set(table.items()) ^ set(counts.items()))[:5]}")

    mult = {num(r[0]): num(r[1]) for r in page.tables["multiplicity"][1:]}
    check(sum(mult.values()) == events and sum(m * k for m, k in mult.items()) == hits,
          f"multiplicity table {mult}")
    spread = page.tables["spread"][1:]
    check([r[0] for r in spread] == ["B5", "B6", "B7"], f"time spread boards {spread}")
    check(sum(num(r[1]) for r in spread) == hits - events, "time spread counts every hit after the first")
    check(all(num(r[3]) <= 1000 for r in spread), "no spread beyond the 1 us window")

    # Figures: the map, one spectrum per channel with hits, multiplicity,
    # one spread per board, the rate, and the traces of 8 channels taken
    # over the boards in turn.
    alts = [i.get("alt") for i in page.images]
    spectra = [f"energy spectrum of board {b} channel {c}" for b, c in sorted(counts)]
    traces = [f"first traces of board {b} channel {c}" for c in range(3) for b in (5, 6, 7)][:8]
    traces.sort(key=lambda a: [int(x) for x in re.findall(r"\d+", a)])
    want = (["hits per board and channel"] + [f"energy against channel of board {b}" for b in (5, 6, 7)] +
            [f"hit rate per channel of board {b}" for b in (5, 6, 7)] + spectra + ["multiplicity distribution"] +
            [f"time spread of board {b}" for b in (5, 6, 7)] + ["event rate over the run"] + traces)
    check(alts == want, f"figures {alts}")
    for img in page.images:
        bad = svg_ok(img)
        check(bad is None, f"figure {img.get('alt')!r}: {bad}")


def case_browser(args):
    if not shutil.which("node"):
        return SKIP
    w = os.path.join(args.work, "browser")
    shutil.rmtree(w, ignore_errors=True)
    root, _, _, _ = make_run(args, w, 4, ["--aggregates", "10", "--seed", "3", "--ns", "8"])
    r = report(args, root, "--quiet")
    check(r.returncode == 0, f"kvtreport status {r.returncode}: {r.stderr}")
    shot = os.path.join(w, "report.png")
    r = run(["node", os.path.join(HERE, "browser_check.mjs"), root[:-5] + ".html", shot], timeout=120)
    if r.returncode == SKIP:
        print(r.stderr.strip())
        return SKIP
    print(r.stdout.strip())
    check(r.returncode == 0, f"browser check: {r.stderr.strip()}")
    if r.returncode == 0:
        res = json.loads(r.stdout)
        check(res["figures"] == 1 + 4 + 4 + 64 + 1 + 4 + 1 + 8, f"figures seen by the browser: {res['figures']}")

    # A run whose name carries markup (raw file names are the user's): the
    # name reaches the page's title and headings as text, and nothing runs.
    hostile = "<img src=x onerror=window.kvtInjected=1>"
    hw = os.path.join(w, "hostile")
    root, _, _, _ = make_run(args, hw, 2, ["--aggregates", "3", "--seed", "4"], prefix=hostile + "_r01")
    check(os.path.basename(root) == hostile + "_r01_001.root", f"hostile output name {root}")
    page_path = os.path.join(hw, "page.html")
    r = report(args, root, "--quiet", "-o", page_path)
    check(r.returncode == 0, f"kvtreport of a hostile name: status {r.returncode}: {r.stderr}")
    with open(page_path) as f:
        text = f.read()
    check("<img src=x" not in text and "&lt;img src=x onerror=window.kvtInjected=1&gt;_r01_001.root" in text,
          "the hostile name is shown as text")
    r = run(["node", os.path.join(HERE, "browser_check.mjs"), page_path, os.path.join(hw, "page.png")], timeout=120)
    check(r.returncode == 0, f"browser check of the hostile page: {r.stderr.strip()}")


def debian_node(args, w):
    """A node command for Debian 12's own nodejs, which scripts/setup.sh
    unpacks into the build tree: run in a mount namespace whose /usr/share
    holds the packages it takes its built-in modules from.  None where it
    is not there or cannot run (no namespace for a user that is not root)."""
    d = os.path.join(args.build or "", "debian-node")
    if not os.path.exists(os.path.join(d, "usr", "bin", "node")) or not shutil.which("unshare"):
        return None
    wrapper = os.path.join(w, "debian-node.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                f"exec unshare -m sh -c 'mount -t overlay overlay -o lowerdir={d}/usr/share:/usr/share /usr/share && "
                f"LD_LIBRARY_PATH={d}/usr/lib/x86_64-linux-gnu exec {d}/usr/bin/node \"$@\"' node \"$@\"\n")
    os.chmod(wrapper, 0o755)
    r = run([wrapper, "-e", "console.log(process.version)"])
    if r.returncode != 0 or not r.stdout.startswith("v18."):
        print(f"Debian's nodejs cannot run here ({r.stderr.strip()[:200]})")
        return None
    return wrapper


def case_figures(args):
    """What a physicist looks for at a glance: many boards give per-board
    tables instead of hundreds of small spectra (the 2-D figures stay); a hot
    channel is flagged noisy and turns the hit map's colour scale
    logarithmic; a channel without hits is flagged dead."""
    w = os.path.join(args.work, "figures")
    shutil.rmtree(w, ignore_errors=True)
    many, _, _, _ = make_run(args, os.path.join(w, "many"), 6, ["--aggregates", "3", "--seed", "9"], traces=False)
    r = report(args, many, "--quiet")
    check(r.returncode == 0, f"6 boards: {r.stderr}")
    with open(many[:-5] + ".html") as f:
        text = f.read()
    page = Page(text)
    alts = [i.get("alt") for i in page.images]
    check(not any(a.startswith("energy spectrum of") for a in alts), "6 boards: no small spectra")
    check(sum(a.startswith("energy against channel of board") for a in alts) == 6 and
          sum(a.startswith("hit rate per channel of board") for a in alts) == 6, f"6 boards: 2-D figures {alts}")
    check(all(f"spectra_B{b}" in page.tables and len(page.tables[f"spectra_B{b}"]) == 17 for b in range(6)),
          "6 boards: a table of 16 channels per board")
    check(text.count("<details") == 6 and len(text) < 1_000_000, f"6 boards: page of {len(text)} bytes")
    for img in page.images:
        check(svg_ok(img) is None, f"figure {img.get('alt')!r}: {svg_ok(img)}")

    # One channel with 65,600 more hits than the others.
    hot, _, _, _ = make_run(args, os.path.join(w, "hot"), 2, ["--aggregates", "3", "--seed", "10", "--fault", "overflow"],
                            traces=False, lossy=True)
    r = report(args, hot, "--quiet")
    with open(hot[:-5] + ".html") as f:
        page = Page(f.read())
    s = summary_of(page)
    check(s.get("noisy channels") == "B0 ch0" and s.get("dead channels") == "none", f"hot channel: {s}")
    hitmap = next(i for i in page.images if i.get("alt") == "hits per board and channel")
    svg = base64.b64decode(hitmap["src"].split(",", 1)[1]).decode()
    check(len(re.findall(r">10<", svg)) >= 2, "hot channel: the hit map's colour scale is logarithmic (decade labels)")

    # The rule for dead channels, on counts made up for it.
    probe = ("import { channelFlags } from './page.mjs';"
             "const c = (bd, ch, hits) => [bd * 65536 + ch, { bd, ch, hits }];"
             "const channels = new Map([c(1, 0, 10), c(1, 1, 12), c(1, 3, 11), c(1, 4, 9), c(2, 0, 10), c(2, 1, 200)]);"
             "console.log(JSON.stringify(channelFlags({ channels })));")
    r = run(["node", "--input-type=module", "-e", probe], cwd=os.path.join(SOURCE, "tools", "report"))
    check(r.returncode == 0 and json.loads(r.stdout or "{}") == {"dead": ["B1 ch2"], "noisy": []},
          f"dead and noisy by the page's rule: {r.stdout!r} {r.stderr[-200:]!r}")


def case_compare(args):
    """kvtreport A.root B.root: A's page with both runs' multiplicities,
    event rates and per-board spectra overlaid, and a table of both."""
    w = os.path.join(args.work, "compare")
    shutil.rmtree(w, ignore_errors=True)
    a, _, a_stamps, a_events = make_run(args, os.path.join(w, "a"), 3, ["--aggregates", "4", "--seed", "12"], traces=False)
    b, _, b_stamps, b_events = make_run(args, os.path.join(w, "b"), 2, ["--aggregates", "6", "--seed", "13"], traces=False)
    page_path = os.path.join(w, "cmp.html")
    r = run([os.path.join(args.bin, "kvtreport"), "--quiet", "-o", page_path, a, b])
    check(r.returncode == 0, f"kvtreport A B: {r.returncode} {r.stderr!r}")
    with open(page_path) as f:
        page = Page(f.read())
    rows = {row[0]: row[1:] for row in page.tables.get("comparison", [])[1:]}
    check(rows.get("entries") == [f"{a_events:,}", f"{b_events:,}"] and
          rows.get("hits") == [f"{len(a_stamps):,}", f"{len(b_stamps):,}"] and rows.get("boards") == ["3", "2"],
          f"comparison table {rows}")
    alts = [i.get("alt") for i in page.images]
    both = ["multiplicity of both runs", "event rate of both runs"] + \
           [f"energy spectrum of board {bd} in both runs" for bd in (0, 1)]
    check(alts[-len(both):] == both, f"overlaid figures {alts[-6:]}")
    check(summary_of(page).get("entries") == f"{a_events:,}", "the page is the first run's")
    for img in page.images[-len(both):]:
        check(svg_ok(img) is None, f"figure {img.get('alt')!r}: {svg_ok(img)}")
    # In the browser: every figure drawn, no script.
    if shutil.which("node"):
        r = run(["node", os.path.join(HERE, "browser_check.mjs"), page_path, os.path.join(w, "cmp.png")], timeout=120)
        check(r.returncode in (0, SKIP), f"browser check of the comparison: {r.stderr.strip()}")
    # Neither input may be replaced by the page.
    r = run([os.path.join(args.bin, "kvtreport"), "-o", b, a, b])
    check(r.returncode == 2 and "would replace the input file" in r.stderr, f"-o the reference: {r.returncode} {r.stderr!r}")


def case_debian_node(args):
    """The report and the JSROOT read-back with Debian 12's own nodejs (18),
    as on a fresh Debian 12: the same page as with this machine's node, and
    every entry read back."""
    w = os.path.join(args.work, "debian-node")
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    node = debian_node(args, w)
    if node is None:
        return SKIP
    root, counts, stamps, events = make_run(args, w, 3, ["--aggregates", "6", "--seed", "8"])
    env = dict(os.environ, NODE=node)
    r = run([os.path.join(args.bin, "kvtreport"), "--quiet", "--log", root[:-5] + ".log", "-o",
             os.path.join(w, "deb.html"), root], env=env)
    check(r.returncode == 0, f"kvtreport on Debian's node: {r.returncode} {r.stderr!r}")
    r2 = run([os.path.join(args.bin, "kvtreport"), "--quiet", "--log", root[:-5] + ".log", "-o",
              os.path.join(w, "here.html"), root])
    strip = lambda t: re.sub(r"made [0-9TZ:-]+", "made -", t)
    if r.returncode == 0 and r2.returncode == 0:
        with open(os.path.join(w, "deb.html")) as a, open(os.path.join(w, "here.html")) as b:
            check(strip(a.read()) == strip(b.read()), "the same page with Debian's node as with this machine's")
        s = summary_of(Page(open(os.path.join(w, "deb.html")).read()))
        check(s.get("hits") == f"{len(stamps):,}" and s.get("entries") == f"{events:,}", f"summary {s}")
    r = run([node, os.path.join(SOURCE, "tests", "js", "dump.mjs"), root])
    check(r.returncode == 0 and json.loads(r.stdout or "{}").get("entries") == events,
          f"JSROOT read-back on Debian's node: {r.returncode} {r.stderr[-300:]!r}")


def case_bad(args):
    w = os.path.join(args.work, "bad")
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    root, _, _, _ = make_run(args, w, 2, ["--aggregates", "3", "--seed", "5"], traces=False)
    with open(root, "rb") as f:
        whole = f.read()
    raw = sorted(f for f in os.listdir(w) if f.endswith(".kvt"))[0]

    cut = os.path.join(w, "cut.root")  # a copy that has not arrived in full
    with open(cut, "wb") as f:
        f.write(whole[:len(whole) // 2])
    text = os.path.join(w, "notes.root")
    with open(text, "w") as f:
        f.write("run 17: beam off\n")

    # A real file the program is still writing: it prints its diagnostics
    # into a pipe nobody reads, so once the pipe is full it waits there with
    # its output open.
    r = run([os.path.join(args.bin, "kvtgen"), "--dir", w, "--prefix", "wait_r01", "--boards", "1",
             "--aggregates", "50", "--quiet"])
    assert r.returncode == 0, r.stderr
    waiting = sorted(f for f in os.listdir(w) if f.startswith("wait_r01_"))
    prog = subprocess.Popen([args.program, "1", "0", "1", *waiting], cwd=w,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    writing = os.path.join(w, "writing.root")
    deadline = time.time() + 20
    while time.time() < deadline and not os.path.exists(writing):
        temps = [f for f in os.listdir(w) if f.startswith(".wait_r01_001.root")]
        if temps and os.path.getsize(os.path.join(w, temps[0])) > 0:
            shutil.copyfile(os.path.join(w, temps[0]), writing)
        time.sleep(0.01)
    prog.kill()  # it stops before closing its output, which stays unfinished
    prog.communicate(timeout=20)
    check(os.path.exists(writing), "caught the output while it was written")

    # 0 entries: a run whose only file holds no aggregate.
    empty_dir = os.path.join(w, "empty")
    os.makedirs(empty_dir)
    open(os.path.join(empty_dir, "none_r01_000_000_000_B000_001.kvt"), "wb").close()
    r = run([args.program, "1", "0", "0", os.path.join(empty_dir, "none_r01_000_000_000_B000_001.kvt")], cwd=empty_dir)
    empty = os.path.join(empty_dir, "none_r01_001.root")
    check(r.returncode == 0 and os.path.exists(empty), f"a run of no events: {r.stdout[-300:]}")

    no_tree = os.path.join(SOURCE, "tests", "rootio", "data", "uproot-issue213.root")
    cases = [  # file, status, what the one line says
        (os.path.join(w, raw), 1, "not a ROOT file"),
        (text, 1, "not a ROOT file"),
        (no_tree, 1, 'no tree "tree" in the file; it holds T (TTree)'),
        (writing, 1, "the ROOT header is not written yet: the file is still being written"),
        (cut, 1, f"cut short: the header says {len(whole)} bytes, the file has {len(whole) // 2}"),
        (os.path.join(w, "missing.root"), 1, "cannot open: no such file"),
        (empty_dir, 1, "is a directory"),
    ]
    for path, status, says in cases:
        out = os.path.join(w, "out.html")
        r = report(args, path, "-o", out)
        lines = r.stderr.splitlines()
        check(r.returncode == status, f"{path}: status {r.returncode}, expected {status} ({r.stderr.strip()})")
        check(len(lines) == 1 and lines[0].startswith(f"kvtreport: {path}: ") and says in lines[0],
              f"{path}: one line saying {says!r}, got {r.stderr!r}")
        check(not os.path.exists(out), f"{path}: no page written")

    r = report(args, empty)
    check(r.returncode == 0 and r.stdout.strip().endswith(f"(0 entries, 0 hits: empty) written to {empty[:-5]}.html"),
          f"empty tree: status {r.returncode} {r.stdout!r} {r.stderr!r}")
    with open(empty[:-5] + ".html") as f:
        page = Page(f.read())
    s = summary_of(page)
    check(s.get("entries") == "0" and s.get("hits") == "0" and s.get("first time stamp") == "-",
          f"empty summary {s}")
    check("empty" in page.ids and not page.images, "an empty report says so and draws nothing")

    # No node, or one older than the report runs on: said as such, status 2,
    # not taken for a bad file.
    old_node = os.path.join(w, "node16.sh")
    with open(old_node, "w") as f:
        f.write('#!/bin/sh\necho v16.20.2\n')
    os.chmod(old_node, 0o755)
    for node, says in (("/nonexistent/node", "node not found"), (old_node, "is too old: node 18 or later is needed")):
        r = run([os.path.join(args.bin, "kvtreport"), root], env=dict(os.environ, NODE=node))
        check(r.returncode == 2 and says in r.stderr and len(r.stderr.splitlines()) == 1,
              f"NODE={node}: {r.returncode} {r.stderr!r}")

    # A log of another conversion (same output name, other events) or none.
    other_dir = os.path.join(w, "other")
    other, _, _, _ = make_run(args, other_dir, 2, ["--aggregates", "2", "--seed", "6"], traces=False)
    for log, says in ((other[:-5] + ".log", "it is the log of another conversion"),
                      (os.path.join(w, "no-such.log"), "cannot read the log")):
        r = report(args, root, "--log", log, "-o", os.path.join(w, "log.html"))
        check(r.returncode == 2 and says in r.stderr and not os.path.exists(os.path.join(w, "log.html")),
              f"--log {log}: {r.returncode} {r.stderr!r}")

    # The page would replace the data: by the same name or another (a hard
    # link); the input stays as it was.
    link = os.path.join(w, "link.html")
    os.link(root, link)
    for out in (root, link):
        r = report(args, root, "-o", out)
        with open(root, "rb") as f:
            same = f.read() == whole
        check(r.returncode == 2 and same and "would replace the input file" in r.stderr,
              f"-o {out}: status {r.returncode}, input kept {same}, {r.stderr!r}")
    os.remove(link)

    # A crafted file with the program's branch names but other types (bd as
    # strings holding markup): refused, not shown.  Real ROOT writes it.
    rootexe = os.path.join(args.build or "", "root5", "bin", "root.exe")
    if os.path.exists(rootexe):
        crafted = os.path.join(w, "crafted.root")
        macro = os.path.join(w, "craft.C")
        with open(macro, "w") as f:
            f.write('void craft() {\n'
                    f'  TFile f("{crafted}", "recreate");\n'
                    '  TTree t("tree", "<script>window.kvtInjected=2</script>");\n'
                    '  UShort_t m = 1, ch[1] = {0}, e[1] = {7}; ULong64_t et[1] = {5};\n'
                    '  char bd[64] = "<script>window.kvtInjected=3</script>";\n'
                    '  t.Branch("multi_evt", &m, "multi_evt/s"); t.Branch("bd", bd, "bd/C");\n'
                    '  t.Branch("ch", ch, "ch[multi_evt]/s"); t.Branch("e", e, "e[multi_evt]/s");\n'
                    '  t.Branch("e_t", et, "e_timestamp[multi_evt]/l");\n'
                    '  t.Fill(); t.Write(); f.Close();\n}\n')
        rootsys = os.path.dirname(os.path.dirname(rootexe))
        env = dict(os.environ, ROOTSYS=rootsys,
                   LD_LIBRARY_PATH=os.pathsep.join([os.path.join(rootsys, "lib"), os.environ.get("LD_LIBRARY_PATH", "")]))
        r = run([rootexe, "-l", "-b", "-q", macro], cwd=w, env=env)
        if check(os.path.exists(crafted), f"ROOT wrote the crafted file: {r.stdout[-300:]} {r.stderr[-300:]}"):
            out = os.path.join(w, "crafted.html")
            r = report(args, crafted, "-o", out)
            check(r.returncode == 1 and 'branch "bd"' in r.stderr and "not an output of this program" in r.stderr
                  and len(r.stderr.splitlines()) == 1, f"crafted file: status {r.returncode} {r.stderr!r}")
            check(not os.path.exists(out), "crafted file: no page")
    else:
        print("no ROOT in the build tree: the crafted-file check is left out")

    for argv in ([], ["a.root", "b.root", "c.root"], ["--frobnicate", root], ["-o"],
                 ["-o", os.path.join(w, "no", "such", "dir.html"), root]):
        r = run([os.path.join(args.bin, "kvtreport"), *argv])
        check(r.returncode == 2 and r.stderr.startswith("kvtreport: "), f"usage {argv}: {r.returncode} {r.stderr[:80]!r}")


def case_memory(args):
    """The report's memory does not grow with the window: a sparse run built
    with 1 us and with 1 s (every hit a distinct time spread) is reported
    under the same small JavaScript heap."""
    w = os.path.join(args.work, "memory")
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    r = run([os.path.join(args.bin, "kvtgen"), "--dir", w, "--boards", "4", "--size", "4M", "--ns", "0",
             "--rate", "200", "--noise", "200", "--quiet"])
    assert r.returncode == 0, r.stderr
    files = sorted(f for f in os.listdir(w) if f.endswith(".kvt"))
    env = dict(os.environ, NODE_OPTIONS="--max-old-space-size=64")
    for window in ("1", "1000000"):
        r = run([args.program, window, "0", "0", *files], cwd=w)
        assert r.returncode == 0, r.stdout[-500:]
        root = os.path.join(w, f"w{window}.root")
        os.rename(os.path.join(w, "run_r01_001.root"), root)
        r = run([os.path.join(args.bin, "kvtreport"), "--quiet", root], env=env)
        check(r.returncode == 0, f"window {window} us under a 64 MB heap: status {r.returncode} {r.stderr[-300:]!r}")
        if r.returncode == 0:
            with open(root[:-5] + ".html") as f:
                page = Page(f.read())
            s = summary_of(page)
            spread = page.tables["spread"][1:]
            check(sum(num(row[1]) for row in spread) == num(s["hits"]) - num(s["entries"]),
                  f"window {window}: the time spread counts every hit after the first")
            limit = int(window) * 1000
            check(all(num(row[3]) <= limit for row in spread), f"window {window}: largest spread {spread}")


def readme_block(mark):
    """A command block of the README, as the README shows it."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    block = re.search(r"<!-- campaign: " + re.escape(mark) + r" -->\n```sh\n(.*?)```", text, re.S)
    assert block, f"README has no marked {mark} campaign block"
    return block.group(1)


def campaign_env(args, jobs):
    return dict(os.environ, PATH=os.pathsep.join([args.bin, os.path.join(SOURCE, "scripts", "campaign"),
                                                  os.environ["PATH"]]),
                EB_PROGRAM=args.program, CPUS="1", JOBS=str(jobs))


def summary_rows(w):
    with open(os.path.join(w, "campaign-summary.tsv")) as f:
        lines = [l.split("\t") for l in f.read().splitlines()]
    check(lines and lines[0] == ["run", "output", "entries", "dropped", "passed_over", "malformed",
                                 "unread_bytes", "status", "log"], f"summary head {lines[:1]}")
    return {row[0]: row for row in lines[1:]}


def case_campaign(args):
    """The README's runs list and parallel command on a directory of runs that
    share output numbers, one that loses data and one whose name starts with
    '-', the list written with Windows line ends."""
    if not shutil.which("parallel") or not shutil.which("taskset"):
        print("GNU parallel or taskset missing")
        return SKIP
    w = os.path.join(args.work, "campaign")
    shutil.rmtree(w, ignore_errors=True)
    raw = os.path.join(w, "raw")
    os.makedirs(raw)
    expect = {}  # first file (without .kvt) -> (output, events, lossy)
    plan = [("camp_r02", 1, 21, []), ("camp_r02", 2, 22, []), ("camp_r02", 3, 23, []),
            ("camp_r03", 1, 30, []),                        # the output number of another run
            ("-dash_r01", 1, 31, []),                       # a name that looks like an option
            ("lossy_r01", 1, 32, ["--fault", "truncate"])]  # a run that loses data
    for prefix, out, seed, extra in plan:
        gen = os.path.join(w, "gen")
        os.makedirs(gen)
        r = run([os.path.join(args.bin, "kvtgen"), "--dir", gen, "--prefix", prefix, "--out", str(out),
                 "--boards", "2", "--aggregates", "4", "--seed", str(seed), "--quiet", *extra])
        assert r.returncode == 0, r.stderr
        files = sorted(os.listdir(gen))
        r = run([args.program, "1", "0", "0", *files], cwd=gen)
        assert r.returncode == 0, r.stdout[-400:]
        events = int(re.search(r"total events built = (\d+)", r.stdout).group(1))
        lossy = bool(re.search(r"^#### \d+ (board aggregates malformed|bytes of input left unread)", r.stdout, re.M))
        for f in files:
            os.rename(os.path.join(gen, f), os.path.join(raw, f))
        shutil.rmtree(gen)
        expect[files[0][:-4]] = (f"{prefix}_{out:03d}.root", events, lossy)
    check([v[2] for v in expect.values()] == [False] * 5 + [True], "only the lossy run loses data")

    # The runs list as the README makes it, then with Windows line ends.
    home = os.path.join(w, "home")
    os.makedirs(os.path.join(home, "campaign"))
    env = campaign_env(args, min(3, len(os.sched_getaffinity(0))))
    listing = readme_block("runs list").replace("/data/daq/Run", raw)
    r = run(["bash", "-euo", "pipefail", "-c", listing], cwd=w, env=dict(env, HOME=home))
    check(r.returncode == 0, f"runs list: {r.stderr}")
    with open(os.path.join(home, "campaign", "runs.txt")) as f:
        lines = f.read().splitlines()
    check(sorted(l.split()[0][:-4] for l in lines) == sorted(expect) and all(len(l.split()) == 2 for l in lines),
          f"one line of two boards per run: {lines}")
    with open(os.path.join(raw, "runs.txt"), "w", newline="") as f:
        f.write("".join(l + "\r\n" for l in lines))

    # The lines name the files relative to the run directory, which the
    # program without a DAQ root takes to be the one it starts in.
    r = run(["bash", "-euo", "pipefail", "-c", readme_block("parallel")], cwd=raw, env=env)
    print(r.stdout, r.stderr)
    check(r.returncode == 1, f"campaign status {r.returncode}: one job (the lossy run) fails")
    with open(os.path.join(raw, "campaign.log"), newline="") as f:
        jobs = {re.search(r"kvtconvert -- '?(\S+)\.kvt", l).group(1): l.split("\t")[6]
                for l in f.read().split("\n")[1:] if l}
    check(jobs == {k: "4" if v[2] else "0" for k, v in expect.items()}, f"joblog statuses {jobs}")
    made = dict(line.split(": ", 1) for line in r.stdout.splitlines() if ": " in line)
    rows = summary_rows(raw)
    for first, (name, events, lossy) in expect.items():
        root = os.path.join(raw, name)
        check(made.get(first) == root, f"{first}: output {made.get(first)}")
        row = rows.get(first)
        if not check(row is not None, f"{first}: a summary line"):
            continue
        check(row[1] == root and row[2] == str(events) and row[7] == ("4" if lossy else "0"),
              f"{first}: summary {row}")
        check((int(row[5]) + int(row[6]) > 0) == lossy, f"{first}: losses in the summary {row}")
        if check(os.path.exists(root[:-5] + ".html"), f"{name[:-5]}.html made"):
            with open(root[:-5] + ".html") as f:
                s = summary_of(Page(f.read()))
            check(s.get("entries") == f"{events:,}", f"{name}: {s}")
            # kvtconvert hands the report its log: the lossy run's page says so at the top.
            with open(root[:-5] + ".html") as f:
                ids = Page(f.read()).ids
            check(("lost" in ids) == lossy and "nolog" not in ids, f"{name}: loss banner {lossy}")
        # One log per line, under the first file's name; the conversion ran
        # on the one CPU that taskset gave it.
        logs = [f for f in os.listdir(os.path.join(raw, "logs")) if f.startswith(first + "-")]
        if check(len(logs) == 1 and row[8] == os.path.join("logs", logs[0]), f"{first}: logs {logs}, {row[8]}"):
            with open(os.path.join(raw, "logs", logs[0])) as f:
                cpus = re.search(r"^kvtconvert: CPUs (\S+)$", f.read(), re.M)
            check(cpus and re.fullmatch(r"(\d+)-\1|\d+", cpus.group(1)), f"{first}: CPUs {cpus and cpus.group(1)}")
    check(len(rows) == len(expect), f"summary lines {sorted(rows)}")

    # Accepting losses: the lossy run again ends with 0 (its output is the
    # same line's, so it may be replaced).
    lossy_line = next(l for l in lines if l.startswith("lossy_r01"))
    r = run(["kvtconvert", "--", lossy_line], cwd=raw, env=dict(env, EB_ACCEPT_LOSSES="1"))
    check(r.returncode == 0 and "converted with losses" in r.stderr, f"EB_ACCEPT_LOSSES=1: {r.returncode} {r.stderr!r}")


def case_clash(args):
    """Lines that kvtconvert refuses: runs of the same names from two
    directories (the second would replace the first one's output), files of
    two runs on one line; and its usage."""
    w = os.path.join(args.work, "clash")
    shutil.rmtree(w, ignore_errors=True)
    lines = []
    for day, seed in (("day1", 41), ("day2", 42)):
        d = os.path.join(w, day)
        os.makedirs(d)
        r = run([os.path.join(args.bin, "kvtgen"), "--dir", d, "--prefix", "beam_r01", "--boards", "2",
                 "--aggregates", "3", "--seed", str(seed), "--quiet"])
        assert r.returncode == 0, r.stderr
        lines.append(" ".join(sorted(os.path.join(d, f) for f in os.listdir(d))))
    env = campaign_env(args, 2)
    first = run(["kvtconvert", lines[0]], cwd=w, env=env)
    second = run(["kvtconvert", lines[1]], cwd=w, env=env)
    check(first.returncode == 0, f"day1: {first.returncode} {first.stderr!r}")
    check(second.returncode == 2 and "already written by another line of this campaign" in second.stderr
          and "EB_REPLACE=1" in second.stderr, f"day2: {second.returncode} {second.stderr!r}")
    out = os.path.join(w, "beam_r01_001.root")
    with open(out, "rb") as f:
        day1 = f.read()
    logs = sorted(os.listdir(os.path.join(w, "logs")))
    check(len([l for l in logs if l.endswith(".log")]) == 1, f"one log, the refused line wrote none: {logs}")
    # The first line again is a rerun of the same run, not a clash.
    again = run(["kvtconvert", lines[0]], cwd=w, env=env)
    check(again.returncode == 0, f"day1 again: {again.returncode} {again.stderr!r}")
    replaced = run(["kvtconvert", lines[1]], cwd=w, env=dict(env, EB_REPLACE="1"))
    check(replaced.returncode == 0, f"day2 with EB_REPLACE=1: {replaced.returncode} {replaced.stderr!r}")
    with open(out, "rb") as f:
        check(f.read() != day1, "EB_REPLACE=1 replaced the output")
    logs = sorted(l for l in os.listdir(os.path.join(w, "logs")) if l.endswith(".log"))
    check(len(logs) == 2 and all(l.startswith("beam_r01_000_000_000_B000_001-") for l in logs),
          f"a log per line: {logs}")

    # Files of two runs on one line: nothing converted.
    mixed = lines[0].split()[0] + " " + os.path.join(w, "day1", "other_r01_001_000_000_B001_001.kvt")
    shutil.copyfile(lines[0].split()[1], mixed.split()[1])
    r = run(["kvtconvert", mixed], cwd=w, env=dict(env, EB_LOGDIR=os.path.join(w, "mixed")))
    check(r.returncode == 2 and "one run per line" in r.stderr and not os.path.exists(os.path.join(w, "mixed")),
          f"mixed line: {r.returncode} {r.stderr!r}")

    for argv in (["--help"], ["-h"]):
        r = run(["kvtconvert", *argv], cwd=w, env=env)
        check(r.returncode == 0 and r.stdout.startswith("usage: kvtconvert") and "Exit status" in r.stdout,
              f"kvtconvert {argv[0]}: {r.returncode} {r.stdout[:60]!r}")
    for argv in ([], ["--frobnicate"]):
        r = run(["kvtconvert", *argv], cwd=w, env=env)
        check(r.returncode == 2 and r.stderr.startswith("kvtconvert") or r.stderr.startswith("usage"),
              f"kvtconvert {argv}: {r.returncode} {r.stderr!r}")


def installed_conversion_dir(bindir, env):
    """The conversion directory of the installed program, as its kvtconvert says."""
    r = run([os.path.join(bindir, "kvtconvert"), "--version"], env=env)
    m = re.search(r"^conversion directory of the program installed with it: (/\S*)$", r.stdout, re.M)
    check(r.returncode == 0 and m, f"kvtconvert --version names the conversion directory: {r.stdout!r}")
    return m.group(1) if m else None


def expected_daq_root(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cache = f.read()
    get = lambda k: (re.search(rf"^{k}:[A-Z]*=(.*)$", cache, re.M) or [None, ""])[1]
    if get("EB_INSTALL_DAQ_ROOT"):
        return get("EB_INSTALL_DAQ_ROOT")
    daq = get("EB_DAQ_ROOT")
    return "/var/lib/kvt-event-builder/daq/" if daq == os.path.join(os.path.realpath(build), "DAQ/") or \
        daq == os.path.join(build, "DAQ/") else daq


def project_version(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:[A-Z]*=(.*)$", f.read(), re.M).group(1)


def case_package(args):
    """cpack -G DEB makes a package with its dependencies declared; unpacked
    into a scratch root, its tools answer --version and --help and convert,
    report and read a run from there."""
    if not args.build or not shutil.which("cpack") or not shutil.which("dpkg-deb") or not shutil.which("npm"):
        return SKIP
    w = os.path.join(args.work, "package")
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    r = run(["cpack", "-G", "DEB", "-B", os.path.join(w, "out")], cwd=args.build, timeout=600)
    debs = [f for f in os.listdir(os.path.join(w, "out")) if f.endswith(".deb")] if r.returncode == 0 else []
    if not check(len(debs) == 1, f"cpack made one .deb: {r.stdout[-600:]} {r.stderr[-600:]}"):
        return
    deb = os.path.join(w, "out", debs[0])
    version = project_version(args.build)
    r = run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"])
    fields = dict(l.split(": ", 1) for l in r.stdout.splitlines() if ": " in l)
    check(fields.get("Package") == "kvt-event-builder" and fields.get("Version") == version,
          f"package and version: {fields}")
    check(all(d in fields.get("Depends", "") for d in ("libdeflate0", "nodejs")), f"Depends: {fields.get('Depends')}")
    root = os.path.join(w, "root")
    r = run(["dpkg-deb", "-x", deb, root])
    check(r.returncode == 0, f"dpkg-deb -x: {r.stderr}")
    bindir = os.path.join(root, "usr", "bin")
    check(os.path.exists(os.path.join(root, "usr", "share", "doc", "kvt-event-builder", "copyright")),
          "the licence is in the package")
    env = dict(os.environ, PATH=os.pathsep.join([bindir, os.path.dirname(shutil.which("node")), "/usr/bin", "/bin"]))
    for tool in ("kvtgen", "kvtdump", "kvtreport", "kvtconvert"):
        r = run([tool, "--version"], env=env)
        check(r.returncode == 0 and r.stdout.startswith(f"{tool} (kvt event builder) {version}\n"),
              f"{tool} --version: {r.returncode} {r.stdout!r} {r.stderr!r}")
        r = run([tool, "--help"], env=env)
        check(r.returncode == 0 and "usage: " + tool in r.stdout, f"{tool} --help: {r.returncode} {r.stdout[:80]!r}")
    con = installed_conversion_dir(bindir, env)
    check(con == expected_daq_root(args.build) + "Conversion/Raw/", f"the installed DAQ root: {con}")
    check(not con or not con.startswith(os.path.realpath(args.build)), f"the installed DAQ root is not the build tree: {con}")

    # A run converted, reported and read by the packaged tools.
    run_dir = os.path.join(w, "run")
    os.makedirs(run_dir)
    r = run(["kvtgen", "--dir", run_dir, "--prefix", "pkg_r01", "--boards", "2", "--aggregates", "3", "--quiet"],
            env=env)
    files = sorted(os.path.join(run_dir, f) for f in os.listdir(run_dir))
    r = run(["EventBuilder_raw", "1", "1", "0", *files], cwd=run_dir, env=env)
    check(r.returncode == 0, f"packaged EventBuilder_raw: {r.stdout[-300:]}")
    out = os.path.join(con if con and os.path.isdir(con) else run_dir, "pkg_r01_001.root")
    r = run(["kvtreport", "-o", os.path.join(w, "page.html"), out], cwd="/", env=env)
    check(r.returncode == 0 and os.path.getsize(os.path.join(w, "page.html")) > 10000, f"packaged kvtreport: {r.stderr}")
    py = "/usr/bin/python3"
    probe = run([py, "-c", "import numpy"]) if os.path.exists(py) else None
    if probe is not None and probe.returncode == 0:
        uproot_src = os.path.join(SOURCE, "..", "shared", "uproot5")
        penv = dict(env, PYTHONPATH=os.pathsep.join([os.path.join(root, "usr", "lib", "python3", "dist-packages"),
                                                     uproot_src, os.path.join(uproot_src, "shims")]))
        r = run([py, "-c", "import sys, kvt_traces; print(sum(len(e) for e in kvt_traces.traces(sys.argv[1])))", out],
                env=penv)
        check(r.returncode == 0 and int(r.stdout.strip() or 0) > 0, f"packaged kvt_traces: {r.stdout!r} {r.stderr[-300:]!r}")
    if con and os.path.isdir(con):
        os.remove(out)


def case_install(args):
    if not args.build or not shutil.which("npm"):
        return SKIP
    w = os.path.join(args.work, "install")
    shutil.rmtree(w, ignore_errors=True)
    prefix = os.path.join(w, "prefix")
    r = run(["cmake", "--install", args.build, "--prefix", prefix])
    if not check(r.returncode == 0, f"cmake --install: {r.stdout[-800:]} {r.stderr[-800:]}"):
        return
    bindir = os.path.join(prefix, "bin")
    for p in ("EventBuilder_raw", "kvtgen", "kvtdump", "kvtreport", "kvtconvert"):
        f = os.path.join(bindir, p)
        check(os.path.isfile(f) and os.stat(f).st_mode & stat.S_IXUSR, f"{f} installed")
    # From elsewhere, with only the prefix's bin on PATH (and node).
    env = dict(os.environ, PATH=os.pathsep.join([bindir, os.path.dirname(shutil.which("node")), "/usr/bin", "/bin"]))
    run_dir = os.path.join(w, "run")
    os.makedirs(run_dir)
    r = run(["kvtgen", "--dir", run_dir, "--prefix", "inst_r01", "--boards", "2", "--quiet"], cwd=w, env=env)
    check(r.returncode == 0, f"installed kvtgen: {r.stderr}")
    files = sorted(os.path.join(run_dir, f) for f in os.listdir(run_dir))
    r = run(["kvtdump", "--quiet", *files], cwd=w, env=env)
    check(r.returncode == 0, f"installed kvtdump: {r.stderr}")
    r = run(["EventBuilder_raw", "1", "0", "0", *files], cwd=run_dir, env=env)
    m = re.search(r"saved to (\S+)", r.stdout)
    check(r.returncode == 0 and m, f"installed EventBuilder_raw: {r.stdout[-300:]}")
    # The output is in the conversion directory of the installed program's
    # DAQ root (never the build tree's), or, where that does not exist, in the
    # directory the program ran in.
    out = None
    con = installed_conversion_dir(bindir, env)
    check(con == expected_daq_root(args.build) + "Conversion/Raw/", f"the installed DAQ root: {con}")
    if m and con:
        out = os.path.join(con if os.path.isdir(con) else run_dir, m.group(1))
        page = os.path.join(w, "page.html")
        r = run(["kvtreport", "-o", page, out], cwd="/", env=env)
        check(r.returncode == 0 and os.path.getsize(page) > 10000, f"installed kvtreport: {r.stderr}")
    if out and con and os.path.isdir(con):  # a DAQ root of the machine: leave nothing there
        os.remove(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["truth", "browser", "bad", "memory", "campaign", "clash", "install", "package",
                                     "debian_node", "figures", "compare"])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--build")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    status = globals()["case_" + args.case](args)
    if status == SKIP:
        print("skipped")
        return SKIP
    return outcome()


if __name__ == "__main__":
    sys.exit(main())

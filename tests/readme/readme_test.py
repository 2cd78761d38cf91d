#!/usr/bin/env python3
"""Every command the README shows, run as the README shows it (with the build
directory of the test for `build/`), or named with the test that runs it.

    readme_test.py --source DIR --build DIR

Each ```sh and ```python block of README.md is found by its first line in
the table below: a block the table does not know fails the test, so that a
command added to the README is added here too.  Exit status 0 pass, 1 fail.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, outcome  # noqa: E402


def sh(script, cwd, env=None, timeout=600, strict=True):
    """Runs a command as a user's shell does (strict: as a script, failing
    on the first error)."""
    opts = ["-euo", "pipefail"] if strict else []
    return subprocess.run(["bash", *opts, "-c", script], cwd=cwd, env=env, timeout=timeout,
                          capture_output=True, text=True)


def blocks(readme):
    out, cur, lang = [], None, None
    for line in readme.splitlines():
        m = re.match(r"^```(\w*)$", line)
        if m and cur is None:
            cur, lang = [], m.group(1)
        elif line == "```" and cur is not None:
            if lang in ("sh", "python"):
                out.append((lang, cur))
            cur = None
        elif cur is not None:
            cur.append(line)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    src, build = os.path.realpath(args.source), os.path.realpath(args.build)
    with open(os.path.join(src, "README.md")) as f:
        readme = f.read()
    work = os.path.join(build, "tests", "readme", "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        daq = re.search(r"^EB_DAQ_ROOT:[A-Z]*=(.*)$", f.read(), re.M).group(1)
    ran = {}

    def in_build(text):
        """The README's build/ is the test's build directory."""
        return re.sub(r"(?<![\w/.-])build/", build + "/", text)

    def usage(lines):
        # The usage example, as shown: the sample run lands in the build's DAQ root.
        for f in os.listdir(os.path.join(daq, "Run")) if os.path.isdir(os.path.join(daq, "Run")) else []:
            if f.startswith("run_r01_"):
                os.remove(os.path.join(daq, "Run", f))
        r = sh(in_build("\n".join(lines)), src)
        out = os.path.join(daq, "Conversion", "Raw", "run_r01_001.root")
        check(r.returncode == 0 and os.path.exists(out), f"usage example: {r.returncode} {r.stdout[-300:]} {r.stderr[-300:]}")
        ran["usage"] = out
        # What the next blocks name: a log of that run and a reference run.
        shutil.copyfile(out, os.path.join(work, "run_r01_001.root"))
        shutil.copyfile(out, os.path.join(work, "reference_r01_001.root"))
        r = subprocess.run([os.path.join(build, "bin", "EventBuilder_raw"), "1", "0", "0",
                            "run_r01_000_000_000_B000_001.kvt", "run_r01_001_000_000_B001_001.kvt"],
                           cwd=work, capture_output=True, text=True)
        with open(os.path.join(work, "run.log"), "w") as f:
            f.write(r.stdout)
        shutil.copyfile(out, os.path.join(work, "run_r01_001.root"))

    def report(lines):
        # The three report commands; the last two on the files named in the
        # working directory (the log and a reference made above).
        for line in lines:
            cmd = line.split("#")[0].strip()
            if not cmd:
                continue
            cmd = in_build(cmd)
            r = sh(cmd, work)
            check(r.returncode == 0 and "written to" in r.stdout, f"{cmd}: {r.returncode} {r.stderr[-300:]}")

    def install(lines):
        # Configured as shown; the build, the install and the package of such
        # a tree are run by report_install and report_package on the test's
        # own build (a second full build here would take minutes).
        scratch = os.path.join(work, "install-build")
        cmd = lines[0].replace("-B build", f"-B {scratch}").replace("cmake -S . ", f"cmake -S {src} ")
        r = sh(cmd, src)
        check(r.returncode == 0, f"{cmd}: {r.stdout[-300:]} {r.stderr[-300:]}")
        if r.returncode == 0:
            with open(os.path.join(scratch, "CMakeCache.txt")) as f:
                check(re.search(r"^EB_DAQ_ROOT:[A-Z]*=/data/daq/$", f.read(), re.M), "the DAQ root as given")
        check(all(re.search(p, l) for p, l in zip([r"^cmake --build build", r"^cmake --install build", r"cpack -G DEB"],
                                                    lines[1:4])), f"install block as the tests run it: {lines}")

    def python(lines):
        py = "/usr/bin/python3"
        uproot = os.path.join(src, "..", "shared", "uproot5")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(src, "tools", "python"), uproot,
                                                            os.path.join(uproot, "shims")]))
        # A traces-on run under the name the example opens.
        gen = os.path.join(work, "py")
        os.makedirs(gen)
        subprocess.run([os.path.join(build, "bin", "kvtgen"), "--dir", gen, "--boards", "2", "--aggregates", "6",
                        "--quiet"], check=True)
        files = sorted(f for f in os.listdir(gen) if f.endswith(".kvt"))
        subprocess.run([os.path.join(build, "bin", "EventBuilder_raw_nodaq"), "1", "1", "0", *files], cwd=gen,
                       check=True, capture_output=True)
        r = subprocess.run([py, "-c", "\n".join(lines)], cwd=gen, env=env, capture_output=True, text=True)
        check(r.returncode == 0, f"the Python example: {r.stderr[-500:]}")

    def sample_run(lines):
        # (a) as shown, then the hints it prints, as printed.
        env = dict(os.environ, EB_BUILD_DIR=build)
        r = sh(lines[0].split("#")[0], src, env=env, timeout=900)
        if not check(r.returncode == 0, f"scripts/sample-run.sh: {r.stdout[-500:]} {r.stderr[-500:]}"):
            return
        hint = lambda key: re.search(rf"^  {key}:\s+(.*)$", r.stdout, re.M).group(1)
        js = hint("JSROOT").split("   (")[0]
        rr = sh(js, src, strict=False)
        check(rr.returncode == 0 and rr.stdout.startswith('{"file"') and rr.stderr == "", f"hint {js}: {rr.stderr[-300:]}")
        up = hint("uproot")
        rr = sh(up, src, strict=False)
        check(rr.returncode == 0, f"hint {up}: {rr.stderr[-300:]}")
        root = hint("ROOT")
        m = re.match(r"^(.*) then +(.*)$", root)
        if m and os.path.exists(os.path.join(build, "root5", "bin", "thisroot.sh")):
            # The interactive step piped in, the session in batch mode.
            setup, _, session = m.group(1).strip().rpartition("&& ")
            session = session.replace("root.exe -l", "root.exe -l -b")
            rr = sh(f"{setup}&& echo '{m.group(2).strip()}' | {session}", src, strict=False)
            check(rr.returncode == 0 and "evID" in rr.stdout, f"hint {root}: {rr.stdout[-300:]} {rr.stderr[-300:]}")
        dump = re.search(r"^The raw files: (.*)$", r.stdout, re.M).group(1)
        rr = sh(dump, src, strict=False)
        check(rr.returncode == 0, f"hint {dump}: {rr.stderr[-300:]}")

    covered_elsewhere = {
        # first line: the test that runs the block
        "cd /data/daq/Run": "report_campaign and slurm-test.sh (the runs list, as shown)",
        "cd ~/campaign": "report_campaign (JOBS and CPUS of the parallel line)",
        'parallel --jobs "$JOBS" --joblog campaign.log --arg-file runs.txt \\': "report_campaign (run as shown)",
        "mkdir -p logs": "scripts/campaign/slurm-test.sh (the sbatch line as shown, on a one-node Slurm)",
        "bench/wholerun/run.sh            # whole runs: workloads a-e (a, b also on 2 CPUs), their floor and the targets (bench/README.md)":
            "no test: benchmarks are measured on a quiet machine (bench/README.md); the fuzzers run 30 s in scripts/test.sh",
    }
    handlers = {
        "scripts/sample-run.sh   # (a) set up, build, generate a sample run, build its events and its report": sample_run,
        "build/bin/kvtgen --dir build/DAQ/Run --boards 2          # a sample run of two boards": usage,
        "build/bin/kvtreport build/DAQ/Conversion/Raw/run_r01_001.root   # -> run_r01_001.html beside it": report,
        "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEB_DAQ_ROOT=/data/daq/": install,
        "import uproot, kvt_traces": python,
    }
    order = list(handlers)
    found = {}
    for lang, lines in blocks(readme):
        first = lines[0] if lines else ""
        if first in handlers:
            found[first] = lines
        elif first in covered_elsewhere:
            print(f"README block {first[:50]!r}: {covered_elsewhere[first]}")
        else:
            check(False, f"a README block that no test runs: {first!r}")
    for first in order:
        if check(first in found, f"the README no longer shows {first[:60]!r}"):
            print(f"README block {first[:50]!r}: run here")
            handlers[first](found[first])
    # The sample run's block also names scripts/test.sh, which is what runs
    # this test.
    return outcome()


if __name__ == "__main__":
    sys.exit(main())

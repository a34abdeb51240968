#!/usr/bin/env python3
"""Power-cut campaign: a reference update cut at seeded points spread over every stage.

Builds a small package (firmware, both co-processor images, resources in folders) and a card that
holds an older resource set with its Manifest, runs the update once without a cut for the
reference, then for each point: a fresh copy of the card and the device, the update cut at that
virtual time (morvane-sim --power-cut-at), and boots again (each run is the next boot) until one
completes. The final state must be the reference's: the flash bytes, the images the co-processor
received, the exact /ext tree (the old set gone, the session file gone), and both volumes clean
(morvane-sd check: no error, no lost cluster; fsck.exfat -n of /ext when installed).
Prints a table per stage (the update task's "Stage N, progress P" stages; 0 is the boot before
the first) with cuts, passes and failures, and the failures themselves. Exit status 0 when every
point passes.

Usage: scripts/powercut.py [--build DIR] [--points N] [--chains M] [--seed S] [--jobs J] [--keep DIR]
"""
import argparse
import concurrent.futures
import filecmp
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

MAX_BOOTS = 6  # boots after the cut before a point counts as stuck
SESSION = "update/.update_session.json"


def parse_args():
    p = argparse.ArgumentParser(description="Cuts a reference update at seeded points and checks the outcome.")
    p.add_argument("--build", default="build", help="build tree with bin/morvane-sim, -pack and -sd (default build)")
    p.add_argument("--points", type=int, default=40, help="cut points, spread over every stage (default 40)")
    p.add_argument("--seed", type=int, default=1, help="seed of the cut times and the package data (default 1)")
    p.add_argument("--chains", type=int, default=0,
                   help="runs of 2 to 5 cuts in a row besides the points: the later cuts fall into the next "
                        "boots' clean-up and unpacking, where the repair of the cut before runs (default 0)")
    p.add_argument("--jobs", type=int, default=2, help="points run at the same time (default 2)")
    p.add_argument("--keep", help="keep the work folder here (and every failed point's files)")
    return p.parse_args()


class Campaign:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.bin = os.path.join(os.path.abspath(args.build), "bin")
        self.fsck = shutil.which("fsck.exfat")

    def tool(self, name, *argv, cwd=None, check=True):
        r = subprocess.run([os.path.join(self.bin, name)] + list(argv), cwd=cwd, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError("%s %s: exit %d: %s" % (name, " ".join(argv), r.returncode, r.stderr.strip()))
        return r

    # ---- The package and the card -------------------------------------------------------------

    def make_card(self):
        rng = random.Random(self.args.seed)
        data = os.path.join(self.work, "data")

        def blob(path, size):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(rng.randbytes(size))

        blob(os.path.join(data, "fw.bin"), 20000)
        blob(os.path.join(data, "radio.rps"), 3000)
        blob(os.path.join(data, "app.rps"), 2000)
        for i in range(12):
            blob(os.path.join(data, "res", "set%d" % (i % 3), "sub", "file%02d.bin" % i), 3000 + 1000 * i)
        blob(os.path.join(data, "res", "top.txt"), 50)
        for i in range(8):
            blob(os.path.join(data, "old", "oldset%d" % (i % 2), "o%02d.bin" % i), 5000 + 700 * i)
        self.tool("morvane-pack", "build", "--out", "pkg", "--firmware", "data/fw.bin", "--address", "0x08010000",
                  "--radio", "data/radio.rps", "--app", "data/app.rps", "--resources", "data/res", cwd=self.work)
        # The old set as a previous update left it: its files, folders and Manifest.
        self.tool("morvane-pack", "build", "--out", "oldpkg", "--resources", "data/old", cwd=self.work)
        old = os.path.join(self.work, "oldset")
        os.makedirs(old)
        subprocess.run(["tar", "-xf", os.path.join(self.work, "oldpkg", "resources.tar"), "-C", old], check=True)
        self.card = os.path.join(self.work, "card0.img")
        self.tool("morvane-sd", "create", self.card, "--size", "320M")
        self.tool("morvane-sd", "put", self.card, *[os.path.join(old, n) for n in sorted(os.listdir(old))], "/ext/")
        self.tool("morvane-pack", "stage", self.card, os.path.join(self.work, "pkg"))
        self.old_names = sorted(os.listdir(os.path.join(old)))

    # ---- One device ---------------------------------------------------------------------------

    def device(self, name):
        d = os.path.join(self.work, name)
        os.makedirs(d)
        subprocess.run(["cp", "--sparse=always", self.card, os.path.join(d, "card.img")], check=True)
        return d

    def boot(self, d, n, extra=()):
        argv = ["--sd", "card.img", "--flash", "flash.bin", "--nvm", "nvm.bin", "--otp", "otp.bin",
                "--console", "console%d.txt" % n, "--coproc", "save=coproc", "--stop-at", "120"] + list(extra)
        r = subprocess.run([os.path.join(self.bin, "morvane-sim")] + argv, cwd=d, capture_output=True, text=True)
        with open(os.path.join(d, "console%d.txt" % n), errors="replace") as f:
            return r.returncode, f.read()

    def final_state(self, d):
        out = os.path.join(d, "ext")
        self.tool("morvane-sd", "get", os.path.join(d, "card.img"), "/ext", out)
        return out

    # ---- The reference ------------------------------------------------------------------------

    def reference(self):
        d = self.device("reference")
        code, console = self.boot(d, 0, ["--report", "report.json"])
        if code != 0:
            raise RuntimeError("the reference update did not complete (exit %d)" % code)
        with open(os.path.join(d, "report.json")) as f:
            report = json.load(f)
        self.ref = d
        self.ref_ext = self.final_state(d)
        for name in self.old_names:
            if name != "Manifest" and os.path.exists(os.path.join(self.ref_ext, name)):
                raise RuntimeError("the reference update left the old set's %s" % name)
        # Stage 0 is the boot up to the first stage line; the stages follow the report.
        stages = [(0, "Boot", 0.0, report["stages"][0]["start"])]
        stages += [(s["stage"], s["name"], s["start"], s["end"]) for s in report["stages"] if s["end"] > s["start"]]
        self.stages = stages
        self.total = report["virtual_seconds"]

    def points(self):
        rng = random.Random(self.args.seed * 7919 + 1)
        pts = []
        for i in range(self.args.points):
            stage, name, start, end = self.stages[i % len(self.stages)]
            pts.append((i, stage, [round(rng.uniform(start, end), 6)]))
        # Chains: the later cuts between the start of the clean-up and the end of the unpacking.
        writes = [s for s in self.stages if s[0] in (9, 10, 11)]
        lo, hi = (writes[0][2], writes[-1][3]) if writes else (0.0, self.total)
        for k in range(self.args.chains):
            stage, name, start, end = self.stages[k % len(self.stages)]
            cuts = [round(rng.uniform(start, end), 6)]
            cuts += [round(rng.uniform(lo, hi), 6) for _ in range(rng.randint(1, 4))]
            pts.append((self.args.points + k, stage, cuts))
        return pts

    # ---- One cut point ------------------------------------------------------------------------

    def check(self, d):
        problems = []
        if not filecmp.cmp(os.path.join(d, "flash.bin"), os.path.join(self.ref, "flash.bin"), shallow=False):
            problems.append("flash differs")
        for image in ("radio.rps", "app.rps"):
            got, want = os.path.join(d, "coproc", image), os.path.join(self.ref, "coproc", image)
            if not os.path.exists(got) or not filecmp.cmp(got, want, shallow=False):
                problems.append("co-processor %s differs" % image)
        ext = self.final_state(d)
        diff = tree_diff(ext, self.ref_ext)
        if diff:
            problems.append("/ext differs: " + "; ".join(diff[:4]))
        if os.path.exists(os.path.join(ext, SESSION)):
            problems.append("session file left")
        img = os.path.join(d, "card.img")
        r = self.tool("morvane-sd", "check", img, check=False)
        if r.returncode != 0:
            problems.append("check: " + " / ".join(l for l in r.stdout.splitlines() if "clean" not in l or "not" in l))
        return problems

    def fsck_ext(self, d):
        img = os.path.join(d, "card.img")
        with open(img, "rb") as f:
            mbr = f.read(512)
        start = int.from_bytes(mbr[446 + 16 + 8:446 + 16 + 12], "little")
        size = int.from_bytes(mbr[446 + 16 + 12:446 + 16 + 16], "little")
        part = os.path.join(d, "ext.img")
        subprocess.run(["dd", "if=" + img, "of=" + part, "bs=512", "skip=%d" % start, "count=%d" % size,
                        "conv=sparse", "status=none"], check=True)
        r = subprocess.run(["fsck.exfat", "-n", part], capture_output=True, text=True)
        os.remove(part)
        return None if r.returncode == 0 else "fsck.exfat: " + r.stdout.strip().splitlines()[-1]

    def run_point(self, point):
        i, stage, cuts = point
        d = self.device("p%04d" % i)
        result = {"point": i, "stage": stage, "cuts": cuts, "boots": 0, "repairs": 0, "reclaimed": 0, "problems": []}

        def count_repairs(console):
            for m in re.finditer(r"(\d+) lost clusters reclaimed", console):
                result["repairs"] += 1
                result["reclaimed"] += int(m.group(1))

        boots = 0
        code = 125
        for at in cuts:
            code, console = self.boot(d, boots, ["--power-cut-at", "%.6f" % at])
            boots += 1
            count_repairs(console)
            # Only the first cut must fall inside the update; a later one may come after its end.
            if code != 125 and (boots == 1 or code != 0):
                result["problems"].append("cut run %d: exit %d, not the power cut" % (boots, code))
            if code != 125:
                break
        while not result["problems"] and code != 0:
            code, console = self.boot(d, boots)
            boots += 1
            count_repairs(console)
            if code == 0:
                break
            if boots > len(cuts) + MAX_BOOTS or code not in (0, 1):
                result["problems"].append("boot %d: exit %d" % (boots, code))
        result["boots"] = boots
        if not result["problems"]:
            try:
                result["problems"] = self.check(d)
            except RuntimeError as e:  # a card the tools cannot read
                result["problems"].append(str(e))
            if self.fsck and not result["problems"]:
                problem = self.fsck_ext(d)
                if problem:
                    result["problems"].append(problem)
        if not result["problems"] and not self.args.keep:
            shutil.rmtree(d, ignore_errors=True)
        return result


def tree_diff(a, b):
    """Names that differ between two folders: missing, extra, or with other content."""
    out = []

    def walk(cmp, rel):
        out.extend("missing %s" % os.path.join(rel, n) for n in cmp.right_only)
        out.extend("extra %s" % os.path.join(rel, n) for n in cmp.left_only)
        _, mismatch, errors = filecmp.cmpfiles(cmp.left, cmp.right, cmp.common_files, shallow=False)
        out.extend("content of %s" % os.path.join(rel, n) for n in mismatch + errors)
        out.extend("type of %s" % os.path.join(rel, n) for n in cmp.common_funny)
        for n, sub in sorted(cmp.subdirs.items()):
            walk(sub, os.path.join(rel, n))

    walk(filecmp.dircmp(a, b, ignore=[]), "/ext")
    return out


def main():
    args = parse_args()
    for name in ("morvane-sim", "morvane-pack", "morvane-sd"):
        if not os.access(os.path.join(args.build, "bin", name), os.X_OK):
            print("powercut: no %s in %s (build the tree first)" % (name, os.path.join(args.build, "bin")),
                  file=sys.stderr)
            return 2
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        work = tempfile.mkdtemp(prefix="powercut_", dir=args.keep)
    else:
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
        work = tempfile.mkdtemp(prefix="morvane_powercut_", dir=shm)
    c = Campaign(args, work)
    try:
        c.make_card()
        c.reference()
        points = c.points()
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            results = list(pool.map(c.run_point, points))
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print("powercut: %s" % e, file=sys.stderr)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    chains = [r for r in results if len(r["cuts"]) > 1]
    results = [r for r in results if len(r["cuts"]) == 1]
    print("power-cut campaign: %d points, seed %d, reference update %.3f s virtual" % (len(results), args.seed, c.total))
    print("%5s  %-28s %18s %6s %7s %9s %8s %10s" % ("stage", "name", "virtual s", "cuts", "passes", "failures",
                                                    "repairs", "reclaimed"))
    failures = 0
    for stage, name, start, end in c.stages:
        rs = [r for r in results if r["stage"] == stage]
        bad = sum(1 for r in rs if r["problems"])
        failures += bad
        print("%5d  %-28s %8.3f..%8.3f %6d %7d %9d %8d %10d" % (stage, name, start, end, len(rs), len(rs) - bad, bad,
                                                                   sum(r["repairs"] for r in rs),
                                                                   sum(r["reclaimed"] for r in rs)))
    print("total: %d cuts, %d passes, %d failures; %d repairs at boot, %d lost clusters reclaimed"
          % (len(results), len(results) - failures, failures, sum(r["repairs"] for r in results),
             sum(r["reclaimed"] for r in results)))
    if chains:
        bad = sum(1 for r in chains if r["problems"])
        failures += bad
        print("chains of 2 to 5 cuts: %d runs, %d cuts, %d passes, %d failures; %d repairs at boot, %d lost clusters "
              "reclaimed" % (len(chains), sum(len(r["cuts"]) for r in chains), len(chains) - bad, bad,
                             sum(r["repairs"] for r in chains), sum(r["reclaimed"] for r in chains)))
    for r in results + chains:
        if r["problems"]:
            print("FAIL point %d (stage %d, cut at %s s, %d boots): %s"
                  % (r["point"], r["stage"], ", ".join("%.6f" % t for t in r["cuts"]), r["boots"],
                     "; ".join(r["problems"])))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

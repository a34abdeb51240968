#!/usr/bin/env python3
"""Update benchmark on a reference package made from seeded random data.

Builds a package of 1 MiB of firmware in two DfuSe elements, a 1.5 MiB radio stack, a 0.5 MiB
application image and 8 MiB of resources in 2,000 files; stages it on a fresh card; installs it
with morvane-sim; and prints:
  - the virtual duration against the lower bound (the models' busy seconds plus the fixed waits the
    firmware must make: the 2.5 s and 3 s scenes, the co-processor reset pulses, the 10 ms waits),
  - the simulation speed (virtual seconds per wall second),
  - peak heap use and the heap left at the end against the start,
  - the resource stage's wall time against bsdtar -xf of the same archive into a tmpfs folder.
The card image lives in tmpfs too (when /dev/shm exists), so that neither side pays for a disk.
Wall times vary from run to run on a shared host, and from one host core to the next: the
benchmark makes RUNS pairs (default 3), each a simulation and a bsdtar pinned to the same core
(taking the allowed cores in turn), and reports the medians and the median of the pairs' ratios;
the virtual figures are the same in every run.
Usage: tests/bench/update_bench.py [BUILD_DIR] [RUNS]   (default: build 3; the reported figures come
from the -O3 link-time-optimised tree that scripts/bench.sh builds as build-bench)
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import reference_package

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
bin_dir = os.path.join(build, "bin")


def run(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
work = tempfile.mkdtemp(prefix="morvane_bench_", dir=shm)
try:
    pkg, staged = reference_package.make(bin_dir, work)

    card = os.path.join(work, "card.img")
    report_path = os.path.join(work, "report.json")
    tar = os.path.join(pkg, "resources.tar")
    cpus = sorted(os.sched_getaffinity(0))
    reports = []
    bsdtar_walls = []
    for i in range(runs):
        cpu = cpus[i % len(cpus)]
        pin = lambda: os.sched_setaffinity(0, {cpu})
        run("cp", "--sparse=always", staged, card)
        for name in ("flash.bin", "nvm.bin", "otp.bin"):
            if os.path.exists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))
        sim = subprocess.run([os.path.join(bin_dir, "morvane-sim"), "--sd", card, "--console",
                              os.path.join(work, "console.txt"), "--report", report_path,
                              "--flash", os.path.join(work, "flash.bin"), "--nvm", os.path.join(work, "nvm.bin"),
                              "--otp", os.path.join(work, "otp.bin"), "--stop-at", "3600"], cwd=work,
                             preexec_fn=pin)
        reports.append((sim.returncode, json.load(open(report_path))))
        target = tempfile.mkdtemp(prefix="morvane_bsdtar_", dir=shm)
        t0 = time.monotonic()
        run("bsdtar", "-xf", tar, "-C", target, preexec_fn=pin)
        bsdtar_walls.append(time.monotonic() - t0)
        shutil.rmtree(target)
    code, report = reports[0]
    print("outcome: %s (exit %d), status %r" % (report["outcome"], code, report["status"]))
    # Figures of an update that did not complete measure something else: no figures then.
    failed = [(i, c, r["outcome"]) for i, (c, r) in enumerate(reports) if c != 0]
    if failed:
        sys.exit("update_bench: run %d did not complete the update (exit %d, outcome %s)" % failed[0])

    models = report["models"]
    busy = sum(m["busy_seconds"] for m in models.get("uart", []) if m["port"] == "usart2")
    for name in ("flash", "sd", "coproc"):
        if isinstance(models.get(name), dict):
            busy += models[name]["busy_seconds"]
    # Waits the firmware is told to make: the success and reboot scenes, the final 10 ms, per image
    # the 10 ms before the image type and the reset into the boot loader (20 ms low + 150 ms), and
    # the closing reset into normal operation (20 ms).
    images = 2
    fixed = 2.5 + 3.0 + 0.010 + images * (0.010 + 0.170) + 0.020
    bound = busy + fixed
    virt = report["virtual_seconds"]
    print("virtual duration %.3f s, lower bound %.3f s (busy %.3f s + fixed waits %.3f s): ratio %.3f"
          % (virt, bound, busy, fixed, virt / bound if bound else float("nan")))
    walls = sorted(r["wall_seconds"] for _, r in reports)
    wall = statistics.median(walls)
    print("simulation speed: %.3f virtual s in %.3f wall s (median of %d; fastest %.3f) = %.1f virtual s per wall s"
          % (virt, wall, runs, walls[0], virt / wall))
    heap = report["heap"]
    print("heap: total %d, peak use %d (%.1f %% of the heap); free when the update started %s, at the end %d"
          % (heap["total"], heap["total"] - heap["min_free"], 100.0 * (heap["total"] - heap["min_free"]) / heap["total"],
             heap["free_at_update_start"], heap["free_at_end"]))
    unpack = [s for s in report["stages"] if s["stage"] == 11]
    if unpack:
        stage_walls = [sum(s["wall_end"] - s["wall_start"] for s in r["stages"] if s["stage"] == 11) for _, r in reports]
        ratios = [b / w for b, w in zip(bsdtar_walls, stage_walls) if w > 0]
        print("resource stage: %.3f s wall (median; fastest %.3f; %.3f s virtual); bsdtar -xf into tmpfs: "
              "%.3f s wall (median; fastest %.3f); bsdtar/stage ratio %.2f (median of %d pairs on one core each: %s)"
              % (statistics.median(stage_walls), min(stage_walls), unpack[0]["end"] - unpack[0]["start"],
                 statistics.median(bsdtar_walls), min(bsdtar_walls), statistics.median(ratios), len(ratios),
                 " ".join("%.2f" % r for r in ratios)))
    for name, m in sorted(models.items()):
        print("  model %-6s %s" % (name, json.dumps(m)[:300]))
    print("stages:")
    for s in report["stages"]:
        print("  %2d %-26s %8.3f .. %8.3f s" % (s["stage"], s["name"], s["start"], s["end"]))
finally:
    shutil.rmtree(work, ignore_errors=True)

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
Usage: tests/bench/update_bench.py [BUILD_DIR]   (default: build)
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
bin_dir = os.path.join(build, "bin")
rng = random.Random(20261222)


def blob(size):
    return bytes(rng.getrandbits(8) for _ in range(size)) if size < 4096 else rng.randbytes(size)


def run(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


work = tempfile.mkdtemp(prefix="morvane_bench_")
try:
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "res"))
    with open(os.path.join(data, "fw1.bin"), "wb") as f:
        f.write(blob(512 * 1024))
    with open(os.path.join(data, "fw2.bin"), "wb") as f:
        f.write(blob(512 * 1024))
    with open(os.path.join(data, "radio.rps"), "wb") as f:
        f.write(blob(1536 * 1024))
    with open(os.path.join(data, "app.rps"), "wb") as f:
        f.write(blob(512 * 1024))
    total = 8 * 1024 * 1024
    for i in range(2000):
        folder = os.path.join(data, "res", "set%02d" % (i % 40), "sub%d" % (i % 3))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%04d.bin" % i), "wb") as f:
            f.write(blob(total // 2000))

    pkg = os.path.join(work, "pkg")
    run(os.path.join(bin_dir, "morvane-pack"), "build", "--out", pkg,
        "--firmware", os.path.join(data, "fw1.bin"), "--address", "0x08000000",
        "--firmware", os.path.join(data, "fw2.bin"), "--address", "0x08100000",
        "--radio", os.path.join(data, "radio.rps"), "--app", os.path.join(data, "app.rps"),
        "--resources", os.path.join(data, "res"), stdout=subprocess.DEVNULL)
    card = os.path.join(work, "card.img")
    run(os.path.join(bin_dir, "morvane-sd"), "create", card, "--size", "1G")
    run(os.path.join(bin_dir, "morvane-pack"), "stage", card, pkg, stdout=subprocess.DEVNULL)

    report_path = os.path.join(work, "report.json")
    sim = subprocess.run([os.path.join(bin_dir, "morvane-sim"), "--sd", card, "--console",
                          os.path.join(work, "console.txt"), "--report", report_path,
                          "--flash", os.path.join(work, "flash.bin"), "--nvm", os.path.join(work, "nvm.bin"),
                          "--otp", os.path.join(work, "otp.bin"), "--stop-at", "3600"], cwd=work)
    report = json.load(open(report_path))
    print("outcome: %s (exit %d), status %r" % (report["outcome"], sim.returncode, report["status"]))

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
    print("simulation speed: %.3f virtual s in %.3f wall s = %.1f virtual s per wall s"
          % (virt, report["wall_seconds"], virt / report["wall_seconds"]))
    heap = report["heap"]
    print("heap: total %d, peak use %d (%.1f %% of the heap); free when the update started %s, at the end %d"
          % (heap["total"], heap["total"] - heap["min_free"], 100.0 * (heap["total"] - heap["min_free"]) / heap["total"],
             heap["free_at_update_start"], heap["free_at_end"]))
    unpack = [s for s in report["stages"] if s["stage"] == 11]
    tar = os.path.join(pkg, "resources.tar")
    shm = tempfile.mkdtemp(prefix="morvane_bsdtar_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    t0 = time.monotonic()
    run("bsdtar", "-xf", tar, "-C", shm)
    bsdtar = time.monotonic() - t0
    shutil.rmtree(shm)
    if unpack:
        wall = unpack[0]["wall_end"] - unpack[0]["wall_start"]
        print("resource stage: %.3f s wall (%.3f s virtual); bsdtar -xf into tmpfs: %.3f s wall; ratio %.2f"
              % (wall, unpack[0]["end"] - unpack[0]["start"], bsdtar, bsdtar / wall if wall else float("nan")))
    for name, m in sorted(models.items()):
        print("  model %-6s %s" % (name, json.dumps(m)[:300]))
    print("stages:")
    for s in report["stages"]:
        print("  %2d %-26s %8.3f .. %8.3f s" % (s["stage"], s["name"], s["start"], s["end"]))
finally:
    shutil.rmtree(work, ignore_errors=True)

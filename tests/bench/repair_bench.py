#!/usr/bin/env python3
"""Cost at boot of the lost-cluster repair on the reference card.

Installs the reference package (reference_package.py: 2,000 resource files) on a 1 GiB card, then
prepares the worst case: the old resource Manifest removed (so no clean-up shrinks the tree first)
and the package staged again, so that the next update's first allocation on /ext comes with all
2,000 files, their 120 folders and the package on the volume. That card boots twice from the same
files: once with /ext marked dirty (the repair walks the tree before the first allocation) and once
clean. The difference in virtual time is the repair's cost; the console line of the repair is
printed too.
Usage: tests/bench/repair_bench.py [BUILD_DIR]   (default build)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_package  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
bin_dir = os.path.join(build, "bin")


def run(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


def sim(work, card, tag):
    for name in ("flash.bin", "nvm.bin", "otp.bin"):
        if os.path.exists(os.path.join(work, name)):
            os.remove(os.path.join(work, name))
    report = os.path.join(work, "report-%s.json" % tag)
    console = os.path.join(work, "console-%s.txt" % tag)
    r = subprocess.run([os.path.join(bin_dir, "morvane-sim"), "--sd", card, "--console", console, "--report", report,
                        "--flash", "flash.bin", "--nvm", "nvm.bin", "--otp", "otp.bin", "--stop-at", "3600"],
                       cwd=work, capture_output=True)
    if r.returncode != 0:
        raise SystemExit("%s run: exit %d" % (tag, r.returncode))
    with open(report) as f:
        rep = json.load(f)
    with open(console, errors="replace") as f:
        text = f.read()
    return rep, text


def set_ext_dirty(card, dirty):
    with open(card, "r+b") as f:
        mbr = f.read(512)
        start = int.from_bytes(mbr[446 + 16 + 8:446 + 16 + 12], "little")
        f.seek(start * 512 + 106)
        flags = f.read(1)[0]
        f.seek(start * 512 + 106)
        f.write(bytes([(flags | 2) if dirty else (flags & ~2)]))


shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
work = tempfile.mkdtemp(prefix="morvane_repair_bench_", dir=shm)
try:
    pkg, staged = reference_package.make(bin_dir, work)
    sim(work, staged, "install")
    run(os.path.join(bin_dir, "morvane-sd"), "rm", staged, "/ext/Manifest")
    run(os.path.join(bin_dir, "morvane-pack"), "stage", staged, pkg, stdout=subprocess.DEVNULL)
    check = run(os.path.join(bin_dir, "morvane-sd"), "check", staged, capture_output=True, text=True).stdout
    print("card before the boots: " + " | ".join(l for l in check.splitlines() if l.startswith("/ext")))
    results = {}
    for tag, dirty in (("dirty", True), ("clean", False)):
        card = os.path.join(work, "card-%s.img" % tag)
        run("cp", "--sparse=always", staged, card)
        set_ext_dirty(card, dirty)
        results[tag] = sim(work, card, tag)
    for tag in ("dirty", "clean"):
        rep, text = results[tag]
        unpack = [s for s in rep["stages"] if s["stage"] == 11][0]
        sd = rep["models"]["sd"]
        print("%-5s /ext: virtual %.3f s, resource stage %.3f s, card blocks read %d, written %d, commands %d"
              % (tag, rep["virtual_seconds"], unpack["end"] - unpack["start"], sd["blocks_read"],
                 sd["blocks_written"], sd["commands"]))
        for line in text.splitlines():
            if "lost clusters" in line:
                print("      " + re.sub(r"\x1b\[[0-9;]*m", "", line))
    cost = results["dirty"][0]["virtual_seconds"] - results["clean"][0]["virtual_seconds"]
    print("repair at boot on the reference card: %.3f s virtual" % cost)
finally:
    shutil.rmtree(work, ignore_errors=True)

"""The reference package of the benchmarks, made from seeded random data: 1 MiB of firmware in two
DfuSe elements, a 1.5 MiB radio stack, a 0.5 MiB application image and 8 MiB of resources in 2,000
files (40 folders of 3 sub-folders), staged on a fresh 1 GiB card."""
import os
import random
import subprocess


def make(bin_dir, work):
    """Builds the package in WORK/pkg and stages it on WORK/staged.img; returns both paths."""
    rng = random.Random(20261222)

    def blob(size):
        return bytes(rng.getrandbits(8) for _ in range(size)) if size < 4096 else rng.randbytes(size)

    def run(*args):
        subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL)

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
        "--resources", os.path.join(data, "res"))
    staged = os.path.join(work, "staged.img")
    run(os.path.join(bin_dir, "morvane-sd"), "create", staged, "--size", "1G")
    run(os.path.join(bin_dir, "morvane-pack"), "stage", staged, pkg)
    return pkg, staged

#!/usr/bin/env python3
"""The layer check on small trees: a clean tree passes, and each kind of violation fails with its
one-line message naming both sides. Also: the real tree and its declared links pass."""
import os
import subprocess
import sys
import tempfile

ROOT = os.environ.get("MORVANE_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("MORVANE_BINARY_DIR", "")
CHECK = os.path.join(ROOT, "scripts", "layer-check.py")

TABLE = """\
layer kernel
path  port/
lib   port_kernel
layer core
path  core/
lib   core
layer hal
path  hal/
lib   hal
layer lib
path  lib/
lib   toolbox
layer storage
path  applications/services/storage/
lib   storage
layer lib_storage
path  lib/toolbox/stream/
lib   toolbox_storage
layer boot
path  core/boot.*
lib   boot
"""

# A tree whose every include and link goes down or sideways.
CLEAN = {
    "port/kernel.h": "",
    "core/log.h": "#include <port/kernel.h>\n",
    "core/log.cpp": '#include <core/log.h>\n#include <stdint.h>\n#include "log_i.h"\n',
    "core/boot.cpp": "#include <hal/velk_hal_nvm.h>\n#include <core/log.h>\n",
    "hal/velk_hal_nvm.h": "#include <core/log.h>\n",
    "lib/toolbox/hex.h": "#include <core/log.h>\n",
    "lib/toolbox/stream/stream.h": "#include <applications/services/storage/storage.h>\n",
    "applications/services/storage/storage.h": "#include <lib/toolbox/hex.h>\n",
    "targets/sim/chip/sdmmc_sim.h": "",
}
CLEAN_LINKS = "core|core|port_kernel\nhal|hal|core;$<LINK_ONLY:sim_chip>\nboot|core|hal;core\n" \
              "toolbox|lib/toolbox|core;ZLIB::ZLIB\nstorage|applications/services/storage|toolbox;hal\n"

CASES = [
    # (label, files changed, links, expected lines)
    ("clean", {}, CLEAN_LINKS, []),
    ("include climbs", {"core/log.cpp": "#include <hal/velk_hal_nvm.h>\n"}, CLEAN_LINKS,
     ["layer check: core/log.cpp includes hal/velk_hal_nvm.h: core may not use hal"]),
    ("lib above storage", {"lib/toolbox/hex.h": "#include <applications/services/storage/storage.h>\n"}, CLEAN_LINKS,
     ["layer check: lib/toolbox/hex.h includes applications/services/storage/storage.h: lib may not use storage"]),
    ("longest pattern decides", {"hal/velk_hal_nvm.h": "#include <core/boot.h>\n", "core/boot.h": ""}, CLEAN_LINKS,
     ["layer check: hal/velk_hal_nvm.h includes core/boot.h: hal may not use boot"]),
    ("into targets", {"hal/velk_hal_nvm.h": "#include <targets/sim/chip/sdmmc_sim.h>\n"}, CLEAN_LINKS,
     ["layer check: hal/velk_hal_nvm.h includes targets/sim/chip/sdmmc_sim.h: firmware code may not use targets/"]),
    ("through a target's folder", {"hal/velk_hal_nvm.h": '#include "chip/sdmmc_sim.h"\n'}, CLEAN_LINKS,
     ["layer check: hal/velk_hal_nvm.h includes chip/sdmmc_sim.h: firmware code may not use targets/"]),
    ("file in no layer", {"other/x.h": "", "applications/x.h": ""}, CLEAN_LINKS,
     ["layer check: applications/x.h is in no layer of the table"]),
    ("link climbs", {}, CLEAN_LINKS.replace("core|core|port_kernel", "core|core|port_kernel;hal"),
     ["layer check: core/CMakeLists.txt: library core links hal (hal/CMakeLists.txt): core may not use hal",
      "layer check: library dependencies form a cycle: hal -> core -> hal"]),
    ("cycle in a layer", {}, CLEAN_LINKS + "toolbox_storage|lib/toolbox|storage\n".replace("storage\n", "toolbox_storage\n"),
     ["layer check: library dependencies form a cycle: toolbox_storage -> toolbox_storage"]),
    ("library in no layer", {}, CLEAN_LINKS + "extra|lib/extra|core\n",
     ["layer check: lib/extra/CMakeLists.txt: library extra is in no layer of the table"]),
]


def run(root, links):
    args = [sys.executable, CHECK, "--root", root, "--table", os.path.join(root, "layers.txt")]
    if links is not None:
        path = os.path.join(root, "links.txt")
        with open(path, "w") as f:
            f.write(links)
        args += ["--links", path]
    return subprocess.run(args, capture_output=True, text=True)


def main():
    failures = 0
    for label, changes, links, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            files = dict(CLEAN)
            files.update(changes)
            files["layers.txt"] = TABLE
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)) or root, exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write(text)
            r = run(root, links)
            got = r.stderr.splitlines()
            if got != expected or r.returncode != (1 if expected else 0):
                failures += 1
                print(f"FAIL {label}: exit {r.returncode}, expected {1 if expected else 0}")
                print("  got:      " + repr(got))
                print("  expected: " + repr(expected))
    # The real tree, with the links the build declared when there is one.
    links = os.path.join(BUILD, "layer_links.txt") if BUILD else ""
    args = [sys.executable, CHECK, "--root", ROOT] + (["--links", links] if links and os.path.exists(links) else [])
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        failures += 1
        print("FAIL the source tree:\n" + r.stderr)
    print(f"{len(CASES) + 1 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

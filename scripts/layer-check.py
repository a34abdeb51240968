#!/usr/bin/env python3
"""Checks firmware code against the layer table (cmake/layers.txt).

Fails, with one line per finding, on an include that climbs a layer or reaches into targets/ from
firmware code, and on a link dependency between firmware libraries that climbs a layer or closes a
cycle.

Usage: layer-check.py --root DIR [--table FILE] [--links FILE]
  --root   the source tree (firmware code: core/, hal/, lib/, applications/, port/)
  --table  the layer table (default: ROOT/cmake/layers.txt)
  --links  the firmware libraries' declared dependencies, one "name|folder|dep;dep;..." a line
           (the build writes it); without it only includes are checked
"""
import argparse
import fnmatch
import os
import re
import sys

FIRMWARE_ROOTS = ("port", "core", "hal", "lib", "applications")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


class Table:
    def __init__(self, path):
        self.layers = []  # names, lowest first
        self.paths = []  # (pattern, layer)
        self.libs = {}  # library -> layer
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                words = raw.split("#", 1)[0].split()
                if not words:
                    continue
                key, values = words[0], words[1:]
                if key == "layer" and len(values) == 1:
                    self.layers.append(values[0])
                elif key in ("path", "lib") and self.layers and values:
                    for v in values:
                        if key == "path":
                            self.paths.append((v, self.layers[-1]))
                        else:
                            self.libs[v] = self.layers[-1]
                else:
                    raise SystemExit(f"layer check: {path}:{number}: not a layer, path or lib line")

    def rank(self, layer):
        return self.layers.index(layer)

    def layer_of(self, relpath):
        best, best_len = None, -1
        for pattern, layer in self.paths:
            if pattern.endswith("/"):
                hit = relpath.startswith(pattern)
            else:
                hit = fnmatch.fnmatchcase(relpath, pattern)
            if hit and len(pattern) > best_len:
                best, best_len = layer, len(pattern)
        return best


def firmware_files(root):
    for top in FIRMWARE_ROOTS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".c", ".cpp", ".h", ".hpp", ".S")):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def reaches_into_targets(root, include):
    if include.startswith("targets/"):
        return True
    # A target's own include folders (kernel/, chip/, board/ of the simulator, the device target's
    # kernel/ and qemu/) are not firmware's.
    if include.split("/")[0] in FIRMWARE_ROOTS:
        return False
    targets = os.path.join(root, "targets")
    return any(os.path.exists(os.path.join(targets, t, include)) for t in sorted(os.listdir(targets))
               if os.path.isdir(os.path.join(targets, t)))


def check_includes(root, table):
    findings = []
    for rel in firmware_files(root):
        layer = table.layer_of(rel)
        if layer is None:
            findings.append(f"layer check: {rel} is in no layer of the table")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for include in INCLUDE.findall(text):
            if reaches_into_targets(root, include):
                findings.append(f"layer check: {rel} includes {include}: firmware code may not use targets/")
                continue
            if include.split("/")[0] not in FIRMWARE_ROOTS:
                continue  # the C library, a third-party header, or a file of its own folder
            used = table.layer_of(include)
            if used is not None and table.rank(used) > table.rank(layer):
                findings.append(f"layer check: {rel} includes {include}: {layer} may not use {used}")
    return findings


def check_links(table, links_path):
    findings = []
    deps, folders = {}, {}
    with open(links_path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, folder, listed = (line.split("|") + ["", ""])[:3]
            folders[name] = folder
            deps[name] = [d for d in re.split(r"[;]", re.sub(r"\$<LINK_ONLY:([^>]*)>", r"\1", listed)) if d]
    for name in sorted(deps):
        if name not in table.libs:
            findings.append(f"layer check: {folders[name]}/CMakeLists.txt: library {name} is in no layer of the table")
            continue
        for dep in deps[name]:
            if dep not in table.libs:
                continue  # not firmware: a third-party or platform library
            if table.rank(table.libs[dep]) > table.rank(table.libs[name]):
                where = f" ({folders[dep]}/CMakeLists.txt)" if dep in folders else ""
                findings.append(f"layer check: {folders[name]}/CMakeLists.txt: library {name} links {dep}{where}: "
                                f"{table.libs[name]} may not use {table.libs[dep]}")
    # Within a layer the libraries may use each other, but not in a circle.
    state = {}

    def visit(node, path):
        state[node] = 1
        for dep in deps.get(node, []):
            if dep not in deps:
                continue
            if state.get(dep) == 1:
                cycle = path[path.index(dep):] + [dep]
                findings.append("layer check: library dependencies form a cycle: " + " -> ".join(cycle))
            elif dep not in state:
                visit(dep, path + [dep])
        state[node] = 2

    for name in sorted(deps):
        if name not in state:
            visit(name, [name])
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--table")
    parser.add_argument("--links")
    args = parser.parse_args()
    table = Table(args.table or os.path.join(args.root, "cmake", "layers.txt"))
    findings = check_includes(args.root, table)
    if args.links:
        findings += check_links(table, args.links)
    for line in findings:
        print(line, file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Size report of the device image: text, data and bss per library (from the linker's map file)
and in total (from arm-none-eabi-size), against the memory budget.

m33-size-report.py IMAGE.elf IMAGE.map SIZE_TOOL NM_TOOL
The budget: text + data + bss must fit the 488,880 bytes that the layout leaves below a heap of
2,066,000 bytes and the 1 KiB main stack in 0x270000 bytes of SRAM; the heap takes what is left.
Exit status 1 when the image does not fit."""
import collections
import re
import subprocess
import sys

SRAM = 0x270000
HEAP_MIN = 2066000
MAIN_STACK = 1024
BUDGET = SRAM - HEAP_MIN - MAIN_STACK
KIND = {'.isr_vector': 'text', '.text': 'text', '.rodata': 'text', '.ARM.extab': 'text', '.ARM.exidx': 'text',
        '.init_array': 'text', '.data': 'data', '.bss': 'bss'}
INPUT = re.compile(r'^\s+(\S+)?\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$')


def library(path):
    m = re.search(r'([^/]+)\.a\(', path)
    if m:
        return m.group(1)[3:] if m.group(1).startswith('lib') else m.group(1)
    if 'cortex_m33' in path:
        return 'cortex_m33 (start-up, vectors, libc glue)'
    return path.rsplit('/', 1)[-1]


def per_library(map_path):
    sizes = collections.defaultdict(lambda: collections.Counter())
    text = open(map_path, encoding='utf-8', errors='replace').read()
    text = text[text.index('Linker script and memory map'):]
    output = None
    pending = None
    for line in text.splitlines():
        m = re.match(r'^(\.[A-Za-z_.]+)\s', line) or re.match(r'^(\.[A-Za-z_.]+)$', line)
        if m:
            output = KIND.get(m.group(1))
            continue
        if output is None:
            continue
        if line.startswith(' *fill*'):
            parts = line.split()
            sizes['(alignment)'][output] += int(parts[2], 16)
            continue
        m = INPUT.match(line)
        if m and m.group(1) is None and pending is None:
            continue
        if m:
            size = int(m.group(3), 16)
            if size:
                sizes[library(m.group(4))][output] += size
            pending = None
        elif re.match(r'^\s\.\S+$', line):
            pending = line.strip()
    return sizes


def main():
    elf, map_path, size_tool, nm_tool = sys.argv[1:5]
    out = subprocess.run([size_tool, '-A', elf], capture_output=True, text=True, check=True).stdout
    totals = collections.Counter()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in KIND:
            totals[KIND[parts[0]]] += int(parts[1])
    symbols = {}
    for line in subprocess.run([nm_tool, elf], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    heap = symbols['__heap_end'] - symbols['__heap_start']
    sizes = per_library(map_path)
    print(f'{"library":44} {"text":>8} {"data":>7} {"bss":>7} {"total":>8}')
    for lib, c in sorted(sizes.items(), key=lambda kv: -sum(kv[1].values())):
        print(f'{lib:44} {c["text"]:8} {c["data"]:7} {c["bss"]:7} {sum(c.values()):8}')
    used = totals['text'] + totals['data'] + totals['bss']
    # The map lists constant strings at their sizes before the linker merged equal ones.
    merged = totals['text'] - sum(c['text'] for c in sizes.values())
    if merged:
        print(f'{"(equal strings merged by the linker)":44} {merged:8} {0:7} {0:7} {merged:8}')
    print(f'{"image (arm-none-eabi-size)":44} {totals["text"]:8} {totals["data"]:7} {totals["bss"]:7} {used:8}')
    print(f'budget: {used} of {BUDGET} bytes ({100.0 * used / BUDGET:.1f} %); heap {heap} bytes '
          f'(at least {HEAP_MIN}); main stack {MAIN_STACK} bytes')
    if used > BUDGET or heap < HEAP_MIN:
        print('budget: the image does not fit', file=sys.stderr)
        return 1
    return 0


sys.exit(main())

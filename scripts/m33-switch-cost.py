#!/usr/bin/env python3
"""Task switch cost on the emulated Cortex-M33, in instructions: runs the test image's "switch"
probe (two tasks of one priority yielding to each other) under QEMU with a trace of every
executed instruction, and counts the instructions from the yielding task's last one (the
unmasking that lets PendSV in) to the next task's first: PendSV's entry up to its return,
scheduler and stack-guard hook included.

m33-switch-cost.py IMAGE.elf NM_TOOL [LIMIT]: exit status 1 when the switch between the two
threads (the most frequent, and largest, count) takes more than LIMIT instructions."""
import re
import statistics
import subprocess
import sys
import tempfile


def symbols(nm, elf):
    out = subprocess.run([nm, '-S', elf], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            table[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
    return table


def main():
    elf, nm = sys.argv[1:3]
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else None
    sym = symbols(nm, elf)
    start, size = sym['PendSV_Handler']
    ret = start + size - 2  # the handler ends with its 16-bit "bx lr"
    with tempfile.NamedTemporaryFile(suffix='.log') as log:
        subprocess.run(['qemu-system-arm', '-M', 'mps2-an505', '-nographic', '-no-reboot',
                        '-semihosting-config', 'enable=on,target=native', '-kernel', elf,
                        '-append', 'switch', '-icount', 'shift=0,sleep=off', '-singlestep', '-d', 'exec,nochain', '-D', log.name],
                       check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pcs = [int(m.group(1), 16) for m in
               re.finditer(r'^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/', open(log.name).read(), re.M)]
    costs = []
    i = 0
    while i < len(pcs):
        if pcs[i] == start:
            j = i
            while j < len(pcs) and pcs[j] != ret:
                j += 1
            if j + 1 < len(pcs):
                costs.append(j - i + 1 + 1)  # the handler's instructions and the unmasking one
            i = j
        i += 1
    if not costs:
        print('switch cost: no switch found in the trace', file=sys.stderr)
        return 1
    print('switches:', ' '.join(map(str, costs)))
    print(f'task switch: {statistics.median(costs)} instructions (median of {len(costs)} switches; '
          f'min {min(costs)}, max {max(costs)})')
    if limit is not None and statistics.median(costs) > limit:
        print(f'task switch: more than {limit} instructions', file=sys.stderr)
        return 1
    return 0


sys.exit(main())

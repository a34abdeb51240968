#!/usr/bin/env python3
"""The fault report on the emulated Cortex-M33: runs the test image's "fault" case (in a task, whose
exception frame is on the process stack) and its "fault-isr" case (in an interrupt handler: the
main stack) under QEMU. Each makes a store to address 0x10 with known register values, at the
symbol m33_fault_instruction. Checks that the memory-management fault's report names the null
pointer and that the crash report shows the interrupted code's registers: r0 and r1 of the store,
the callee-saved values it set, and the faulting instruction's address in the place of the return
address.

m33-fault-report.py IMAGE.elf NM_TOOL: exit status 1 when a check fails (each failed check named)."""
import re
import subprocess
import sys


def main():
    if len(sys.argv) != 3 or sys.argv[1] in ('-h', '--help'):
        print(__doc__)
        return 0 if len(sys.argv) == 2 else 2
    elf, nm = sys.argv[1:3]
    symbols = subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout
    found = re.search(r'^([0-9a-f]+) \S m33_fault_instruction$', symbols, re.M)
    if not found:
        print(f'fault report: {elf} has no symbol m33_fault_instruction', file=sys.stderr)
        return 1
    pc = int(found.group(1), 16) & ~1
    failures = 0
    for case in ('fault', 'fault-isr'):
        failures += check(elf, case, pc)
    if failures:
        return 1
    print(f'fault report: the interrupted code\'s registers, pc 0x{pc:x}, in a task and in an interrupt')
    return 0


def check(elf, case, pc):
    out = subprocess.run(['qemu-system-arm', '-M', 'mps2-an505', '-nographic', '-no-reboot',
                          '-icount', 'shift=0,sleep=off', '-semihosting-config', 'enable=on,target=native',
                          '-kernel', elf, '-append', case],
                         capture_output=True, timeout=120).stdout.decode('utf-8', 'replace')
    expected = {'r0': 0x10, 'r1': 0xdead, 'r4': 0x4444, 'r5': 0x5555, 'r6': 0x6666, 'r8': 0x8888, 'lr': pc}
    checks = [('the fault description',
               'Mem fault:\r\n - data access violation\r\n -- at 0x10\r\n -- NULL pointer dereference' in out),
              ('the crash line', '[CRASH][ISR MemMgmt] MemManage\r\n' in out)]
    report = out[out.find('[CRASH]'):]
    for name, value in expected.items():
        checks.append((f'{name} : {value:x}', re.search(rf'^\t{name} : {value:x}\r$', report, re.M) is not None))
    failed = [name for name, ok in checks if not ok]
    for name in failed:
        print(f'fault report ({case}): missing {name}', file=sys.stderr)
    if failed:
        print(out)
    return len(failed)

sys.exit(main())

"""Checks that the PQC library runs on a CPU without AVX2: only its *_avx2.cpp objects may hold
AVX instructions (those are reached only after the run-time CPU check), and those objects may
define no weak or unique symbol, which the linker could pick in place of a portable copy of the
same inline function.

Usage: avx2_confined.py LIBRARY.a OBJDUMP NM
"""

import re
import subprocess
import sys


def main():
    library, objdump, nm = sys.argv[1:4]
    disassembly = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", library],
                                 capture_output=True, text=True, check=True).stdout
    member, function, avx_outside = None, None, set()
    for line in disassembly.splitlines():
        if m := re.match(r"^(\S+\.o):\s+file format", line):
            member = m.group(1)
        elif m := re.match(r"^[0-9a-f]+ <(.+)>:$", line):
            function = m.group(1)
        elif member and not member.endswith("_avx2.cpp.o") and re.search(r"\tv[a-z0-9]+\b|%ymm", line):
            avx_outside.add(f"{member}: {function}")

    symbols = subprocess.run([nm, "-A", "-C", library], capture_output=True, text=True, check=True).stdout
    shared = set()
    avx2_members = 0
    for line in symbols.splitlines():
        # library.a:member.o: address type name (no address for undefined symbols)
        m = re.match(r"^[^:]+:([^:]+\.o):\s*(?:[0-9a-f]+\s+)?([A-Za-z])\s+(.*)$", line)
        if m and m.group(1).endswith("_avx2.cpp.o"):
            avx2_members += 1
            if m.group(2) in "WVu":
                shared.add(f"{m.group(1)}: {m.group(3)}")

    for text in sorted(avx_outside):
        print(f"AVX instructions outside the AVX2 files: {text}")
    for text in sorted(shared):
        print(f"shareable symbol in an AVX2 file: {text}")
    if avx2_members == 0:
        print(f"no AVX2 object found in {library}")
    return 1 if avx_outside or shared or avx2_members == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

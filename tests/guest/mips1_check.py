#!/usr/bin/env python3
"""Fails when a guest image holds an instruction the console's CPU cannot run.

The console's R3000A implements MIPS I, with the GTE as coprocessor 2, no FPU,
no TLB and no coprocessor 3. Every executable section of every ELF given is
disassembled as R3000 code (objdump -m mips:3000 -M no-aliases) and each
mnemonic is checked against the list below. Words the R3000 disassembler cannot
decode (printed as ".word") are rejected too; the report adds the name a MIPS32
disassembler gives a rejected word where it differs (for example "mul", "beql",
or "ll" for what the R3000 reads as lwc0).

Data inside an executable section must carry an object symbol (in assembly:
".type name, @object" and ".size"): objdump then prints it as data, not code.

Load-delay hazards are not checked: gcc and gas fill the delay slots.
"""

import argparse
import os
import re
import subprocess
import sys

ALLOWED = frozenset("""
    lb lbu lh lhu lw lwl lwr sb sh sw swl swr
    addi addiu slti sltiu andi ori xori lui
    add addu sub subu slt sltu and or xor nor
    sll srl sra sllv srlv srav
    mult multu div divu mfhi mthi mflo mtlo
    j jal jr jalr beq bne blez bgtz bltz bgez bltzal bgezal
    syscall break
    mfc0 mtc0 rfe
    mfc2 mtc2 cfc2 ctc2 lwc2 swc2 c2
    nop move li b bal beqz bnez neg negu not
""".split())

# "80010000:\t3c088001 \tlui\tt0,0x8001"
_INSN = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{8}) ?\t(\S+)(?:\t(.*))?$")
_FUNC = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def find_violations(lines):
    """Returns (address, function, mnemonic, line) for every rejected instruction."""
    bad = []
    function = "?"
    for raw in lines:
        line = raw.rstrip("\n")
        m = _FUNC.match(line)
        if m:
            function = m.group(1)
            continue
        m = _INSN.match(line)
        if not m:
            continue
        mnemonic = m.group(3)
        if mnemonic not in ALLOWED:
            bad.append((int(m.group(1), 16), function, mnemonic, line.strip()))
    return bad


def disassemble(objdump, path, r3000=True):
    cmd = [objdump, "-d", "-M", "no-aliases"]
    if r3000:
        cmd += ["-m", "mips:3000"]
    result = subprocess.run(cmd + [path], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{objdump} failed on {path}: {result.stderr.strip()}")
    return result.stdout.splitlines()


def mips32_names(objdump, path):
    """Address -> mnemonic as a MIPS32 disassembler sees it, for clearer reports."""
    names = {}
    for line in disassemble(objdump, path, r3000=False):
        m = _INSN.match(line)
        if m:
            names[int(m.group(1), 16)] = m.group(3)
    return names


def check_image(objdump, path, out):
    bad = find_violations(disassemble(objdump, path))
    if not bad:
        return True
    names = mips32_names(objdump, path)
    out.write(f"{path}: {len(bad)} instruction(s) outside the R3000A's MIPS I:\n")
    for address, function, mnemonic, line in bad[:50]:
        hint = ""
        if names.get(address, mnemonic) not in (mnemonic, ".word"):
            hint = f"  [{names[address]}]"
        out.write(f"  in {function}: {line}{hint}\n")
    if len(bad) > 50:
        out.write(f"  ... and {len(bad) - 50} more\n")
    return False


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", default="mipsel-linux-gnu-objdump")
    parser.add_argument("images", nargs="*")
    args = parser.parse_args(argv)
    if not args.images:
        print("mips1_check: no guest images to check")
        return 1
    ok = True
    for path in args.images:
        if not os.path.isfile(path):
            print(f"{path}: missing; build the project first")
            ok = False
            continue
        ok = check_image(args.objdump, path, sys.stdout) and ok
    if ok:
        print(f"mips1_check: {len(args.images)} image(s) are MIPS I only")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Proves that the MIPS I check rejects what the R3000A cannot run."""

import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mips1_check  # noqa: E402

CC = os.environ.get("KELVANE_MIPS_CC", "mipsel-linux-gnu-gcc")
OBJDUMP = os.environ.get("KELVANE_MIPS_OBJDUMP", "mipsel-linux-gnu-objdump")


def line(mnemonic, operands="v0,v1,a0"):
    return f"80010010:\t00000000 \t{mnemonic}\t{operands}"


class DisassemblyLines(unittest.TestCase):
    REJECTED = {
        "MIPS32 multiply into a register": line("mul"),
        "multiply-accumulate": line("madd", "v0,v1"),
        "branch likely": line("beql", "v0,v1,80010020 <main+0x20>"),
        "conditional move": line("movn"),
        "count leading zeros": line("clz", "v0,v1"),
        "trap instruction": line("teq", "v0,v1"),
        "load linked as the R3000 decodes it": line("lwc0", "c0_entrylo,0(v1)"),
        "FPU load": line("lwc1", "$f0,0(v0)"),
        "FPU arithmetic": line("add.s", "$f0,$f2,$f4"),
        "TLB write": line("tlbwi", ""),
        "coprocessor 3 store": line("swc3", "$2,0(v1)"),
        "undecodable word": "80010010:\t0000000f \t.word\t0xf",
    }
    ACCEPTED = {
        "load upper": line("lui", "t0,0x8001"),
        "unaligned load": line("lwl", "v0,0(v1)"),
        "divide": line("divu", "zero,a0,a1"),
        "return from exception": line("rfe", ""),
        "GTE register move": line("mtc2", "v0,$3"),
        "GTE command": line("c2", "0x180001"),
        "GTE load": line("lwc2", "$2,0(v1)"),
        "divide-by-zero break": line("break", "0x7"),
        "no-op": line("sll", "zero,zero,0x0"),
    }

    def test_rejects_each_instruction_outside_mips1(self):
        for meaning, text in self.REJECTED.items():
            with self.subTest(meaning):
                self.assertEqual(len(mips1_check.find_violations([text])), 1, text)

    def test_accepts_r3000a_instructions(self):
        for meaning, text in self.ACCEPTED.items():
            with self.subTest(meaning):
                self.assertEqual(mips1_check.find_violations([text]), [], text)

    def test_reports_the_enclosing_function(self):
        lines = ["80010000 <main>:", line("addu"), line("mul")]
        [(address, function, mnemonic, _)] = mips1_check.find_violations(lines)
        self.assertEqual((address, function, mnemonic), (0x80010010, "main", "mul"))


class AssembledObjects(unittest.TestCase):
    """Runs the whole check on objects assembled with the cross toolchain."""

    def assemble(self, folder, name, body, arch):
        src = os.path.join(folder, name + ".S")
        obj = os.path.join(folder, name + ".o")
        with open(src, "w") as f:
            f.write(".set noreorder\n.text\nfn:\n" + body)
        subprocess.run([CC, f"-march={arch}", "-msoft-float", "-c", src, "-o", obj], check=True)
        return obj

    def test_flags_mips32_code_and_passes_r3000_code(self):
        with tempfile.TemporaryDirectory() as folder:
            bad = self.assemble(folder, "bad", "mul $2,$3,$4\nbeql $2,$3,fn\nnop\n", "mips32")
            good = self.assemble(folder, "good", "mult $3,$4\nmflo $2\njr $31\nnop\n", "r3000")
            report = io.StringIO()
            self.assertFalse(mips1_check.check_image(OBJDUMP, bad, report))
            self.assertIn("[mul]", report.getvalue())
            self.assertIn("[beql]", report.getvalue())
            self.assertTrue(mips1_check.check_image(OBJDUMP, good, io.StringIO()))
            self.assertEqual(mips1_check.main(["--objdump", OBJDUMP, good, bad]), 1)


if __name__ == "__main__":
    unittest.main()

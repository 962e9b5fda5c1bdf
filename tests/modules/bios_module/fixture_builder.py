#!/usr/bin/env python3
"""The resolution tests' stand-in for bios_module_build.py.

It records its arguments (TOOLCHAIN/args.txt, one per line) and counts its
runs (TOOLCHAIN/runs.txt), then does what TOOLCHAIN/mode.txt asks:
  build SOURCE INCLUDE TCC  print the four step lines, compile SOURCE with
                            tcc for the image's CRC-32, write --out and
                            print PSX_BIOS_MODULE_PUBLISHED
  build-no-newline ...      the same, the last line without a line feed
  exit N                    print a line and exit with N
  long                      print 3,000 letters (A to Z, again and again)
                            without a line feed
  opcode                    print an "opcode 0x2F" warning, then exit 0
                            without writing anything
"""
import os
import subprocess
import sys
import zlib


def arg(name):
    i = sys.argv.index(name)
    return sys.argv[i + 1]


def main():
    tc = arg("--toolchain")
    with open(os.path.join(tc, "args.txt"), "w") as f:
        f.write("\n".join(sys.argv[1:]) + "\n")
    with open(os.path.join(tc, "runs.txt"), "a") as f:
        f.write("run\n")
    mode = open(os.path.join(tc, "mode.txt")).read().split()
    out = sys.stdout
    if mode[0] == "exit":
        out.write("dump: giving up\n")
        return int(mode[1])
    if mode[0] == "long":
        out.write("".join(chr(ord("A") + i % 26) for i in range(3000)))
        return 0
    if mode[0] == "opcode":
        out.write("emit: warning: opcode 0x2F at 0xBFC01234 is not an R3000A instruction\n")
        return 0
    source, include, tcc = mode[1], mode[2], mode[3]
    crc = zlib.crc32(open(arg("--dump"), "rb").read()) & 0xFFFFFFFF
    out.write("  dump: read %s\n" % arg("--dump"))
    out.write("emit: unit\n")
    out.write("compile: tcc\n")
    out.flush()
    tmp = arg("--out") + ".tmp"
    done = subprocess.run([tcc, "-shared", "-I", include, "-DFIXTURE_CRC=0x%08Xu" % crc, "-o", tmp, source])
    if done.returncode != 0:
        return 1
    os.replace(tmp, arg("--out"))
    out.write("self-check: ok\r\n")
    out.write("PSX_BIOS_MODULE_PUBLISHED %s" % arg("--out"))
    if mode[0] != "build-no-newline":
        out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

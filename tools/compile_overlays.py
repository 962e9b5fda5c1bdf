#!/usr/bin/env python3
"""Compiles an overlay's code image into native overlay modules.

Reads the image's link map for its function symbols (the seeds), runs the
code generator's module form on the image, and compiles the C unit with each
given toolchain into that toolchain's cache tree:

  ROOT/GAME/FLAVOR/linux-x64/cg<version>_<hash>_gc<config>_f<layout>/
      <region base>_<name word>.so  and  .ranges beside it

The code-generator version and hash and the cache layout come from
include/kelvane/abi.h. Every file is written to a temporary name and renamed
into place.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

ARCH_TAG = "linux-x64"
SUFFIX = ".so"


def abi_constants(include_dir):
    text = open(os.path.join(include_dir, "kelvane", "abi.h"), encoding="ascii").read()
    values = {}
    for name in ("OVERLAY_CODEGEN_VERSION", "OVERLAY_CODEGEN_HASH", "OVERLAY_CACHE_LAYOUT"):
        m = re.search(r"#define\s+%s\s+(0x[0-9A-Fa-f]+|\d+)u?\b" % name, text)
        if not m:
            sys.exit("compile_overlays: %s is not defined in abi.h" % name)
        values[name] = int(m.group(1), 0)
    return values


def map_functions(path, lo, hi):
    """Global symbols of the map's code input sections inside [lo, hi)."""
    seeds = []
    section = ""
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.match(r"^ (\.\S+)", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"^\s+0x([0-9A-Fa-f]+)\s+([A-Za-z_]\w*)\s*$", line)
        if not m or not section.startswith(".text") or section == ".text.header":
            continue
        address = int(m.group(1), 16)
        if lo <= address < hi and address % 4 == 0:
            seeds.append(address)
    return sorted(set(seeds))


def replace(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def run(cmd):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.exit("compile_overlays: %s failed:\n%s" % (" ".join(cmd), result.stdout))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--generator", required=True, help="kelvane-game")
    ap.add_argument("--image", required=True, help="the code image (raw bytes)")
    ap.add_argument("--map", required=True, help="the image's link map")
    ap.add_argument("--load", required=True, type=lambda s: int(s, 0), help="KSEG0 load address")
    ap.add_argument("--name-word", required=True, type=lambda s: int(s, 0))
    ap.add_argument("--include", required=True, help="the folder holding kelvane/abi.h")
    ap.add_argument("--work", required=True, help="folder for the seeds and the C unit")
    ap.add_argument("--game-id", required=True)
    ap.add_argument("--tree", action="append", default=[], metavar="FLAVOR=COMPILER=ROOT",
                    help="gcc=/usr/bin/gcc=DIR or tcc=/usr/bin/tcc=DIR")
    a = ap.parse_args()

    consts = abi_constants(a.include)
    size = os.path.getsize(a.image)
    seeds = map_functions(a.map, a.load, a.load + size)
    if not seeds:
        sys.exit("compile_overlays: no function symbol of %s lies in the image" % a.map)
    os.makedirs(a.work, exist_ok=True)
    stem = "%08X_%08X" % ((a.load & 0x1FFFFFFF) & ~0xFFF, a.name_word)
    seeds_path = os.path.join(a.work, stem + ".seeds")
    replace(seeds_path, "".join("0x%08X\n" % s for s in seeds).encode())
    unit = os.path.join(a.work, stem + ".c")
    ranges = os.path.join(a.work, stem + ".ranges")
    run([a.generator, "--overlay", a.image, "--load", "0x%08X" % a.load, "--seeds", seeds_path, "--out", unit,
         "--ranges", ranges])

    leaf = "cg%d_%08x_gc%08x_f%u" % (consts["OVERLAY_CODEGEN_VERSION"], consts["OVERLAY_CODEGEN_HASH"], 0,
                                     consts["OVERLAY_CACHE_LAYOUT"])
    for tree in a.tree:
        flavor, compiler, root = tree.split("=", 2)
        folder = os.path.join(root, a.game_id, flavor, ARCH_TAG, leaf)
        os.makedirs(folder, exist_ok=True)
        module = os.path.join(folder, stem + SUFFIX)
        if flavor == "gcc":
            cmd = [compiler, "-std=c99", "-O2", "-shared", "-fPIC", "-I" + a.include, "-o", module + ".tmp", unit]
        else:
            cmd = [compiler, "-shared", "-I" + a.include, "-o", module + ".tmp", unit]
        run(cmd)
        os.replace(module + ".tmp", module)
        shutil.copyfile(ranges, os.path.join(folder, stem + ".ranges.tmp"))
        os.replace(os.path.join(folder, stem + ".ranges.tmp"), os.path.join(folder, stem + ".ranges"))


if __name__ == "__main__":
    main()

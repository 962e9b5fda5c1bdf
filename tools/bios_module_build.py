#!/usr/bin/env python3
"""Builds the BIOS module library of a player's BIOS image, once.

The runtime starts this script when the player's BIOS file matches a known
console model and its cache holds no module yet:

  bios_module_build.py --dump IMAGE --toolchain DIR --stem STEM --out LIBRARY
                       --flavor 2 --arch-abi linux-x64 --compiler gcc|tcc
                       [--gcc PATH | --tcc PATH]

Steps, each announced by a line the runtime turns into progress:
  dump:        kelvane-bios reads the image (identity, the kernel and shell
               windows of the built-in layout) and writes the seed file (the
               built-in image's list when the image holds its code, else the
               function starts the image's own words point at);
  emit:        kelvane-game compiles the image into a C unit in the BIOS
               module form;
  compile:     gcc (-O1 -shared -fPIC) or tcc (-shared) builds the library;
  self-check:  kelvane-bios --check loads it and checks its exports, its
               contract tag and its code generator hash.
Then the library is renamed onto --out and PSX_BIOS_MODULE_PUBLISHED is
printed. Any failure exits non-zero and leaves no file at --out: everything
is built in a work folder beside it that is removed at the end.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def run(step, argv):
    """Runs one tool with its output passed through; False on failure."""
    sys.stdout.flush()
    try:
        done = subprocess.run(argv, stdout=sys.stdout, stderr=sys.stdout)
    except OSError as e:
        print("%s cannot run %s: %s" % (step, argv[0], e))
        return False
    if done.returncode != 0:
        print("%s %s exited %d" % (step, os.path.basename(argv[0]), done.returncode))
        return False
    return True


def compiler_command(args, unit, library, include):
    if args.compiler == "tcc":
        if not args.tcc:
            return None
        return [args.tcc, "-shared", "-I", include, "-o", library, unit]
    gcc = args.gcc or shutil.which("gcc") or shutil.which("cc") or shutil.which("clang")
    if not gcc:
        return None
    return [gcc, "-std=c99", "-O1", "-shared", "-fPIC", "-I", include, "-o", library, unit]


def build(args, work):
    tc = args.toolchain
    bios_tool = os.path.join(tc, "kelvane-bios")
    seeds = os.path.join(work, "seeds.txt")
    unit = os.path.join(work, "bios_module.c")
    library = os.path.join(work, os.path.basename(args.out))

    print("dump: reading %s" % args.dump, flush=True)
    if not run("dump:", [bios_tool, "--dump", args.dump, "--layout-image", os.path.join(tc, "bios_layout.bin"),
                         "--layout-seeds", os.path.join(tc, "bios_layout_seeds.txt"), "--seeds-out", seeds]):
        return False

    print("emit: compiling the image into C", flush=True)
    if not run("emit:", [os.path.join(tc, "kelvane-game"), "--rom", args.dump, "--seeds", seeds,
                         "--out", unit, "--module", "bios_library", "--image-id", args.stem, "--library"]):
        return False

    command = compiler_command(args, unit, library, os.path.join(tc, "include"))
    if command is None:
        print("compile: no %s compiler to run" % args.compiler, flush=True)
        return False
    print("compile: %s" % os.path.basename(command[0]), flush=True)
    if not run("compile:", command):
        return False

    print("self-check: %s" % library, flush=True)
    if not run("self-check:", [bios_tool, "--check", library]):
        return False

    os.replace(library, args.out)
    return True


def main():
    p = argparse.ArgumentParser(description="Builds a BIOS module library once.")
    p.add_argument("--dump", required=True, help="the BIOS image")
    p.add_argument("--toolchain", required=True, help="the overlay toolchain folder")
    p.add_argument("--stem", required=True, help="the profile's stem (the module's image name)")
    p.add_argument("--out", required=True, help="the library to write")
    p.add_argument("--flavor", type=int, default=2)
    p.add_argument("--arch-abi", default="linux-x64")
    p.add_argument("--compiler", choices=("gcc", "tcc"), required=True)
    p.add_argument("--gcc")
    p.add_argument("--tcc")
    args = p.parse_args()
    if args.flavor != 2 or args.arch_abi != "linux-x64":
        print("bios_module_build: flavour %d for %s is not built by this toolchain" % (args.flavor, args.arch_abi))
        return 1
    out_dir = os.path.dirname(os.path.abspath(args.out))
    try:
        os.makedirs(out_dir, exist_ok=True)
        work = tempfile.mkdtemp(prefix=".bios_build_", dir=out_dir)
    except OSError as e:
        print("bios_module_build: cannot make a work folder beside %s: %s" % (args.out, e))
        return 1
    try:
        ok = build(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not ok:
        return 1
    print("PSX_BIOS_MODULE_PUBLISHED %s" % args.out, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

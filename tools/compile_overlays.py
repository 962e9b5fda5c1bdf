#!/usr/bin/env python3
"""Compiles overlay code into native overlay modules.

Two forms:

* The capture form (what the runtime starts while the game runs, with
  --captures): reads the capture store (schema v3) and its history folder
  (CAPTURES.d); per captured entry it writes the code image and its seeds (the
  entry words the runtime dispatched to, plus the targets of JAL instructions
  in the captured code that land in the entry), runs the code generator's
  module form and compiles the unit with --compiler gcc or tcc. A module is
  named by the entry's first page and, as name word, the CRC-32 of the entry's
  bytes, so an existing file always holds the same code: it is skipped. Each
  library written in this run is announced on standard output as
  "PSX_SHARD_PUBLISHED <path>" once its .ranges and itself are in place; the
  run ends with one "PSX_SHARD_RESULT ok=N failed=N skipped=N" line. The game
  id and the configuration hash of the cache folder come from the variables
  PSX_OVERLAY_GAME_ID and PSX_OVERLAY_CONFIG_HASH.

* The image form (the build's sample modules, with --image): reads the
  image's link map for its function symbols (the seeds), runs the module form
  on the image, and compiles the C unit with each given toolchain into that
  toolchain's cache tree:

  ROOT/GAME/FLAVOR/linux-x64/cg<version>_<hash>_gc<config>_f<layout>/
      <region base>_<name word>.so  and  .ranges beside it

The code-generator version and hash and the cache layout come from
include/kelvane/abi.h. Every file is written to a temporary name and renamed
into place.
"""
import argparse
import base64
import glob
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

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


SCHEMA = "kelvane overlay capture v3"


def capture_entries(path):
    """The entries of the capture file and of every file of its history."""
    files = [path] + sorted(glob.glob(os.path.join(path + ".d", "*.json")))
    entries = []
    for name in files:
        try:
            with open(name, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        if not isinstance(data, list):
            continue
        for e in data:
            if isinstance(e, dict) and e.get("schema") == SCHEMA:
                entries.append(e)
    return entries


def hex_list(values):
    out = []
    for v in values or []:
        try:
            out.append(int(v, 16) & ~3)
        except (TypeError, ValueError):
            pass
    return out


def entry_code(e, interior=False):
    """(load address, code bytes, seeds) of one capture entry, or None. With
    `interior`, the return points of the entry's executed calls are seeds too
    (where a continuation-form caller comes back in)."""
    load = int(e["load_addr"], 16)
    data = base64.b64decode(e["bytes_b64"])
    size = int(e["size"]) - int(e.get("guard_bytes", 0))
    if size <= 0 or size > len(data) or load % 4:
        return None
    code = data[:size]
    lo, hi = load & 0x1FFFFFFF, (load & 0x1FFFFFFF) + size
    inside = lambda a: lo <= (a & 0x1FFFFFFF) < hi
    seeds = {0x80000000 | (a & 0x1FFFFFFF) for a in hex_list(e.get("dispatch_entry_pcs")) + hex_list(e.get("seeds"))
             if inside(a)}
    # Calls made by interpreted code leave no dispatch entry: their targets.
    for pc in hex_list(e.get("executed_pcs")):
        if not inside(pc):
            continue
        word = struct.unpack_from("<I", code, (pc & 0x1FFFFFFF) - lo)[0]
        is_jalr = word >> 26 == 0 and word & 0x3F == 9
        if word >> 26 == 3:
            target = ((pc + 4) & 0xF0000000) | ((word & 0x03FFFFFF) << 2)
            if inside(target):
                seeds.add(0x80000000 | (target & 0x1FFFFFFF))
        if interior and (word >> 26 == 3 or is_jalr) and inside(pc + 8):
            seeds.add(0x80000000 | ((pc + 8) & 0x1FFFFFFF))
    if not seeds:
        return None
    return 0x80000000 | lo, code, sorted(seeds)


def compile_captures(a):
    consts = abi_constants(a.runtime_include)
    game = os.environ.get("PSX_OVERLAY_GAME_ID", "") or "UNKNOWN"
    config_hash = int(os.environ.get("PSX_OVERLAY_CONFIG_HASH", "0") or "0", 16)
    flavor = a.compiler
    compiler = a.tcc if flavor == "tcc" else (a.gcc or "gcc")
    leaf = "cg%d_%08x_gc%08x_f%u" % (consts["OVERLAY_CODEGEN_VERSION"], consts["OVERLAY_CODEGEN_HASH"], config_hash,
                                     consts["OVERLAY_CACHE_LAYOUT"])
    folder = os.path.join(a.out_dir, game, flavor, ARCH_TAG, leaf)
    os.makedirs(folder, exist_ok=True)
    ok = failed = skipped = 0
    done = set()
    start = time.monotonic()
    work = tempfile.mkdtemp(prefix="kelvane-overlays-")
    try:
        for e in capture_entries(a.captures):
            try:
                code = entry_code(e, a.cps)
            except (KeyError, ValueError, TypeError, struct.error):
                code = None
            if code is None:
                continue
            load, data, seeds = code
            stem = "%08X_%08X" % (load & 0x1FFFF000, zlib.crc32(data) & 0xFFFFFFFF)
            if stem in done:
                continue
            done.add(stem)
            module = os.path.join(folder, stem + SUFFIX)
            if os.path.exists(module):
                skipped += 1
                continue
            image = os.path.join(work, stem + ".bin")
            seeds_path = os.path.join(work, stem + ".seeds")
            unit = os.path.join(work, stem + ".c")
            ranges = os.path.join(work, stem + ".ranges")
            replace(image, data)
            replace(seeds_path, "".join("0x%08X\n" % s for s in seeds).encode())
            gen = [a.recompiler, "--overlay", image, "--load", "0x%08X" % load, "--seeds", seeds_path, "--out", unit,
                   "--ranges", ranges]
            if flavor == "gcc":
                cc = [compiler, "-std=c99", "-O1", "-shared", "-fPIC", "-I" + a.runtime_include, "-o",
                      module + ".tmp", unit]
            else:
                cc = [compiler, "-shared", "-I" + a.runtime_include, "-o", module + ".tmp", unit]
            if not (attempt(gen) and attempt(cc)):
                failed += 1
                continue
            # The manifest first, so a library in place always has its ranges.
            shutil.copyfile(ranges, os.path.join(folder, stem + ".ranges.tmp"))
            os.replace(os.path.join(folder, stem + ".ranges.tmp"), os.path.join(folder, stem + ".ranges"))
            os.replace(module + ".tmp", module)
            ok += 1
            print("PSX_SHARD_PUBLISHED %s" % module, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PSX_SHARD_RESULT ok=%d failed=%d skipped=%d elapsed_ms=%d" %
          (ok, failed, skipped, int((time.monotonic() - start) * 1000)), flush=True)


def attempt(cmd):
    """Runs a step; its output is shown when it fails."""
    try:
        result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except OSError as err:
        print("compile_overlays: cannot run %s: %s" % (cmd[0], err), flush=True)
        return False
    if result.returncode != 0:
        print("compile_overlays: %s failed:\n%s" % (" ".join(cmd), result.stdout), flush=True)
        return False
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    # The capture form.
    ap.add_argument("--captures", help="the capture store file")
    ap.add_argument("--game-toml", help="the game description (not read)")
    ap.add_argument("--recompiler", help="kelvane-game")
    ap.add_argument("--runtime-include", help="the folder holding kelvane/abi.h and the module prelude")
    ap.add_argument("--project-root", help="the toolchain folder")
    ap.add_argument("--out-dir", help="the overlay cache root")
    ap.add_argument("--cps", action="store_true", help="the runtime's compiled code is in continuation form")
    ap.add_argument("--compiler", choices=("gcc", "tcc"), default="gcc")
    ap.add_argument("--gcc", help="the gcc-compatible compiler (default: gcc from PATH)")
    ap.add_argument("--tcc", help="the tcc compiler")
    # The image form.
    ap.add_argument("--generator", help="kelvane-game")
    ap.add_argument("--image", help="the code image (raw bytes)")
    ap.add_argument("--map", help="the image's link map")
    ap.add_argument("--load", type=lambda s: int(s, 0), help="KSEG0 load address")
    ap.add_argument("--name-word", type=lambda s: int(s, 0))
    ap.add_argument("--include", help="the folder holding kelvane/abi.h")
    ap.add_argument("--work", help="folder for the seeds and the C unit")
    ap.add_argument("--game-id")
    ap.add_argument("--tree", action="append", default=[], metavar="FLAVOR=COMPILER=ROOT",
                    help="gcc=/usr/bin/gcc=DIR or tcc=/usr/bin/tcc=DIR")
    a = ap.parse_args()
    if a.captures:
        for name in ("recompiler", "runtime_include", "out_dir"):
            if not getattr(a, name):
                ap.error("--captures needs --%s" % name.replace("_", "-"))
        if a.compiler == "tcc" and not a.tcc:
            a.tcc = "tcc"
        compile_captures(a)
        return
    for name in ("generator", "image", "map", "load", "name_word", "include", "work", "game_id"):
        if getattr(a, name) is None:
            ap.error("--%s is required" % name.replace("_", "-"))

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

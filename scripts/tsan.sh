#!/usr/bin/env bash
# Code with worker threads, built alone under ThreadSanitizer with its tests:
# the texture-pack decode worker and its cache. The sanitizers of the main
# test build (address, undefined) cannot be combined with this one.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/tsan
mkdir -p "$out"
launcher=()
if command -v ccache >/dev/null; then launcher=(env CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 ccache); fi
flags=(-std=c++20 -O1 -g -fsanitize=thread -I. -Iinclude -Itests -I/usr/include/stb)
sources=(textures/hd_image.cpp textures/hd_upload_tracker.cpp textures/hd_upload_decode.cpp
         textures/hd_upload_pack.cpp textures/hd_upload_payload.cpp core/hash/crc32.cpp
         platform/thread.cpp platform/crash.cpp gl/png_writer.cpp
         tests/textures/hd_fixture_support.cpp tests/textures/hd_upload_decode_test.cpp)
objects=()
for src in "${sources[@]}"; do
  obj="$out/$(echo "$src" | tr / _).o"
  "${launcher[@]}" g++ "${flags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done
g++ -fsanitize=thread "${objects[@]}" -o "$out/hd_decode_tsan" -lgtest -lgtest_main -lwebp -lwebpmux -lz -lpthread
TSAN_OPTIONS="halt_on_error=1" "$out/hd_decode_tsan" "$@"

#!/usr/bin/env bash
# Code with worker threads, built alone under ThreadSanitizer with its tests:
# the texture-pack decode worker and its cache, the hash-named pack worker
# and its dump files, the freeze watchdog with its stack sampler, and the
# debug server with its IO thread, pump and phase sampler (the machine
# around them stubbed as idle), the render ring and the present thread
# with fake callbacks in place of GL, frame generation's cost totals
# under their sequence counter, and the overlay loader's warm-load thread and
# publishers (the loader around them stubbed: only the emulation thread uses
# it) with a fixture module built beside the program. The sanitizers
# of the main test build (address, undefined) cannot be combined with this one.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/tsan
mkdir -p "$out"
launcher=()
if command -v ccache >/dev/null; then launcher=(env CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 ccache); fi
flags=(-std=c++20 -O1 -g -fsanitize=thread -I. -Iinclude -Itests -I/usr/include/stb)

# build NAME SOURCES... -- LIBRARIES...: compiles and links $out/NAME.
build() {
  local name=$1
  shift
  local objects=()
  while [ "$1" != "--" ]; do
    local obj="$out/$(echo "$1" | tr / _).o"
    "${launcher[@]}" g++ "${flags[@]}" -c "$1" -o "$obj"
    objects+=("$obj")
    shift
  done
  shift
  g++ -fsanitize=thread "${objects[@]}" -o "$out/$name" -lgtest -lgtest_main "$@" -lpthread
}

build hd_decode_tsan textures/hd_image.cpp textures/hd_upload_tracker.cpp textures/hd_upload_decode.cpp \
  textures/hd_upload_pack.cpp textures/hd_upload_payload.cpp core/hash/crc32.cpp platform/thread.cpp \
  platform/crash.cpp gl/png_writer.cpp tests/textures/hd_fixture_support.cpp tests/textures/hd_upload_decode_test.cpp \
  -- -lwebp -lwebpmux -lz
build hd_named_tsan textures/hd_named_names.cpp textures/hd_named_pack.cpp textures/hd_named_config.cpp \
  textures/hd_named_sources.cpp textures/hd_named_dump.cpp textures/hd_named_worker.cpp textures/hd_named_candidates.cpp textures/hd_named_images.cpp \
  textures/hd_path.cpp textures/hd_image.cpp core/hash/crc32.cpp platform/fs.cpp platform/thread.cpp \
  platform/crash.cpp gl/png_writer.cpp tests/textures/hd_fixture_support.cpp tests/textures/hd_named_worker_test.cpp \
  tests/textures/hd_named_images_test.cpp \
  -- -lxxhash -lwebp -lwebpmux -lz
build watchdog_tsan diag/crash/crash_watchdog.cpp diag/crash/crash_handlers.cpp diag/crash/crash_stack.cpp diag/crash/dump_writer.cpp \
  platform/crash.cpp platform/time.cpp tests/diag/crash/crash_tsan_stubs.cpp tests/diag/crash/crash_watchdog_test.cpp \
  -- -lunwind -ldl
build dbg_server_tsan diag/server/dbg_server.cpp diag/rings/dbg_phase.cpp diag/server/dbg_pump.cpp platform/net.cpp platform/time.cpp \
  platform/crash.cpp tests/diag/server/dbg_server_tsan_stubs.cpp tests/diag/server/dbg_server_test.cpp \
  -- -lunwind -ldl
build frame_gen_timing_tsan framegen/frame_gen_stats.cpp tests/framegen/frame_gen_timing_test.cpp --
build warm_threads_tsan modules/overlay/overlay_warm.cpp config/env_switch.cpp platform/dynlib.cpp platform/time.cpp \
  platform/crash.cpp tests/modules/overlay/warm_threads_tsan_stubs.cpp tests/modules/overlay/warm_threads_tsan.cpp -- -ldl
gcc -std=c99 -O1 -shared -fPIC -Iinclude -o "$out/overlay_fixture.so" tests/modules/overlay/fixture_module.c
build render_ring_tsan gl/thread/render_ring.cpp gl/present/present_thread.cpp platform/thread.cpp tests/gl/thread/render_tsan_stubs.cpp \
  tests/gl/thread/render_ring_test.cpp tests/gl/present/present_thread_test.cpp --
TSAN_OPTIONS="halt_on_error=1" "$out/hd_decode_tsan" "$@"
TSAN_OPTIONS="halt_on_error=1" "$out/hd_named_tsan" "$@"
TSAN_OPTIONS="halt_on_error=1" "$out/dbg_server_tsan" "$@"
TSAN_OPTIONS="halt_on_error=1" "$out/render_ring_tsan" "$@"
TSAN_OPTIONS="halt_on_error=1" "$out/frame_gen_timing_tsan" "$@"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/modules/overlay/warm_threads_tsan.supp" \
  "$out/warm_threads_tsan" "$@"
# The stack sample of a parked thread is left out: ThreadSanitizer holds an
# asynchronous signal back until the thread calls into the library, and the
# parked thread never does.
TSAN_OPTIONS="halt_on_error=1" "$out/watchdog_tsan" \
  --gtest_filter=-CrashStack.ASampleOfTheParkedMainThreadNamesItsFunction "$@"

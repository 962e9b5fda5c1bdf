#!/usr/bin/env bash
# build.sh PRESET COMMAND: configures and builds one CMake preset (release or
# test) for COMMAND, the script that asked for it, with the build's output on
# the terminal and in build/PRESET.log. A build step the system killed, which
# on Linux means memory ran out, ends it with one line that says so and how to
# run COMMAND again with fewer jobs (CMAKE_BUILD_PARALLEL_LEVEL sets them).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1
command=$2
cmake --preset "$preset" >/dev/null
log=build/$preset.log
status=0
cmake --build --preset "$preset" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && exit 0
# GCC's driver says "Killed signal terminated program cc1plus", collect2 and
# lto-wrapper "terminated with signal 9 [Killed]"; a killed CMake or Ninja
# ends with status 137.
if [ "$status" -eq 137 ] || grep -q -e 'Killed signal terminated program' -e 'signal 9 \[Killed\]' "$log"; then
  echo "kelvane: the build ran out of memory (the system killed a compiler or linker); re-run with fewer jobs," \
       "e.g. CMAKE_BUILD_PARALLEL_LEVEL=2 bash $command (1 if it happens again)" >&2
fi
exit "$status"

#!/usr/bin/env bash
# Long fuzz runs, apart from CI: builds the test configuration and runs every
# fuzz loop of the suite (the tests named with "Fuzz", see tests/fuzz_loop.h)
# for SECONDS each (default 60) instead of its fixed rounds, then reports
# what they found. Each run takes a fresh seed; KELVANE_FUZZ_SEED=<seed>
# repeats one. Extra arguments go to ctest, for example -j 2.
#
#   bash scripts/fuzz.sh [SECONDS] [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [ctest arguments] (SECONDS a whole number above 0, not '$seconds')" >&2
  exit 2
fi
[ $# -gt 0 ] && shift

bash scripts/install-deps.sh
cmake --preset test >/dev/null
cmake --build --preset test

seed=${KELVANE_FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
loops=$(ctest --preset test -N -R Fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -z "$loops" ]; then
  echo "fuzz: no fuzz loop found in the suite" >&2
  exit 1
fi
echo "fuzz: $(wc -l <<<"$loops") loops, ${seconds} s each, seed ${seed}"
sed 's/^/  /' <<<"$loops"

status=0
KELVANE_FUZZ_SECONDS=$seconds KELVANE_FUZZ_SEED=$seed \
  ctest --preset test -R Fuzz --timeout $((seconds + 600)) -j "$(nproc)" "$@" || status=$?
if [ $status -eq 0 ]; then
  echo "fuzz: no finding (seed ${seed})"
else
  echo "fuzz: findings above; KELVANE_FUZZ_SEED=${seed} bash scripts/fuzz.sh ${seconds} runs the same inputs again" >&2
fi
exit $status

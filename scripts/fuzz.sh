#!/usr/bin/env bash
# Long fuzz runs, apart from CI: builds the test configuration and runs every
# fuzz loop of the suite (the tests named with "Fuzz", see tests/fuzz_loop.h)
# for SECONDS each (default 60) instead of its fixed rounds, then reports
# what they found, with the rounds and the time each loop ran. A loop that
# counts no rounds, or ends before its time, ignored its time: that is a
# finding too. Each run takes a fresh seed; KELVANE_FUZZ_SEED=<seed> repeats
# one. The loops run side by side, as many as there are processors; -j N sets
# another number.
#
#   bash scripts/fuzz.sh [SECONDS] [-j N]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [-j N] (SECONDS a whole number above 0, not '$seconds')" >&2
  exit 2
fi
[ $# -gt 0 ] && shift
jobs=$(nproc)
if [ $# -gt 0 ]; then
  if [ $# -eq 2 ] && [ "$1" = "-j" ] && [[ $2 =~ ^[1-9][0-9]*$ ]]; then
    jobs=$2
  else
    echo "usage: scripts/fuzz.sh [SECONDS] [-j N]" >&2
    exit 2
  fi
fi

bash scripts/install-deps.sh
cmake --preset test >/dev/null
cmake --build --preset test

# The loops are found in the test programs themselves (a program may run as
# one ctest test, so ctest's list does not name them): "program test" pairs.
# The tests of the loop itself (FuzzLoopWatchdog) run their own rounds.
seed=${KELVANE_FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
loops=""
for program in build/test/tests/test_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  case $program in *_gl) continue ;; esac
  suite=""
  while IFS= read -r line; do
    case $line in
      "  "*) name=${line#  }; loops+="$program $suite${name%% *}"$'\n' ;;
      *) suite=${line%% *} ;;
    esac
  done < <(ASAN_OPTIONS=detect_leaks=0 "$program" --gtest_list_tests --gtest_filter='*Fuzz*:-FuzzLoopWatchdog.*')
done
loops=${loops%$'\n'}
if [ -z "$loops" ]; then
  echo "fuzz: no fuzz loop found in the suite" >&2
  exit 1
fi
echo "fuzz: $(wc -l <<<"$loops") loops, ${seconds} s each, seed ${seed}, ${jobs} at a time"
sed 's/^build\/test\/tests\//  /' <<<"$loops"

# One loop: its output goes to build/test/fuzz/<test>.log; a finding prints it.
# Each FuzzLoop of the test ends with "fuzz loop: <rounds> rounds in ...".
run_loop() {
  local program=$1 test=$2 log=build/test/fuzz/$2.log
  local start=$EPOCHREALTIME
  if ! timeout $((KELVANE_FUZZ_SECONDS + 600)) env ASAN_OPTIONS=detect_leaks=1 \
      "$program" --gtest_filter="$test" >"$log" 2>&1; then
    echo "fuzz: $test: FINDING (output in $log)"
    tail -n 40 "$log"
    return 1
  fi
  local took rounds
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  rounds=$(awk '/^fuzz loop: [0-9]+ rounds/ { n += $3; seen = 1 } END { if (seen) print n }' "$log")
  if [ -z "$rounds" ]; then
    echo "fuzz: $test: FINDING: it ignored its time, ended after $took s with no rounds counted" \
      "(a fuzz loop runs through FuzzLoop, tests/fuzz_loop.h)"
    return 1
  fi
  if awk -v t="$took" -v s="$KELVANE_FUZZ_SECONDS" 'BEGIN { exit !(t < s) }'; then
    echo "fuzz: $test: FINDING: it ended after $took s, before its $KELVANE_FUZZ_SECONDS s ($rounds rounds)"
    return 1
  fi
  echo "fuzz: $test: no finding ($rounds rounds in $took s)"
}
export -f run_loop
mkdir -p build/test/fuzz
status=0
KELVANE_FUZZ_SECONDS=$seconds KELVANE_FUZZ_SEED=$seed \
  xargs -P "$jobs" -L 1 bash -c 'run_loop "$0" "$1"' <<<"$loops" || status=$?
if [ $status -eq 0 ]; then
  echo "fuzz: no finding (seed ${seed})"
else
  echo "fuzz: findings above; KELVANE_FUZZ_SEED=${seed} bash scripts/fuzz.sh ${seconds} runs the same inputs again" >&2
fi
exit $status

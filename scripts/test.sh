#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, then the threaded code under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh test scripts/test.sh
ctest --preset test -j "$(nproc)" "$@"
# Worker threads under ThreadSanitizer (a small build of their own).
bash scripts/tsan.sh

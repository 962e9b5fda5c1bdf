#!/usr/bin/env bash
# Installs what is needed, builds the release configuration and runs the
# program on its built-in default content.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
./build/release/bench/bench "$@"

#!/usr/bin/env bash
# Installs what is needed, builds the release configuration and runs the
# program on its built-in default content: the demo disc, booted headless
# through the built-in BIOS, with screenshots of the intro and the scene.
# kelvane-run reports each screenshot it writes and ends with its speed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/release/kelvane-run ]; then
  echo "kelvane: first run: installing what is missing and building the release before the demo runs (a few minutes)"
fi
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
mkdir -p build/screenshots
exec ./build/release/kelvane-run --disc build/release/guest/demo/disc/demo.cue --memcard-dir build/memcards \
  --frames 600 --screenshot-at 150:build/screenshots/intro.png --screenshot build/screenshots/scene.png "$@"

#!/usr/bin/env bash
# Installs what is needed, builds the release configuration and runs the
# program on its built-in default content: the demo through its installed
# game.toml and the built-in BIOS, in a window. Without a display it says so
# and runs the bounded headless demonstration instead (600 frames, with
# screenshots of the intro and the scene whose paths kelvane-run prints), so
# the command always ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/release/kelvane ]; then
  echo "kelvane: first run: installing what is missing and building the release before the demo runs (a few minutes)"
fi
bash scripts/install-deps.sh
bash scripts/build.sh release scripts/run.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "kelvane: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the headless demonstration" \
       "instead; for a longer headless run: build/release/kelvane --headless --game demo/game.toml (from build/release)"
  mkdir -p build/screenshots
  exec ./build/release/kelvane-run --disc build/release/guest/demo/disc/demo.cue --memcard-dir build/release \
    --frames 600 --screenshot-at 150:build/screenshots/intro.png --screenshot build/screenshots/scene.png "$@"
fi
cd build/release
exec ./kelvane --game demo/game.toml "$@"

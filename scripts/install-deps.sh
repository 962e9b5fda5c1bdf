#!/usr/bin/env bash
# Installs every Debian package the build, the run and the tests need.
# Idempotent: quiet when everything is present; runs apt-get update only
# when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libsdl2-dev libtoml11-dev libfmt-dev zlib1g-dev libzstd-dev liblzma-dev
  libflac-dev libwebp-dev libstb-dev libxxhash-dev libunwind-dev
  libgtest-dev libgmock-dev libminizip-dev
  xvfb xauth libgl1-mesa-dri libgl-dev libegl-dev
  gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu
  python3 tcc xdelta3 mame-tools valgrind
)

# One dpkg-query for all packages; anything not reported as installed is missing.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null \
  | awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

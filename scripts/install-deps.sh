#!/usr/bin/env bash
# Installs the Debian 12 packages vorla builds and tests with. Safe to rerun:
# it only calls apt-get when something is missing.
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build pkg-config libssl-dev libopus-dev
            libavcodec-dev libavformat-dev libavutil-dev libswscale-dev)
test_pkgs=(googletest libgtest-dev libbenchmark-dev python3 ffmpeg mkvtoolnix mediainfo
           x264 x265 opus-tools openssl binutils clang-16 libclang-rt-16-dev
           gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
           gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
           oggz-tools vorbis-tools lame mpg123 sox valgrind)

want=("${build_pkgs[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

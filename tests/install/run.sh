#!/bin/sh
# Installs the build tree into a temporary prefix, then builds and runs the
# host of host.c against it twice: through pkg-config and through
# find_package(vorla). Arguments: build dir, C compiler, extra C flags.
set -eu
build=$1
cc=$2
cflags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" > "$tmp/install.log"
for f in lib/libvorla.so include/vorla/vorla.h lib/cmake/vorla/vorlaConfig.cmake \
         lib/pkgconfig/vorla.pc; do
    [ -e "$tmp/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The shared object carries its version and SONAME.
ls "$tmp/prefix/lib/"libvorla.so.0.* > /dev/null
readelf -d "$tmp/prefix/lib/libvorla.so" | grep -q 'SONAME.*libvorla\.so\.0'

echo "== pkg-config"
PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $cflags "$here/host.c" -o "$tmp/host_pc" \
    $(pkg-config --cflags --libs vorla)
LD_LIBRARY_PATH="$tmp/prefix/lib" "$tmp/host_pc"

echo "== find_package"
cmake -S "$here" -B "$tmp/consumer" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_PREFIX_PATH="$tmp/prefix" > "$tmp/configure.log"
cmake --build "$tmp/consumer" > "$tmp/build.log"
LD_LIBRARY_PATH="$tmp/prefix/lib" "$tmp/consumer/host"

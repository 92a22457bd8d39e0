#!/usr/bin/env bash
# Installs the built SDK into a temporary prefix and builds the demo device
# program out of tree against it twice: through its CMake package and through
# pkg-config. Each build must link and the program must start (--help).
# Usage: install_test.sh <build dir> <source dir>
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
so=$(find "$prefix" -name 'libzr_iot_sdk.so.*.*' | head -n 1)
[ -n "$so" ] || { echo "no versioned library installed"; exit 1; }
soname=$(objdump -p "$so" | awk '/SONAME/ {print $2}')
[ "$soname" = "libzr_iot_sdk.so.1" ] || { echo "unexpected SONAME '$soname'"; exit 1; }
libdir=$(dirname "$so")
# The engine library is loaded beside the SDK when it is installed there.
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

echo "-- CMake package"
cmake -S "$src/tests/packaging/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DDEMO_DIR="$src/tools/demo" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer_demo" --help >/dev/null

echo "-- pkg-config"
pc=$(dirname "$(find "$prefix" -name zr_iot_sdk.pc | head -n 1)")
export PKG_CONFIG_PATH=$pc
# shellcheck disable=SC2046
cc -std=c11 -D_POSIX_C_SOURCE=200809L -o "$work/pc_demo" "$src"/tools/demo/*.c \
  $(pkg-config --cflags --libs zr_iot_sdk) -lpthread
"$work/pc_demo" --help >/dev/null
echo "installed package builds and runs the demo both ways"

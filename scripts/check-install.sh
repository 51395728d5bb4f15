#!/bin/sh
# Installs a build into a temporary prefix and builds the C example host
# against it, through both the CMake package and pkg-config.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$BUILD_DIR" --prefix "$prefix" >/dev/null
cmake -S examples/c_host -B "$prefix/example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/example" >/dev/null
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cc -o "$prefix/example-pc" examples/c_host/main.c \
    $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs halvo-engine)

root=$(mktemp -d)
echo "clean" >"$root/file.txt"
export HALVO_ROOT="$root/machine"
LD_LIBRARY_PATH="$prefix/lib" "$prefix/example/halvo-example" "$root/file.txt"
LD_LIBRARY_PATH="$prefix/lib" "$prefix/example-pc" "$root"
rm -rf "$root"
echo "check-install: the example host builds and runs against the installed package"

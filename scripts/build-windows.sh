#!/bin/sh
# Cross-builds Halvo for 64-bit Windows (HalvoEngine.dll, halvo.exe, the
# tests, the C example host) into build-windows/, with mingw-w64 and Wine
# from Debian 12. Run scripts/test-windows.sh afterwards for the tests.
#   BUILD_DIR   build folder (default: build-windows)
#   CMAKE_ARGS  extra configure arguments
#   JOBS        parallel jobs (default: the number of cores)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-windows}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TOOLCHAIN=$PWD/cmake/mingw-w64-x86_64.cmake

# mingw-w64 with the posix thread model, Wine to run what is built, and the
# sources of what Debian has no mingw build of: GoogleTest as its source
# package, nlohmann-json and CLI11 as headers; zlib as its mingw-w64 build
# (linked statically: the DLL needs only Windows' own DLLs).
PACKAGES="
cmake
libz-mingw-w64-dev
g++-mingw-w64-x86-64-posix
gcc-mingw-w64-x86-64-posix
binutils-mingw-w64-x86-64
wine64
googletest
nlohmann-json3-dev
libcli11-dev
libz-mingw-w64-dev
"
missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "build-windows: missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
    echo "build-windows: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
fi

mkdir -p "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
DEPS=$BUILD_DIR/deps

# GoogleTest, built once with the same toolchain.
if [ ! -f "$DEPS/lib/libgtest.a" ]; then
    echo "build-windows: building GoogleTest for mingw"
    cmake -S /usr/src/googletest -B "$BUILD_DIR/deps-build/googletest" \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$DEPS" >/dev/null
    cmake --build "$BUILD_DIR/deps-build/googletest" -j "$JOBS" >/dev/null
    cmake --install "$BUILD_DIR/deps-build/googletest" >/dev/null
fi

# The header-only libraries with their CMake packages, staged on their own:
# found under /usr, their include folder would be /usr/include, whose glibc
# headers would then come before mingw's.
mkdir -p "$DEPS/include" "$DEPS/share/cmake"
for dir in nlohmann CLI; do
    rm -rf "${DEPS:?}/include/$dir"
    cp -r "/usr/include/$dir" "$DEPS/include/"
done
for pkg in nlohmann_json CLI11; do
    rm -rf "${DEPS:?}/share/cmake/$pkg"
    cp -r "/usr/share/cmake/$pkg" "$DEPS/share/cmake/"
done

# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_PREFIX_PATH="$DEPS" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_WERROR=ON -DHALVO_BUILD_BENCH=OFF ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS"

#!/bin/sh
# Runs the Windows build's test suite under Wine, then the acceptance run
# (scripts/acceptance-windows.sh). Build first with scripts/build-windows.sh.
#   BUILD_DIR  the Windows build (default: build-windows)
#   JOBS       parallel tests (default: the number of cores)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-windows}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ -f "$BUILD_DIR/CMakeCache.txt" ] || {
    echo "test-windows: no Windows build in $BUILD_DIR (run scripts/build-windows.sh)" >&2
    exit 1
}
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
. scripts/wine-env.sh
update_root=$(mktemp -d)
trap 'wine_stop; rm -rf "$update_root"' EXIT

# The prefix in which the build's emulator runs the tests (and their
# discovery), made anew with a server that outlives each test process.
prefix=$(sed -n 's/^HALVO_WINEPREFIX:PATH=//p' "$BUILD_DIR/CMakeCache.txt")
[ -n "$prefix" ] || prefix=$BUILD_DIR/wineprefix
wine_start "$prefix"
# The HTTP server of the signature-update tests, which a Windows program
# cannot start under Wine: it serves a scratch folder and ends with this
# script.
python3 tests/core/update_server.py "$update_root" "$update_root/port" $$ >/dev/null 2>&1 &
for _ in $(seq 100); do [ -f "$update_root/port" ] && break; sleep 0.1; done
if [ -f "$update_root/port" ]; then
    export HALVO_TEST_UPDATE_SERVER="http://127.0.0.1:$(cat "$update_root/port")"
    export HALVO_TEST_UPDATE_ROOT="Z:$(echo "$update_root" | tr / '\\')"
fi
# Cases that do not pass on Windows yet carry the label windows-pending (the
# reason is beside them in the tests' CMake files): left out here, and named.
# Under Wine a test process now and then dies before it prints anything
# (seen once in a CI run: no output, 0.02 s; the case passes alone), so a
# failed case is run once more; a case that fails twice fails the run.
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 300 -LE windows-pending \
    --repeat until-pass:2
echo "test-windows: not run, pending on Windows (label windows-pending):"
ctest --test-dir "$BUILD_DIR" -N -L windows-pending | sed -n 's/^ *Test *#[0-9]*: /  /p'
wine_stop

BUILD_DIR=$BUILD_DIR scripts/acceptance-windows.sh

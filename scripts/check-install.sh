#!/bin/sh
# Installs a build into a temporary prefix, checks what landed there, builds
# the C example host against it (through the CMake package and through
# pkg-config) and runs it and the installed halvo on a fresh machine root.
#   BUILD_DIR  the build to install (default: build)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() {
    echo "check-install: $*" >&2
    exit 1
}

# Runs "$@" and checks its exit status against $expect.
expect_status() {
    expect=$1
    shift
    set +e
    "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
    if [ "$status" -ne "$expect" ]; then
        cat "$work/out" "$work/err" >&2
        fail "$* exited with $status, expected $expect"
    fi
}

cmake --install "$BUILD_DIR" --prefix "$prefix" >/dev/null
for f in bin/halvo include/halvo/halvo_engine.h lib/libHalvoEngine.so \
    lib/cmake/HalvoEngine/HalvoEngineConfig.cmake lib/pkgconfig/halvo-engine.pc \
    lib/systemd/system/halvo.service share/halvo/starter.db share/man/man1/halvo.1; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
done
grep -q "^ExecStart=$prefix/bin/halvo serve" "$prefix/lib/systemd/system/halvo.service" ||
    fail "the installed systemd unit does not start $prefix/bin/halvo"

# The example host, built as another project would build it.
cmake -S examples/c_host -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc -o "$work/example-pc" examples/c_host/main.c $(pkg-config --cflags --libs halvo-engine) \
    -Wl,-rpath,"$(pkg-config --variable=libdir halvo-engine)"

# A machine root with the installed starter database, a clean file and the
# EICAR test file.
export HALVO_ROOT="$work/machine"
mkdir -p "$HALVO_ROOT/drive_c/ProgramData/Halvo/Database" "$work/files"
cp "$prefix/share/halvo/starter.db" "$HALVO_ROOT/drive_c/ProgramData/Halvo/Database/virus.db"
echo "clean" >"$work/files/clean.txt"
cp tests/data/eicar.com "$work/files/eicar.com"

for host in "$work/example/halvo-example" "$work/example-pc"; do
    expect_status 0 "$host" "$work/files/clean.txt"
    expect_status 1 "$host" "$work/files/eicar.com"
    grep -q "name=EICAR-Test-File" "$work/out" || fail "$host did not name the EICAR test file"
    expect_status 1 "$host" "$work/files"
done

# The installed halvo finds the installed library by itself.
expect_status 0 "$prefix/bin/halvo" --version
expect_status 1 "$prefix/bin/halvo" scan "$work/files"
grep -q "eicar.com: EICAR-Test-File (severity 2)" "$work/out" || fail "halvo scan did not list the EICAR file"
echo "check-install: the installed package builds and runs the example host, and halvo scans"

#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) and runs each
# for a bounded time from its seed corpus. Fails on any crash, leak or
# sanitizer report. FUZZ_SECONDS sets the time per target; by default it is
# what fits FUZZ_BUDGET seconds of wall time (default 360) on this machine's
# cores, between 15 and 60 seconds a target.
set -eu
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-${SECONDS_PER_TARGET:-}}
JOBS=$(nproc 2>/dev/null || echo 2)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target from a scratch copy of its seed corpus; prints its figures,
# or its log and FAILED.
run_one() {
    target=$1
    name=$(basename "$target")
    corpus=fuzz/corpus/${name#fuzz_}
    work=$(mktemp -d)
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    # What a finding leaves (crash-*, oom-*, leak-*, timeout-*) goes to the
    # build folder, never into the sources.
    mkdir -p "$BUILD_DIR/artifacts"
    if "$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=8192 -rss_limit_mb=2048 \
           -artifact_prefix="$BUILD_DIR/artifacts/$name-" -print_final_stats=1 "$work" >"$work.log" 2>&1; then
        echo "=== $name for ${SECONDS_PER_TARGET}s ==="
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work.log" | tail -2
        status=0
    else
        echo "=== $name for ${SECONDS_PER_TARGET}s ==="
        echo "$name FAILED"; tail -60 "$work.log"
        status=1
    fi
    rm -rf "$work" "$work.log"
    return $status
}

if [ "${1:-}" = "--one" ]; then
    run_one "$2"
    exit $?
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALVO_FUZZ=ON -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

if [ -z "$SECONDS_PER_TARGET" ]; then
    targets=$(ls "$BUILD_DIR"/fuzz/fuzz_* | wc -l)
    SECONDS_PER_TARGET=$(( ${FUZZ_BUDGET:-360} * JOBS / (targets > 0 ? targets : 1) ))
    [ "$SECONDS_PER_TARGET" -gt 60 ] && SECONDS_PER_TARGET=60
    [ "$SECONDS_PER_TARGET" -lt 15 ] && SECONDS_PER_TARGET=15
fi
export SECONDS_PER_TARGET

# The targets run side by side, one per core (each is single-threaded), so
# the time taken grows with the number of targets over the number of cores.
# Each target's report is printed whole once it ends.
ls "$BUILD_DIR"/fuzz/fuzz_* | xargs -P "$JOBS" -n 1 "$SELF" --one

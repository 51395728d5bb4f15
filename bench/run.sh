#!/bin/sh
# Builds the benchmarks (Release), runs every one and prints their figures
# (medians), then one table of all of them with the target each figure is
# held against and the peak resident memory of the process that measured it.
# Run on a quiet machine: the targets are single-thread figures with a warm
# page cache, and the load average is printed with the table.
#   bench/run.sh [NAME...]   NAME: matcher portable cases scan host load memory ipc
#                            optimizer realtime content stream signatures onaccess
#                            (default: all)
#   BUILD_DIR                build folder (default: build-bench)
#   BENCH_SKIP_BUILD=1       use BUILD_DIR as it is
#   HALVO_BASELINE=PATH      host: also time this other halvo binary (an earlier build)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -gt 8 ] && JOBS=8

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_TESTS=OFF \
        -DHALVO_BUILD_BENCH=ON >/dev/null
    cmake --build "$BUILD_DIR" -j "$JOBS" --target matcher_bench portable_bench matcher_cases_bench scan_bench host_scan_bench load_bench \
        ipc_bench optimizer_bench realtime_bench content_bench stream_bench signature_bench onaccess_bench halvo >/dev/null
fi
BIN=$BUILD_DIR/bench
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Each case runs in a process of its own, so that its peak memory is its own.
run() {
    echo "== $*"
    "$BIN/$@" | tee -a "$rows" | grep -v '^row|'
    echo
}

names=${*:-"matcher portable cases load memory scan host ipc optimizer realtime content stream signatures onaccess"}
for name in $names; do
    case $name in
        matcher)   for n in 1000 10000 100000; do run matcher_bench 5 "$n"; done ;;
        portable)  for n in 1000 10000 100000; do run portable_bench 5 "$n"; done ;;
        cases)     for n in 10000 100000; do run matcher_cases_bench 5 "$n"; done ;;
        load)      for n in 1000 10000 100000; do run load_bench 5 "$n"; done ;;
        memory)    run load_bench --memory; run load_bench --warm-memory; run load_bench --cold-memory ;;
        scan)      run scan_bench ;;
        host)      run host_scan_bench "$(cd "$BUILD_DIR/bin" && pwd)/halvo" 5 ;;
        ipc)       run ipc_bench 5000 5 ;;
        optimizer) run optimizer_bench ;;
        realtime)  run realtime_bench ;;
        content)   run content_bench 5; run content_bench --bomb ;;
        stream)    run stream_bench "$(cd "$BUILD_DIR/bin" && pwd)/halvo" apps/halvo/starter_signatures.txt 5 ;;
        signatures) run signature_bench ;;
        onaccess)  run onaccess_bench ;;
        *) echo "run.sh: unknown benchmark '$name'" >&2; exit 2 ;;
    esac
done

echo "== performance record ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after)"
grep '^row|' "$rows" | awk -F'|' '
    BEGIN { printf "%-58s %-44s %-20s %s\n", "measure", "figure (median)", "target", "peak RSS" }
    { printf "%-58s %-44s %-20s %s\n", $2, $3, $4, $5 }'

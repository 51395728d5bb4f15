#!/bin/sh
# Runs the benchmarks and prints their figures (medians) as one table per
# benchmark. Build first (cmake --build build); run on a quiet machine, since
# the targets are single-thread figures with a warm page cache.
#   bench/run.sh [NAME...]      NAME: matcher scan load memory optimizer realtime ipc
#                               (default: all)
#   BUILD_DIR                   build folder (default: build)
set -eu
cd "$(dirname "$0")/.."
BIN=${BUILD_DIR:-build}/bench
[ -d "$BIN" ] || { echo "run.sh: no $BIN; build with -DHALVO_BUILD_BENCH=ON first" >&2; exit 2; }

names=${*:-"matcher scan load memory optimizer realtime ipc"}
for name in $names; do
    case $name in
        matcher)   cmd="$BIN/matcher_bench" ;;
        scan)      cmd="$BIN/scan_bench" ;;
        load)      cmd="$BIN/load_bench" ;;
        memory)    cmd="$BIN/load_bench --memory" ;;
        optimizer) cmd="$BIN/optimizer_bench" ;;
        realtime)  cmd="$BIN/realtime_bench" ;;
        ipc)       cmd="$BIN/ipc_bench" ;;
        *) echo "run.sh: unknown benchmark '$name'" >&2; exit 2 ;;
    esac
    exe=${cmd%% *}
    if [ ! -x "$exe" ]; then
        echo "run.sh: $exe is not built; skipped" >&2
        continue
    fi
    echo "== $name"
    $cmd
    echo
done

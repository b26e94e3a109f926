#!/bin/sh
# Runs the benchmarks built in the bench build folder given as $1 and leaves
# every figure of ours beside SQLite's rollback journal in build/bench/engine.csv
# of the repository, and beside every peer in build/bench/peers.csv.
#
# Sizes and groups (environment):
#   BENCH_MAX_N=N          no size above N (a quick run: BENCH_MAX_N=2000)
#   BENCH_N="..."          tmpfs sizes            (10000 100000 1000000)
#   BENCH_DURABLE_N="..."  durable sizes          (10000 100000)
#   BENCH_DURABLE_OPS=K    at most K reads, rewrites and deletes per durable run
#   BENCH_PROCS="..."      concurrent processes   (1 2 4 8)
#   BENCH_CONC_OPS=K       operations per process (2000), on a set of
#   BENCH_CONC_PREFILL=N   prefilled cards        (10000)
#   BENCH_NODE_SIZES="..." node sizes to compare  (256 512 ... 16384)
#   BENCH_NODE_N, BENCH_NODE_DURABLE_N  cards per node-size run (100000, 10000)
#   BENCH_CARD_N=N         cards in the card program's set (10000)
#   BENCH_BULK_N=N         cards of the whole-set rows on the disk (100000)
#   BENCH_SHARE_N=N        ... on the GlusterFS share (10000)
#   BENCH_SHARE_IMPORT_N=N cards the share's import row adds (1000)
#   BENCH_GROUPS="..."     durable cpu concurrency node_size card_program bulk
#                          bulk_share (the share's rows need root and GlusterFS;
#                          skipped with a message otherwise)
#   BENCH_STORES="..."     ours sqlite sqlite_wal sqlite_keyed bdb lmdb lmdb_scan_txn
#                          ours_export_scan
#   BENCH_REPEAT=R         run each measurement R times, in turn between the
#                          stores; the fastest counts (3)
#   BENCH_PHASES="..."     add read_eq read_ge scan rewrite delete_half (profiling)
#   BENCH_DISK=DIR         durable runs' folder   ($1/bench-disk)
#   BENCH_SHM=DIR          tmpfs runs' folder     (/dev/shm/orvane-bench-$$)
set -e
build=${1:?usage: run_bench.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "$build" && pwd)
bench="$build/bench/orvane_bench"
[ -x "$bench" ] || { echo "run_bench.sh: $bench is not built" >&2; exit 1; }
cardset="$build/cardset"
[ -x "$cardset" ] || cardset="$build/tools/cardset"
disk=${BENCH_DISK:-$build/bench-disk}
shm=${BENCH_SHM:-/dev/shm/orvane-bench-$$}
mkdir -p "$root/build/bench" "$disk" "$shm"
share_scratch=$build/bench-share
share_args=""
cleanup() {
  [ -d "$share_scratch" ] && sh "$here/share.sh" down "$share_scratch"
  rm -rf "$shm" "$disk" "$share_scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
case " ${BENCH_GROUPS:-bulk_share} " in
  *" bulk_share "*)
    rm -rf "$share_scratch" && mkdir -p "$share_scratch"
    if point=$(sh "$here/share.sh" up "$share_scratch"); then share_args="--share $point"; fi
    ;;
esac
# shellcheck disable=SC2086 # share_args is empty or two words without blanks
"$bench" --cardset "$cardset" --disk "$disk" --shm "$shm" --csv "$root/build/bench/engine.csv" \
  --peers-csv "$root/build/bench/peers.csv" $share_args

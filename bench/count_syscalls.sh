#!/bin/sh
# System calls per operation of each store, counted with strace on tmpfs:
# each phase's count is the difference between a run with and without it, so
# opening, creating and closing the set drop out.
#   sh bench/count_syscalls.sh BUILD_DIR [N [STORES]]   (5000, every store)
# COUNT_DIR=DIR counts in another folder than /dev/shm (a network mount, say).
set -e
build=$(cd "${1:?usage: count_syscalls.sh BUILD_DIR [N]}" && pwd)
n=${2:-5000}
command -v strace >/dev/null || { echo "count_syscalls.sh: strace is not installed" >&2; exit 1; }
bench="$build/bench/orvane_bench"
cardset="$build/cardset"
[ -x "$cardset" ] || cardset="$build/tools/cardset"
work=$(mktemp -d "${COUNT_DIR:-/dev/shm}/orvane-syscalls-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Prints "name count" lines of the system calls one run made.
count() {  # store n phases
  BENCH_GROUPS=cpu BENCH_REPEAT=1 BENCH_STORES=$1 BENCH_N=$2 BENCH_PHASES="$3" \
    strace -f -c -o "$work/trace" "$bench" --cardset "$cardset" --disk "$work/disk" \
    --shm "$work/shm" --csv "$work/figures.csv" --peers-csv "$work/peers.csv" >/dev/null 2>&1
  awk '$NF ~ /^[a-z_0-9]+$/ && $NF != "syscall" && $NF != "total" { print $NF, $4 }' "$work/trace"
}

# Prints the difference of two counts per operation.
per_op() {  # label ops with-file without-file
  awk -v label="$1" -v ops="$2" '
    FNR == NR { with[$1] = $2; next }
    { without[$1] = $2 }
    END {
      for (s in with) all[s] = 1
      for (s in without) all[s] = 1
      line = ""; total = 0
      for (s in all) {
        d = (with[s] - without[s]) / ops
        if (d >= 0.05 || d <= -0.05) { line = line sprintf(" %s %.1f", s, d); total += d }
      }
      printf "  %-12s %5.1f  :%s\n", label, total, line
    }' "$3" "$4"
}

for store in ${3:-ours sqlite sqlite_wal sqlite_keyed bdb lmdb lmdb_scan_txn}; do
  echo "$store: system calls per operation (n = $n)"
  count $store $n "" >"$work/add1"
  count $store $((2 * n)) "" >"$work/add2"
  per_op add $n "$work/add2" "$work/add1"
  for phase in read_eq read_ge scan rewrite delete_half; do
    ops=$n
    [ $phase = delete_half ] && ops=$(((n + 1) / 2))
    count $store $n "$phase" >"$work/phase"
    per_op $phase $ops "$work/phase" "$work/add1"
  done
done

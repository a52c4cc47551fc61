#!/usr/bin/env bash
# Times `hugepages reserve` with 2,000 processes in the process table and 200
# live runs on file (each the head of a chain of nine descendants, all with a
# readable HugetlbPages figure: each run is owed 5 of its 10 pages), and
# prints the median wall time and the owed figure of the last run. Runs by
# hand, as root:
#   bench/hugepages.sh [path/to/sorrelkin-helper] [runs]
# A fake /proc, fake pools and nodes are bound over the real ones in a private
# mount namespace, so the machine is not touched; /run there is a fresh
# tmpfs, as it is on the machines the program runs on. The pool has
# enough free pages, so no pool is written.
set -euo pipefail

binary=$(realpath "${1:-build/sorrelkin-helper}")
runs=${2:-21}
entries=200
family=10

if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (unshare --mount)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/sorrelkin-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

stat_line() { # pid parent
  printf '%s (bench) S %s 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n' "$1" "$2"
}

mkdir -p "$work/proc/self" "$work/hugepages/hugepages-2048kB" "$work/node"
stat_line 1 0 >"$work/proc/self/stat"
printf 'Name:\tsorrelkin-helper\nUid:\t0\t0\t0\t0\n' >"$work/proc/self/status"
printf 'MemTotal:       16000000 kB\n' >"$work/proc/meminfo"
echo 100000 >"$work/hugepages/hugepages-2048kB/nr_hugepages"
echo 100000 >"$work/hugepages/hugepages-2048kB/free_hugepages"
echo 0 >"$work/hugepages/hugepages-2048kB/resv_hugepages"

state="{\n  \"grown_at\": 1000000000,\n  \"consumers\": ["
for ((r = 0; r < entries; r++)); do
  head=$((1000 + r * family))
  for ((k = 0; k < family; k++)); do
    pid=$((head + k))
    parent=$((k == 0 ? 1 : pid - 1))
    mkdir -p "$work/proc/$pid"
    stat_line "$pid" "$parent" >"$work/proc/$pid/stat"
    printf 'Name:\tbench\nHugetlbPages:\t    1024 kB\n' >"$work/proc/$pid/status"
  done
  [ "$r" -gt 0 ] && state+=","
  state+="\n    {\"pid\": $head, \"started\": \"100\", \"pools\": [],"
  state+=" \"asked\": [{\"size_kib\": 2048, \"pages\": 10}]}"
done
state+="\n  ]\n}"
printf "$state" >"$work/hugepages.json"

cat >"$work/inner.sh" <<'INNER'
set -euo pipefail
binary=$1 runs=$2 work=$3
mount --make-rprivate /
mount --bind "$work/hugepages" /sys/kernel/mm/hugepages
mount --bind "$work/node" /sys/devices/system/node
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0700 /run/sorrelkin-helper
cp "$work/hugepages.json" /run/sorrelkin-helper/hugepages.json
mount --bind "$work/proc" /proc

reserve="$binary hugepages reserve --bytes 2097152"
if command -v hyperfine >/dev/null; then
  hyperfine --runs "$runs" --style basic --command-name \
    'hugepages reserve (2,000 processes, 200 runs on file)' "$reserve"
  $reserve 2>&1 >/dev/null | grep 'spoken for' || true
  exit 0
fi

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
now() { date +%s%N; }

times=()
for ((i = 0; i < runs; i++)); do
  start=$(now)
  $reserve >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  end=$(now)
  times+=($(((end - start) / 1000)))
done
printf 'hugepages reserve (2,000 processes, 200 runs on file): median %s us over %s runs\n' \
  "$(printf '%s\n' "${times[@]}" | median)" "$runs"
grep 'spoken for' "$work/err" || true
INNER

unshare --mount bash "$work/inner.sh" "$binary" "$runs" "$work"

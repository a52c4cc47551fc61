#!/usr/bin/env bash
# Times `msr apply --preset zen4` and the matching `msr restore` on 256 fake
# CPUs (4 registers: 1,024 reads and 1,024 writes per apply) and prints the
# median wall time of each. Runs by hand, as root:
#   bench/msr.sh [path/to/sorrelkin-helper] [runs]
# The fake devices and /proc/cpuinfo are bound over the real ones in a
# private mount namespace, so the machine is not touched; /run there is a
# fresh tmpfs, as it is on the machines the program runs on.
set -euo pipefail

binary=$(realpath "${1:-build/sorrelkin-helper}")
runs=${2:-21}
cpus=256

if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (unshare --mount)" >&2
  exit 1
fi
if [ ! -d /dev/cpu ]; then
  echo "needs a /dev/cpu directory to mount the fake devices over" >&2
  exit 1
fi

work=$(mktemp -d /tmp/sorrelkin-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
for ((cpu = 0; cpu < cpus; cpu++)); do
  mkdir -p "$work/cpu/$cpu"
  truncate -s $((0xc001102b + 8)) "$work/cpu/$cpu/msr"
done
printf 'vendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 97\nmodel name\t: bench\n' \
  >"$work/cpuinfo"

cat >"$work/inner.sh" <<'INNER'
set -euo pipefail
binary=$1 runs=$2 work=$3
mount --make-rprivate /
mount --bind "$work/cpu" /dev/cpu
mount --bind "$work/cpuinfo" /proc/cpuinfo
mount -t tmpfs -o mode=0755 tmpfs /run

if command -v hyperfine >/dev/null; then
  apply="$binary msr apply --preset zen4"
  restore="$binary msr restore"
  hyperfine --runs "$runs" --style basic --prepare "$restore" "$apply" \
    --command-name 'msr apply (256 CPUs, 4 registers)'
  hyperfine --runs "$runs" --style basic --prepare "$apply" "$restore" \
    --command-name 'msr restore (256 CPUs, 4 registers)'
  $restore >/dev/null 2>&1
  exit 0
fi

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
now() { date +%s%N; }

apply_times=()
restore_times=()
for ((i = 0; i < runs; i++)); do
  start=$(now)
  "$binary" msr apply --preset zen4 >/dev/null 2>&1
  mid=$(now)
  "$binary" msr restore >/dev/null 2>&1
  end=$(now)
  apply_times+=($(((mid - start) / 1000)))
  restore_times+=($(((end - mid) / 1000)))
done
printf 'msr apply   (256 CPUs, 4 registers): median %s us over %s runs\n' \
  "$(printf '%s\n' "${apply_times[@]}" | median)" "$runs"
printf 'msr restore (256 CPUs, 4 registers): median %s us over %s runs\n' \
  "$(printf '%s\n' "${restore_times[@]}" | median)" "$runs"
INNER

unshare --mount bash "$work/inner.sh" "$binary" "$runs" "$work"

#!/usr/bin/env bash
# Times `msr apply --preset zen4` and the matching `msr restore` on 256 fake
# CPUs (4 registers: 1,024 reads and 1,024 writes per apply) beside their
# floor: bench/msr_floor.c makes the same system calls on the same devices
# (list, open, read, write) and nothing else. Prints the median wall time of
# each, the floors as a ratio to /bin/true and each command as a ratio to its
# floor. Runs by hand, as root:
#   bench/msr.sh [path/to/sorrelkin-helper] [runs]
# The fake devices (on a tmpfs, so that no journal is timed with them) and
# /proc/cpuinfo are bound over the real ones in a private mount namespace,
# so the machine is not touched; /run there is a fresh tmpfs, as it is on
# the machines the program runs on. The commands are timed in interleaved
# rounds (bench/interleave.py), since a virtual machine's speed may drift
# between one block of runs and the next. Needs python3 and a C compiler.
set -euo pipefail

binary=$(realpath "${1:-build/sorrelkin-helper}")
runs=${2:-31}
bench=$(dirname "$(realpath "$0")")

if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (unshare --mount)" >&2
  exit 1
fi
if [ ! -d /dev/cpu ]; then
  echo "needs a /dev/cpu directory to mount the fake devices over" >&2
  exit 1
fi
for tool in cc python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done

work=$(mktemp -d /tmp/sorrelkin-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
source "$bench/msr_floor.sh"
build_msr_floor "$bench" "$work/msr_floor"
printf 'vendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 97\nmodel name\t: bench\n' \
  >"$work/cpuinfo"

cat >"$work/inner.sh" <<'INNER'
set -euo pipefail
binary=$1 runs=$2 work=$3 bench=$4
source "$bench/msr_floor.sh"
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /dev/cpu
make_fake_cpus /dev/cpu 256
mount --bind "$work/cpuinfo" /proc/cpuinfo
mount -t tmpfs -o mode=0755 tmpfs /run

apply="$binary msr apply --preset zen4"
restore="$binary msr restore"
floor="$work/msr_floor"
python3 "$bench/interleave.py" "$runs" \
  "/bin/true||/bin/true|" \
  "device floor of msr apply||$floor apply $zen4_registers|/bin/true" \
  "msr apply|$restore|$apply|device floor of msr apply" \
  "device floor of msr restore||$floor restore $zen4_registers|/bin/true" \
  "msr restore|$apply|$restore|device floor of msr restore" >"$work/times"
$restore >/dev/null 2>&1
awk -F '\t' '
  BEGIN { printf "%-30s %10s  %s\n", "256 CPUs, 4 registers", "median", "ratio round by round" }
  { printf "%-30s %7.2f ms  %s\n", $1, $2, $3 == "" ? "" : $3 "x" }
' "$work/times"
INNER

unshare --mount bash "$work/inner.sh" "$binary" "$runs" "$work" "$bench"
echo "($runs interleaved rounds; each floor is a ratio to /bin/true, each command to its floor)"

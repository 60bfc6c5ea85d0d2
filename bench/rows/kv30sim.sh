#!/usr/bin/env bash
# Row of bench/upload_table.sh: the velkor program and kv30sim, each in a
# process of its own, over kv30sim's socket. velkor's debugger output stays
# in its process here, so the pause's way is the platform layer's (it offers
# high-resolution timers, as the in-process row shows).
set -uo pipefail
image=$1
work=$2
velkor=$VELKOR_BUILD/app/velkor
kv30sim=$VELKOR_BUILD/sim/kv30sim/kv30sim
for program in "$velkor" "$kv30sim"; do
  [ -x "$program" ] || { echo "no $program (scripts/build.sh build)" >&2; exit 1; }
done
ticks=$(getconf CLK_TCK)
export KV30SIM_DIR=$work/sim
mkdir -m 700 -p "$KV30SIM_DIR"

"$kv30sim" --image "$work/received.bin" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null' EXIT
for ((i = 0; i < 100; i++)); do
  grep -q "^kv30sim: ready" "$work/sim.out" && break
  sleep 0.1
done
grep -q "^kv30sim: ready" "$work/sim.out" || { echo "kv30sim did not get ready" >&2; exit 1; }

# utime + stime of a process, in clock ticks.
cpu_ticks() {
  local fields
  read -r -a fields <<<"$(sed 's/^.*) //' "/proc/$1/stat")"
  echo $((fields[11] + fields[12]))
}

before=$(cpu_ticks "$sim")
start=$(date +%s.%N)
TIMEFORMAT='%U %S'
times=$( { time "$velkor" upload "$image" >"$work/out" 2>&1; } 2>&1)
status=$?
end=$(date +%s.%N)
after=$(cpu_ticks "$sim")
kill "$sim"
wait "$sim"
trap - EXIT

result=ok
cmp -s "$image" "$work/received.bin" || result="image differs"
[ "$status" -eq 0 ] || result="status $status"
awk -v start="$start" -v end="$end" -v times="$times" -v sim=$((after - before)) \
    -v ticks="$ticks" -v result="$result" 'BEGIN {
  split(times, t, " ");
  printf "kv30sim, own process (Linux)\t%.3f\t%.3f\t%.3f\t%s\t%s\n", end - start, t[1] + t[2],
    sim / ticks, "high-resolution timer (platform layer)", result
}'

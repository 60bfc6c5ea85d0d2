#!/usr/bin/env bash
# Wall time of N velkor uploads of one 100 000-byte image at once, each to a
# kv30sim of its own (no /device: each run takes the next free handset),
# against the wall time of one upload alone. Not a test: run it by hand.
# Usage: bench/fleet_bench.sh BUILD_FOLDER [N] [ROUNDS]   (default 4 handsets, 3 rounds)
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-4}
rounds=${3:-3}
velkor=$build/app/velkor
kv30sim=$build/sim/kv30sim/kv30sim
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export KV30SIM_DIR=$work/sims
mkdir -m 700 "$KV30SIM_DIR"
python3 -c "
b = bytearray((i * 7 + 3) & 255 for i in range(100000)); b[4] = 0x90; b[5] = 0; b[6] = 0
open('$work/kv30.bin', 'wb').write(b)"
for i in $(seq 1 "$count"); do
  "$kv30sim" --name "h$i" > "$work/h$i.ready" 2>&1 &
  pids+=($!)
done
for i in $(seq 1 "$count"); do
  until grep -q 'kv30sim: ready' "$work/h$i.ready" 2>/dev/null; do sleep 0.05; done
done

now() { date +%s.%N; }
upload() { "$velkor" upload "$work/kv30.bin" > "$work/upload.$1.log" || echo "run $1 failed: $?"; }

for round in $(seq 1 "$rounds"); do
  start=$(now)
  upload one
  one=$(echo "$(now) - $start" | bc)
  start=$(now)
  runs=()
  for i in $(seq 1 "$count"); do
    upload "$i" &
    runs+=($!)
  done
  wait "${runs[@]}"
  many=$(echo "$(now) - $start" | bc)
  for i in $(seq 1 "$count"); do
    tail -n 1 "$work/upload.$i.log" | grep -qx ok || echo "upload $i did not end with ok"
  done
  printf 'round %d: 1 upload %.2f s, %d at once %.2f s, ratio %.2f\n' \
    "$round" "$one" "$count" "$many" "$(echo "$many / $one" | bc -l)"
done

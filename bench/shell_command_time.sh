#!/usr/bin/env bash
# Times velkor's shell commands against kv30sim on this machine: RUNS runs
# each of `login` (the shell is logged in already, so one line and its
# prompt) and `command config show`, one after the other as a script runs
# them, and prints the mean, fastest and slowest wall time of each in ms.
# Each of these runs first discards what an earlier run left unread, until
# the handset has been quiet for 300 ms; the figures show what that costs
# beside the rest of a run.
#
#   bench/shell_command_time.sh [RUNS] [VELKOR] [KV30SIM]
#
# VELKOR and KV30SIM default to build/app/velkor and
# build/sim/kv30sim/kv30sim. kv30sim runs with its default answer delay
# (20 ms) in a folder of its own.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
velkor=${2:-$root/build/app/velkor}
kv30sim=${3:-$root/build/sim/kv30sim/kv30sim}
work=$(mktemp -d /tmp/velkor-shell-bench-XXXXXX)
chmod 700 "$work"
export KV30SIM_DIR=$work
sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

"$kv30sim" --logged-in >"$work/sim.out" 2>&1 &
sim_pid=$!
for ((i = 0; i < 100; i++)); do
  grep -q "^kv30sim: ready" "$work/sim.out" && break
  sleep 0.1
done
grep -q "^kv30sim: ready" "$work/sim.out" || { echo "kv30sim did not get ready"; exit 1; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }

measure() {
  local name=$1 total=0 least= most=0 start took status
  shift
  for ((run = 0; run < runs; run++)); do
    start=$(now_ms)
    "$velkor" "$@" >/dev/null
    status=$?
    took=$(($(now_ms) - start))
    [ "$status" -eq 0 ] || { echo "$name: run $run ended with status $status"; exit 1; }
    total=$((total + took))
    [ -z "$least" ] || [ "$took" -lt "$least" ] && least=$took
    [ "$took" -gt "$most" ] && most=$took
  done
  echo "$name: $runs runs, mean $((total / runs)) ms, fastest $least ms, slowest $most ms"
}

measure "login (logged in)" login
measure "command config show" command config show

#!/usr/bin/env bash
# Row of bench/upload_table.sh: velkor.exe and kv30sim.exe under Wine through
# the test kernel driver (scripts/wine-bench.sh; the 64-bit twin of the
# shipped program). The handset's CPU time is that of the bench prefix's
# Wine processes (kv30sim.exe, wineserver, the driver's winedevice.exe and
# the prefix's services) over the upload. The pause's way is what velkor.exe
# told its debugger output.
set -uo pipefail
image=$1
work=$2
script=$VELKOR_ROOT/scripts/wine-bench.sh
export VELKOR_WINE_BENCH_DIR=${VELKOR_WINE_BENCH_DIR:-$VELKOR_ROOT/build-wine-bench}
prefix=$VELKOR_WINE_BENCH_DIR/wine-prefix
ticks=$(getconf CLK_TCK)
trap 'bash "$script" stop >/dev/null 2>&1' EXIT

# CPU time (user and system, in clock ticks) used so far by the prefix's
# running Wine processes.
prefix_cpu() {
  local total=0 dir fields
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$prefix" || continue
    read -r -a fields <<<"$(sed 's/^.*) //' "$dir/stat" 2>/dev/null)"
    [ ${#fields[@]} -gt 12 ] || continue
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

bash "$script" start --image "$work/received.bin" >&2 || exit 1
cp "$image" "$work/kv30.bin"
before=$(prefix_cpu)
start=$(date +%s.%N)
TIMEFORMAT='%U %S'
# wine-bench.sh runs velkor.exe in its own process, which `time` measures.
times=$( { time (cd "$work" && VELKOR_WINE_DEBUG_OUTPUT=1 bash "$script" run upload kv30.bin \
                   >"$work/out" 2>"$work/debug"; echo $? >"$work/status"); } 2>&1)
end=$(date +%s.%N)
after=$(prefix_cpu)
pending=$(bash "$script" stop 2>/dev/null)
trap - EXIT
status=$(cat "$work/status")
pause=$(sed -n 's/.*OutputDebugStringA "velkor: chunk pause: \(.*\)\\n"\r*$/\1/p' "$work/debug" | head -n 1)
[ -n "$pause" ] || pause="not told"
result=ok
cmp -s "$image" "$work/received.bin" || result="image differs"
[ "$status" -eq 0 ] || result="status $status"
[ "$pending" = "pending requests: 0" ] || result="$result; $pending"
awk -v start="$start" -v end="$end" -v times="$times" -v others=$((after - before)) \
    -v ticks="$ticks" -v pause="$pause" -v result="$result" 'BEGIN {
  split(times, t, " ");
  printf "velkor.exe under Wine (64-bit twin)\t%.3f\t%.3f\t%.3f\t%s\t%s\n", end - start,
    t[1] + t[2], others / ticks, pause, result
}'

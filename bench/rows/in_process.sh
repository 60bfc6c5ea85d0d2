#!/usr/bin/env bash
# Row of bench/upload_table.sh: velkor's upload command and the simulated
# handset in one process (bench/upload_bench), over the POSIX platform layer.
set -uo pipefail
image=$1
program=$VELKOR_BUILD/bench/upload_bench
[ -x "$program" ] || { echo "no $program (scripts/build.sh build)" >&2; exit 1; }
report=$("$program" 1 "$image" 2>&1 >/dev/null)
status=$?
echo "$report" >&2
wall=$(sed -n 's/.* wall \([0-9.]*\) s,.*/\1/p' <<<"$report")
cpu=$(sed -n 's/.* cpu \([0-9.]*\) s,.*/\1/p' <<<"$report")
pause=$(sed -n 's/.*, pause: \(.*\)$/\1/p' <<<"$report")
result=ok
[ "$status" -eq 0 ] || result="status $status: $report"
printf 'in-process handset (Linux)\t%s\t%s\t-\t%s\t%s\n' "$wall" "$cpu" "$pause" "$result"

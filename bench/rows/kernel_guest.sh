#!/usr/bin/env bash
# Row of bench/upload_table.sh: velkor through the Linux kernel's USB stack,
# kv30sim --gadget on dummy_hcd in the kernel stage's QEMU guest, timed by
# bench/kernel_upload_bench.sh (the kernel stage's own benchmark) against the
# floor timed in the same guest, so that the emulated machine's slowness
# cancels out. CPU times are not taken in the guest. Exits 77 (the table
# shows the row as not measured) where the stage is not in this tree.
set -uo pipefail
bench=$VELKOR_ROOT/bench/kernel_upload_bench.sh
[ -f "$bench" ] || { echo "not measured: no bench/kernel_upload_bench.sh (the kernel stage)" >&2; exit 77; }
report=$(bash "$bench" "$VELKOR_BUILD")
status=$?
echo "$report" >&2
[ "$status" -eq 77 ] && { echo "not measured: the kernel stage cannot run here" >&2; exit 77; }
line=$(grep "^1 MiB upload through the kernel: " <<<"$report" | tail -n 1)
wall=$(sed -n 's/.*kernel: \([0-9.]*\) s (status \([0-9]*\)).*/\1/p' <<<"$line")
code=$(sed -n 's/.*kernel: \([0-9.]*\) s (status \([0-9]*\)).*/\2/p' <<<"$line")
floor=$(sed -n 's/.*here): \([0-9.]*\) s;.*/\1/p' <<<"$line")
[ -n "$wall" ] && [ -n "$floor" ] || { echo "no figures from $bench (status $status)" >&2; exit 1; }
result=ok
[ "$status" -eq 0 ] && [ "$code" = 0 ] || result="status $code (bench $status)"
printf 'kernel USB stack, QEMU guest (Linux)\t%s\t-\t-\t%s\t%s\t%s\n' "$wall" \
  "high-resolution timer (platform layer)" "$result" "$floor"

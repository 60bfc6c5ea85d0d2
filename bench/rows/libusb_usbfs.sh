#!/usr/bin/env bash
# Row of bench/upload_table.sh: velkor's upload through the libusb backend
# to the simulated handset on an emulated USB bus (usbfs emulated by
# umockdev, in the benchmark's process).
set -uo pipefail
image=$1
program=$VELKOR_BUILD/tests/libusb/libusb_bench
[ -x "$program" ] || { echo "no $program (scripts/build.sh build)" >&2; exit 1; }
command -v umockdev-wrapper >/dev/null || { echo "no umockdev-wrapper (scripts/deps.sh build)" >&2; exit 1; }
report=$(umockdev-wrapper "$program" --upload "$image")
status=$?
echo "$report" >&2
read -r _ code _ same _ wall _ cpu _ pause <<<"$report"
result=ok
[ "$status" -eq 0 ] && [ "$code" = 0 ] && [ "$same" = same ] || result="status $code, image $same"
printf 'libusb backend, emulated usbfs (Linux)\t%s\t%s\t-\t%s\t%s\n' "$wall" "$cpu" "$pause" "$result"

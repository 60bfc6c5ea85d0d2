#!/usr/bin/env bash
# One table of upload speed on every host: a 1 MiB firmware upload, every row
# measured in this run on this machine, one after the other. For each row:
# the wall time, its ratio to the protocol's floor (2048 chunks, each
# followed by a 10 ms pause: 20.48 s), the CPU time of velkor's process and
# that of the handset's side where it runs apart, and the way the chunk pause
# took.
#
#   bench/upload_table.sh [ROW_SCRIPT...]
#
# Without arguments it measures the rows of bench/rows/ listed below; the
# arguments replace that list. Builds come from $VELKOR_BUILD (default
# build/, scripts/build.sh build) and, for the Wine row, from build-win64/
# and build-winbench/ (scripts/build-windows.sh).
#
# A row is a script of its own, run as
#   bash ROW_SCRIPT IMAGE WORK
# with IMAGE the 1 MiB image and WORK an empty folder of its own, and
# VELKOR_ROOT and VELKOR_BUILD in its environment. It prints one line with
# six or seven fields separated by tabs:
#   NAME  WALL_S  VELKOR_CPU_S  HANDSET_CPU_S  PAUSE  RESULT  [FLOOR_S]
# HANDSET_CPU_S is "-" where the handset runs in velkor's process; RESULT is
# "ok" when velkor ended with status 0 and the handset holds the whole image,
# else what went wrong; FLOOR_S replaces the 20.48 s floor where the row
# measured its own (a guest's). A row that prints nothing, or ends with a
# status other than 0, shows as failed with the last line of its errors.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export VELKOR_ROOT=$root
export VELKOR_BUILD=${VELKOR_BUILD:-$root/build}

rows=("$@")
if [ ${#rows[@]} -eq 0 ]; then
  rows=("$root/bench/rows/in_process.sh"
        "$root/bench/rows/kv30sim.sh"
        "$root/bench/rows/libusb_usbfs.sh"
        "$root/bench/rows/wine.sh"
        "$root/bench/rows/kernel_guest.sh")
fi

work=$(mktemp -d /tmp/velkor-upload-table-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The image: a pattern that passes the image check.
python3 - "$work/kv30.bin" <<'PY'
import sys
image = bytearray((i * 31 + 7) & 0xFF for i in range(1 << 20))
image[4], image[5], image[6] = 0x90, 0, 0
open(sys.argv[1], "wb").write(image)
PY

floor=20.48
lines=()
for row in "${rows[@]}"; do
  name=$(basename "$row" .sh)
  folder="$work/$name"
  mkdir -p "$folder"
  echo "upload-table: measuring $name" >&2
  line=$(bash "$row" "$work/kv30.bin" "$folder" 2>"$folder/errors" | tail -n 1)
  status=$?
  if [ "$status" -eq 77 ]; then
    why=$(tail -n 1 "$folder/errors")
    line=$(printf '%s\t-\t-\t-\t-\t%s' "$name" "$why")
  elif [ "$status" -ne 0 ] || [ -z "$line" ]; then
    why=$(tail -n 1 "$folder/errors")
    line=$(printf '%s\t-\t-\t-\t-\tfailed (status %s): %s' "$name" "$status" "$why")
  fi
  lines+=("$line")
done

echo
echo "1 MiB upload (2048 chunks of 512 bytes); floor: 2048 pauses of 10 ms = ${floor} s"
echo
echo "| row | wall s | wall ÷ floor | velkor CPU s | handset CPU s | chunk pause | result |"
echo "|---|---|---|---|---|---|---|"
for line in "${lines[@]}"; do
  awk -F '\t' -v floor="$floor" '{
    rowFloor = (NF >= 7 && $7 != "") ? $7 : floor;
    ratio = ($2 ~ /^[0-9.]+$/) ? sprintf("%.3f", $2 / rowFloor) : "-";
    if (rowFloor != floor) ratio = ratio " (floor " rowFloor " s)";
    printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, ratio, $3, $4, $5, $6
  }' <<<"$line"
done

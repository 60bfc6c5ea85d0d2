#!/usr/bin/env bash
# One 1 MiB upload by velkor through the Linux kernel's USB stack: the kernel
# stage's guest (tests/kernel/stage.sh) runs kv30sim --gadget on dummy_hcd
# and velkor reaches it through libusb and usbfs. Prints the upload's wall
# time, the protocol's floor (2048 pauses of 10 ms) timed in the same guest,
# and their ratio, so that the emulated machine's slowness cancels out.
#
#   bench/kernel_upload_bench.sh [BUILD]     (default: build)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
work=$(mktemp -d /tmp/velkor-kernel-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target velkor kv30sim pause_floor >/dev/null || exit 1
python3 - "$work/kv30.bin" <<'PY'
import sys
image = bytearray((i * 31 + 7) & 0xFF for i in range(1 << 20))
image[4], image[5], image[6] = 0x90, 0, 0
open(sys.argv[1], "wb").write(image)
PY
bash "$root/tests/kernel/stage.sh" "$work/stage" bench \
  "$build/app/velkor" "$build/sim/kv30sim/kv30sim" "$build/bench/pause_floor" -- \
  "$root/bench/kernel_upload_bench.guest.sh" "$work/kv30.bin"
status=$?
cat "$work/stage/bench.txt" 2>/dev/null
exit $status

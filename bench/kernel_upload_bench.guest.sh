# The guest's part of bench/kernel_upload_bench.sh (run by the kernel
# stage's /init): one 1 MiB upload by velkor to kv30sim --gadget through the
# kernel's USB stack, and the protocol's floor timed in the same guest.
#   sh kernel_upload_bench.guest.sh VELKOR KV30SIM PAUSE_FLOOR IMAGE
velkor=$1
kv30sim=$2
pause_floor=$3
image=$4
# Hundredths of a second since boot.
now() { awk '{printf "%d", $1 * 100}' /proc/uptime; }

mkdir -p /tmp/bench/sim
cd /tmp/bench || exit 1
"$kv30sim" --gadget > kv30sim.out 2> kv30sim.err &
sim=$!
# The host has enumerated and configured the handset.
configured() {
  for vendor in /sys/bus/usb/devices/*/idVendor; do
    [ "$(cat "$vendor" 2>/dev/null)" = adde ] &&
      [ "$(cat "${vendor%idVendor}bConfigurationValue" 2>/dev/null)" = 1 ] && return 0
  done
  return 1
}
i=0
until configured; do
  i=$((i + 1))
  [ $i -gt 1000 ] && { echo "the device did not come"; cat kv30sim.err; exit 1; }
  usleep 20000
done
start=$(now)
KV30SIM_DIR=/tmp/bench/sim "$velkor" upload "$image" > velkor.out < /dev/null
status=$?
end=$(now)
kill -TERM $sim
wait $sim
floor=$("$pause_floor")
tail -c 60 velkor.out | tr '\r' '\n' | tail -n 2
awk -v wall=$((end - start)) -v floor="$floor" -v status=$status 'BEGIN {
  printf "1 MiB upload through the kernel: %.2f s (status %d); floor (2048 pauses of 10 ms here): %.2f s; ratio %.2f\n",
    wall / 100, status, floor / 1000, (wall * 10) / floor }'

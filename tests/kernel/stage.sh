#!/usr/bin/env bash
# The kernel stage: boots Debian's standard kernel package (the one that
# linux-image-amd64 depends on, as installed) under QEMU's TCG with an
# initramfs made here: busybox, the modules dummy_hcd, gadgetfs and usbmon
# with what they depend on, and the given programs with their shared
# libraries, each at the path it has here. In the guest, kv30sim --gadget
# plays the handset on dummy_hcd and velkor reaches it through libusb and
# the kernel's USB stack.
#
#   tests/kernel/stage.sh OUT MODE PROGRAM... [-- FILE...]
#
# MODE "tests": PROGRAM 1 is the guest's test program; every test it lists
# runs in the guest as a process of its own, and OUT/cases/NAME.rc and
# NAME.out receive its exit status and output (NAME with / as _).
# MODE "bench": the guest runs the first FILE with sh, with the PROGRAMs and
# the other FILEs as its words, and OUT/bench.txt receives what it printed.
# FILEs are copied into the guest at their paths, too.
#
# OUT/stage.txt says how the boot went. Exit status: 0 when the guest ran to
# its end, 77 when the stage cannot run here (a tool or the kernel is
# missing: scripts/deps.sh kernel installs them), 1 otherwise. QEMU runs
# under a hard time limit (VELKOR_KERNEL_TIMEOUT seconds, default 270): a
# hang in the guest's kernel also blocks its power-off.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mode=$2
shift 2
programs=()
files=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do programs+=("$(realpath "$1")"); shift; done
[ $# -gt 0 ] && shift
files=()
for file in "$@"; do files+=("$(realpath "$file")"); done
timeout_s=${VELKOR_KERNEL_TIMEOUT:-270}

rm -rf "$out"
mkdir -p "$out/cases"
report() { echo "$*" | tee -a "$out/stage.txt"; }
cannot() { report "kernel stage cannot run here: $*"; exit 77; }

start=$(date +%s.%N)
for tool in qemu-system-x86_64 cpio depmod modprobe gzip strip; do
  command -v "$tool" >/dev/null || cannot "$tool is missing (bash scripts/deps.sh kernel)"
done
busybox=/bin/busybox
[ -x "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1 || cannot "no static busybox (busybox-static)"
package=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null | grep -o 'linux-image-[^ ,]*' | head -n 1)
[ -n "$package" ] || cannot "linux-image-amd64 is not installed"
kver=${package#linux-image-}
kernel=/boot/vmlinuz-$kver
modules=/lib/modules/$kver
[ -r "$kernel" ] || cannot "$kernel cannot be read"
[ -d "$modules" ] || cannot "$modules is missing"
for program in "${programs[@]}"; do [ -x "$program" ] || cannot "$program is not built"; done

# ---- the initramfs ----
root=$out/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,lib/modules/"$kver"}
cp "$busybox" "$root/bin/busybox"
cp "$here/guest/init" "$root/init"
chmod +x "$root/init"
for program in "${programs[@]}"; do
  mkdir -p "$root$(dirname "$program")"
  strip -o "$root$program" "$program" || exit 1
done
for file in "${files[@]}"; do
  mkdir -p "$root$(dirname "$file")"
  cp "$file" "$root$file"
done
# Shared libraries, where ldd finds them here.
for program in "${programs[@]}"; do
  ldd "$program" | awk '/=> \//{print $3} /^\t\/[^ ]*ld-linux/{print $1}'
done | sort -u | while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# The modules and their dependencies, one name per modprobe call.
for module in dummy_hcd gadgetfs usbmon; do
  modprobe -d / -S "$kver" --show-depends "$module" || cannot "no module $module in $kver"
done | awk '$1=="insmod"{print $2}' | sort -u | while read -r ko; do
  mkdir -p "$root$(dirname "$ko")"
  cp "$ko" "$root$ko"
done
cp "$modules"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$kver/"
depmod -b "$root" "$kver" || exit 1
if [ "$mode" = bench ]; then
  # The guest's script gets the programs and the other files as its words.
  echo "${files[0]}" "${programs[@]}" "${files[@]:1}" > "$root/bench"
fi
if [ "$mode" = tests ]; then
  "${programs[0]}" --gtest_list_tests | awk '
    /^[^ ]/ {suite=$1; next}
    /^  / {print suite $1}' > "$root/cases"
  echo "${programs[0]}" > "$root/test-program"
fi
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$out/initrd.gz"
built=$(date +%s.%N)
report "kernel $kver; initramfs $(du -k "$out/initrd.gz" | cut -f1) KiB, made in $(awk -v a="$start" -v b="$built" 'BEGIN{printf "%.1f", b-a}') s"
rm -rf "$root"

# ---- the boot ----
timeout "$timeout_s" qemu-system-x86_64 -machine q35,accel=tcg -cpu max -smp 2 -m 256 \
  -kernel "$kernel" -initrd "$out/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 velkor_mode=$mode" \
  -nographic -no-reboot -nodefaults -serial stdio </dev/null 2>&1 | tr -d '\r' > "$out/serial.log"
qemu_status=${PIPESTATUS[0]}
ended=$(date +%s.%N)
report "guest: qemu status $qemu_status after $(awk -v a="$built" -v b="$ended" 'BEGIN{printf "%.1f", b-a}') s"
rm -f "$out/initrd.gz"

# ---- the results ----
awk -v dir="$out/cases" '
  /^@@CASE / {name=$2; gsub("/", "_", name); file=dir "/" name ".out"; printf "" > file; next}
  /^@@END / {name=$2; gsub("/", "_", name); print $3 > (dir "/" name ".rc"); close(file); file=""; next}
  /^@\| / && file != "" {print substr($0, 4) >> file}
  /^@@BENCH / {print substr($0, 9) >> (dir "/../bench.txt")}
' "$out/serial.log"
if ! grep -q '^@@DONE' "$out/serial.log"; then
  report "the guest did not reach its end; the serial console's last lines:"
  tail -n 40 "$out/serial.log" | tee -a "$out/stage.txt"
  exit 1
fi
report "cases run: $(ls "$out/cases" | grep -c '\.rc$')"
exit 0

#!/usr/bin/env bash
# What CTest runs for each case of the kernel stage: the case ran in the
# guest when the stage booted (kernel_stage_boot), and this reports its
# result, with the guest's output on failure.
#
#   tests/kernel/result.sh OUT REQUIRED PROGRAM ARGS...
#
# With --gtest_list_tests among ARGS it runs PROGRAM itself (the cases are
# listed on this host). A case that has no result because the stage could
# not run is skipped (77), or fails when REQUIRED is ON.
out=$1
required=$2
program=$3
shift 3
name=""
for arg in "$@"; do
  case $arg in
    --gtest_list_tests) exec "$program" "$@" ;;
    --gtest_filter=*) name=${arg#--gtest_filter=} ;;
  esac
done
file=$out/cases/${name//\//_}
if [ -f "$file.rc" ]; then
  cat "$file.out"
  exit "$(cat "$file.rc")"
fi
echo "no result for $name from the kernel stage:"
cat "$out/stage.txt" 2>/dev/null || echo "(the stage did not run)"
case $required in
  ON|on|1|TRUE|true) exit 1 ;;
  *) exit 77 ;;
esac

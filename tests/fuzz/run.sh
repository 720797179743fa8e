#!/usr/bin/env bash
# Runs one fuzz target of the "fuzz" build for a while.
#   tests/fuzz/run.sh TARGET [SECONDS] [LIBFUZZER FLAG]...
# TARGET is starter_payload, program_image, state_reader, snapshot_reader or
# sim_options; SECONDS defaults to 600. New inputs go to build-fuzz/fuzz-work/TARGET (the
# seeds in tests/fuzz/corpus stay as they are), findings to
# build-fuzz/fuzz-artifacts/TARGET, the output to build-fuzz/fuzz-logs/TARGET.log.
set -euo pipefail
if [[ $# -lt 1 || "$1" == --help ]]; then
  sed -n '2,7s/^# \{0,1\}//p' "$0"
  exit $(( $# < 1 ))
fi
cd "$(dirname "$0")/../.."
target=$1
seconds=${2:-600}
shift $(( $# < 2 ? $# : 2 ))
build=build-fuzz
program=$build/bin/fuzz_$target
[[ -x $program ]] || { echo "run.sh: no $program; build it: cmake --build --preset fuzz" >&2; exit 1; }

inputs=(tests/fuzz/corpus/$target)
[[ -d tests/fuzz/regressions/$target ]] && inputs+=(tests/fuzz/regressions/$target)
mkdir -p "$build/fuzz-work/$target" "$build/fuzz-artifacts/$target" "$build/fuzz-logs"
log=$build/fuzz-logs/$target.log
# One process at a time and at a lower priority: the machines are shared.
status=0
nice -n 10 "$program" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$build/fuzz-artifacts/$target/" "$@" \
  "$build/fuzz-work/$target" "${inputs[@]}" >"$log" 2>&1 || status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::|^SUMMARY|Test unit written' "$log" || true
echo "run.sh: $target ended with status $status; full output in $log"
exit $status

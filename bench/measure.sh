#!/usr/bin/env bash
# Every figure of the README's table in one run, from the release build in
# build/ (scripts/test or scripts/play makes it): the benchmarks (their JSON
# record goes to build/bench.json), the size of gapbird, the Starter's start
# cost, and the game's time to first frame and peak memory in a virtual display.
#   bench/measure.sh [--runs N]      N: starts of the game (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=10
[[ "${1:-}" == --runs ]] && runs=$2
[[ "${1:-}" == --help ]] && { sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
bin=build/bin
for program in gapbird gapbird-bench gapbird-first-frame velm-pack velm-starter; do
  [[ -x $bin/$program ]] || { echo "measure.sh: $bin/$program is missing; run scripts/test first" >&2; exit 1; }
done

echo "== benchmarks (build/bench.json)"
$bin/gapbird-bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out=build/bench.json --benchmark_out_format=json

echo "== size"
echo "gapbird: $(stat -c %s $bin/gapbird) bytes (target < 2 MB = 2097152)"

echo "== Starter start cost"
bench/starter/run.sh --bin $bin --runs 1000

echo "== the game in a virtual display: exec to first frame, peak memory"
scripts/with-xvfb $bin/gapbird-first-frame --runs "$runs" $bin/gapbird

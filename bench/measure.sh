#!/usr/bin/env bash
# Every figure of the README's table in one run, from the release build in
# build/ (scripts/test or scripts/play makes it): the benchmarks (their JSON
# record goes to build/bench.json), the sizes of gapbird and velm-starter, the
# Starter's start cost, the game's time to first frame and peak memory in a
# virtual display, and, with the Python package in .venv (scripts/test
# installs it), the Python environments beside the peers and the Ray rollouts.
#   bench/measure.sh [--runs N]      N: starts of the game (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=10
[[ "${1:-}" == --runs ]] && runs=$2
[[ "${1:-}" == --help ]] && { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
bin=build/bin
for program in gapbird gapbird-bench gapbird-first-frame velm-pack velm-starter; do
  [[ -x $bin/$program ]] || { echo "measure.sh: $bin/$program is missing; run scripts/test first" >&2; exit 1; }
done

echo "== benchmarks (build/bench.json)"
$bin/gapbird-bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out=build/bench.json --benchmark_out_format=json

echo "== size"
echo "gapbird: $(stat -c %s $bin/gapbird) bytes (target < 512 KB)"
echo "velm-starter: $(stat -c %s $bin/velm-starter) bytes (target <= 64 KB)"

echo "== Starter start cost"
bench/starter/run.sh --bin $bin --runs 1000

echo "== the game in a virtual display: exec to first frame, peak memory"
scripts/with-xvfb $bin/gapbird-first-frame --runs "$runs" $bin/gapbird

if [[ -x .venv/bin/python ]]; then
  echo "== Python environments beside the peers (build/python_env.json)"
  .venv/bin/python -c "import envpool" 2>/dev/null ||
    echo "(EnvPool is not in .venv: .venv/bin/pip install '.[bench]' adds it)"
  .venv/bin/python bench/python_env.py
  if .venv/bin/python -c "import ray" 2>/dev/null; then
    echo "== Ray rollouts (build/ray_rollout.json)"
    .venv/bin/python bench/ray_rollout.py
  fi
fi

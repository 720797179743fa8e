#!/usr/bin/env bash
# The wheels of the matrix side by side: for each of this machine's Pythons
# 3.10 to 3.13 (pyenv), a virtual environment in build/wheel-bench/ with the
# wheel pip chooses from dist/ (scripts/wheel), then bench/wheel_speed.py in
# each, taking turns (--rounds rounds), so that the machine's drift falls on
# all alike. Prints one JSON line a run and a table of the medians.
#   bench/wheels.sh [--rounds 3]
#   bench/wheels.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${1:-}" == --help ]] && { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
rounds=3
[[ "${1:-}" == --rounds ]] && rounds=$2
compgen -G "dist/gapbird-*.whl" >/dev/null || { echo "bench/wheels.sh: no wheels in dist/ (scripts/wheel)" >&2; exit 1; }
versions=(3.10 3.11 3.12 3.13)
for v in "${versions[@]}"; do
  venv=build/wheel-bench/$v
  if [[ ! -x $venv/bin/python ]]; then
    "$(echo "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v")" -m venv "$venv"
  fi
  "$venv/bin/pip" install --quiet numpy gymnasium
  "$venv/bin/pip" install --quiet --force-reinstall --no-deps --no-index --find-links dist gapbird
done
results=build/wheel-bench/results.jsonl
: >"$results"
for ((r = 0; r < rounds; r++)); do
  for v in "${versions[@]}"; do
    build/wheel-bench/$v/bin/python bench/wheel_speed.py | tee -a "$results"
  done
done
python3 - "$results" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
by = {}
for r in runs:
    by.setdefault((r["python"], r["extension"]), []).append(r)
base = None
print(f"{'Python':8} {'extension':40} {'vector steps/s':>15} {'single steps/s':>15}")
for (py, ext), rs in sorted(by.items()):
    vec = statistics.median(r["vector_steps_per_s"] for r in rs)
    one = statistics.median(r["single_steps_per_s"] for r in rs)
    if "311" in ext:
        base = (vec, one)
    print(f"{py:8} {ext:40} {vec:15,.0f} {one:15,.0f}")
if base:
    for (py, ext), rs in sorted(by.items()):
        vec = statistics.median(r["vector_steps_per_s"] for r in rs)
        one = statistics.median(r["single_steps_per_s"] for r in rs)
        print(f"{py} against cp311: vector {100 * (vec / base[0] - 1):+.1f} %, single {100 * (one / base[1] - 1):+.1f} %")
PY

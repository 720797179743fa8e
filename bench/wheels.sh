#!/usr/bin/env bash
# The wheels side by side on this machine's Pythons (pyenv): the cp310 and
# cp311 wheels, and the stable-ABI wheel on 3.12 and 3.13 beside a wheel built
# for 3.12 alone (the cp312 wheel), each in a virtual
# environment of build/wheel-bench/, then bench/wheel_speed.py in each, taking
# turns (--rounds rounds) so that the machine's drift falls on all alike.
# Prints one JSON line a run, then the medians against the cp311 wheel and the
# stable ABI against the 3.12-only build.
#   bench/wheels.sh [--rounds 3]      needs dist/ from scripts/wheel
#   bench/wheels.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${1:-}" == --help ]] && { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
rounds=3
[[ "${1:-}" == --rounds ]] && rounds=$2
runs=(3.10:cp310-cp310 3.11:cp311-cp311 3.12:cp312-cp312 3.12:cp312-abi3 3.13:cp312-abi3)
for run in "${runs[@]}"; do
  v=${run%%:*} tag=${run#*:}
  wheel=$(echo dist/gapbird-*-"$tag"-manylinux_*_x86_64.whl)
  [[ -f $wheel ]] || { echo "bench/wheels.sh: no $tag wheel in dist/ (scripts/wheel)" >&2; exit 1; }
  venv=build/wheel-bench/$v-$tag
  [[ -x $venv/bin/python ]] || "$(echo "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v")" -m venv "$venv"
  "$venv/bin/pip" install --quiet numpy gymnasium
  "$venv/bin/pip" install --quiet --force-reinstall --no-deps "$wheel"
done
results=build/wheel-bench/results.jsonl
: >"$results"
for ((r = 0; r < rounds; r++)); do
  for run in "${runs[@]}"; do
    build/wheel-bench/${run%%:*}-${run#*:}/bin/python bench/wheel_speed.py | tee -a "$results"
  done
done
python3 - "$results" <<'PY'
import json, statistics, sys
by = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    by.setdefault((r["python"], r["extension"]), []).append(r)
med = {k: (statistics.median(r["vector_steps_per_s"] for r in rs), statistics.median(r["single_steps_per_s"] for r in rs))
       for k, rs in by.items()}
base = next(v for (py, ext), v in med.items() if "cpython-311" in ext)
native312 = next(v for (py, ext), v in med.items() if "cpython-312" in ext)
print(f"{'Python':8} {'extension':42} {'vector steps/s':>15} {'vs cp311':>9} {'single steps/s':>15} {'vs cp311':>9}")
for (py, ext), (vec, one) in sorted(med.items()):
    print(f"{py:8} {ext:42} {vec:15,.0f} {100 * (vec / base[0] - 1):+8.1f}% {one:15,.0f} {100 * (one / base[1] - 1):+8.1f}%")
abi = next(v for (py, ext), v in med.items() if py.startswith("3.12") and "abi3" in ext)
print(f"stable ABI against the 3.12-only build on 3.12: vector {100 * (abi[0] / native312[0] - 1):+.1f} %, "
      f"single {100 * (abi[1] / native312[1] - 1):+.1f} %")
PY

#!/usr/bin/env python3
"""Steps per second of the installed wheel, for comparing the wheels of the
matrix (bench/wheels.sh runs it in one virtual environment per wheel):
GapbirdVectorEnv of 1,024 games on 2 threads (the C++ batch: the binding's
cost is per call) and a single GapbirdEnv stepped from Python (the binding's
cost is per step, where the stable ABI's slower calls would show). Prints one
line of JSON: the Python, the extension's file name, and the median of
--repeats runs of each.

    python bench/wheel_speed.py [--seconds 2] [--repeats 5]
"""

from __future__ import annotations

import argparse
import json
import platform
import statistics
import time
from pathlib import Path

import numpy as np

import gapbird
from gapbird import _gapbird
from gapbird.envs import GapbirdEnv, GapbirdVectorEnv


def rate(step: object, batch: int, seconds: float) -> float:
    """Steps per second of calling step() for about `seconds`."""
    done, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        for _ in range(100):
            step()  # type: ignore[operator]
        done += 100 * batch
    return done / elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    vector = GapbirdVectorEnv(num_envs=1024, threads=2)
    vector.reset(seed=0)
    actions = (rng.random((100, 1024)) < 0.1).astype(np.int64)
    at = [0]

    def vector_step() -> None:
        vector.step(actions[at[0] % 100])
        at[0] += 1

    single = GapbirdEnv()
    single.reset(seed=0)
    flaps = (rng.random(1000) < 0.1).astype(np.int64).tolist()

    def single_step() -> None:
        _, _, terminated, truncated, _ = single.step(flaps[at[0] % 1000])
        at[0] += 1
        if terminated or truncated:
            single.reset()

    vector_rates = [rate(vector_step, 1024, args.seconds) for _ in range(args.repeats)]
    single_rates = [rate(single_step, 1, args.seconds) for _ in range(args.repeats)]
    print(
        json.dumps(
            {
                "python": platform.python_version(),
                "extension": Path(_gapbird.__file__).name,
                "gapbird": gapbird.__version__,
                "vector_steps_per_s": round(statistics.median(vector_rates)),
                "single_steps_per_s": round(statistics.median(single_rates)),
            }
        )
    )


if __name__ == "__main__":
    main()

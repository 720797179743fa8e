#!/usr/bin/env python3
"""Labels per second of par as a teacher (``GapbirdVectorEnv.par_actions``):
the worlds of 256 games the pilot flies (a world every 10 steps, so early
and later worlds both), labelled on 1 and on 2 threads, without frame skip
and under Gapbird-v1's protocol. Prints a table and one line of JSON.

    python bench/teacher.py [--games 256] [--repeats 3]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import time

import gapbird
from gapbird.envs import ENV_IDS, GapbirdVectorEnv


def main() -> None:
    parser = argparse.ArgumentParser(description="Labels per second of par as a teacher.")
    parser.add_argument("--games", type=int, default=256, help="worlds labelled per call (256)")
    parser.add_argument("--repeats", type=int, default=3, help="calls timed per case; the median is reported (3)")
    args = parser.parse_args()

    protocols = {"Gapbird-Ceiling-v0": ENV_IDS["Gapbird-Ceiling-v0"], "Gapbird-v1": ENV_IDS["Gapbird-v1"]}
    rows = []
    for name, settings in protocols.items():
        env = GapbirdVectorEnv(args.games, **settings)
        obs, _ = env.reset(seed=5000)
        for _ in range(60):  # into the game: the worlds a student meets after its first seconds
            obs, *_ = env.step(gapbird.pilot(obs))
        for threads in sorted({1, min(2, os.cpu_count() or 1)}):
            times = []
            for _ in range(args.repeats):
                start = time.perf_counter()
                env.par_actions(threads=threads)
                times.append(time.perf_counter() - start)
                for _ in range(10):
                    obs, *_ = env.step(gapbird.pilot(obs))
            rate = args.games / statistics.median(times)
            rows.append({"protocol": name, "threads": threads, "labels_per_second": round(rate)})
    print(f"{'protocol':<16} {'threads':>7} {'labels/s':>9}")
    for row in rows:
        print(f"{row['protocol']:<16} {row['threads']:>7} {row['labels_per_second']:>9,}")
    print(json.dumps({"games": args.games, "repeats": args.repeats, "rows": rows}))


if __name__ == "__main__":
    main()

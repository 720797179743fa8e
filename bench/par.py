#!/usr/bin/env python3
"""Par as the yardstick: for seeds A to B under a registered id (default 1
to 100 under Gapbird-v2), par's game (the closed-loop planner's under sticky
actions, the open-loop search's without), beside the hand-written pilot's on
the same games. Writes one CSV row a seed and prints the distribution and the
time a seed took (the planner runs with the interpreter lock released,
`--jobs` seeds at once).

    .venv/bin/python bench/par.py [--seeds 1-100] [--env-id Gapbird-v2] [--jobs 2] [--out bench/par.csv]
"""

from __future__ import annotations

import argparse
import csv
import json
import statistics
import sys
import time
from collections.abc import Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import gapbird
from gapbird import protocol


def pilot_ticks(seed: int, env_id: str) -> int:
    env = gapbird.GapbirdEnv(**protocol.settings_of(env_id))
    obs, _ = env.reset(seed=seed)
    while True:
        obs, _, terminated, truncated, info = env.step(int(gapbird.pilot(obs)))
        if terminated or truncated:
            return int(info["ticks"])


def one(seed: int, env_id: str) -> dict[str, int | float]:
    started = time.monotonic()
    result = gapbird.par(seed=seed, env_id=env_id)
    seconds = time.monotonic() - started
    return {
        "seed": seed,
        "par_ticks": result.ticks,
        "par_score": round(result.score, 1),
        "reached_limit": int(result.reached_limit),
        "exact": int(result.exact),
        "pilot_ticks": pilot_ticks(seed, env_id),
        "seconds": round(seconds, 3),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", default="1-100", help="A-B, both included")
    protocol.env_id_argument(parser)
    parser.add_argument("--jobs", type=int, default=2, help="seeds planned at once (threads)")
    parser.add_argument("--out", type=Path, default=Path("bench/par.csv"))
    parser.add_argument("--png", type=Path, default=Path("docs/par.png"), help="the picture of the table")
    parser.add_argument("--redraw", action="store_true", help="no planning: draw --png again from --out")
    args = parser.parse_args()
    if args.redraw:
        with args.out.open() as f:
            draw(list(csv.DictReader(f)), args.png)
        return
    first, last = (int(v) for v in args.seeds.split("-"))
    seeds = list(range(first, last + 1))
    started = time.monotonic()
    rows = []
    with ThreadPoolExecutor(args.jobs) as pool:
        for row in pool.map(lambda s: one(s, args.env_id), seeds):
            rows.append(row)
            print(
                f"seed {row['seed']}: par {row['par_ticks']} ticks, pilot {row['pilot_ticks']}, {row['seconds']} s",
                file=sys.stderr,
                flush=True,
            )
    wall = time.monotonic() - started
    tmp = args.out.with_suffix(".tmp")
    with tmp.open("w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    tmp.replace(args.out)
    par_ticks = [int(r["par_ticks"]) for r in rows]
    pilot = [int(r["pilot_ticks"]) for r in rows]
    seconds = [float(r["seconds"]) for r in rows]
    summary = {
        "seeds": args.seeds,
        "env_id": args.env_id,
        "max_episode_ticks": protocol.tick_limit(args.env_id),
        "reached_limit": sum(int(r["reached_limit"]) for r in rows),
        "par_median_ticks": statistics.median(par_ticks),
        "par_mean_score": round(float(np.mean(par_ticks)) / 10, 2),
        "pilot_median_ticks": statistics.median(pilot),
        "pilot_mean_score": round(float(np.mean(pilot)) / 10, 2),
        "pilot_reached_limit": sum(p >= protocol.tick_limit(args.env_id) for p in pilot),
        "median_seconds_per_seed": statistics.median(seconds),
        "wall_seconds": round(wall, 1),
        "jobs": args.jobs,
    }
    print(json.dumps(summary))
    draw(rows, args.png)


def draw(rows: Sequence[Mapping[str, object]], png: Path) -> None:
    """Par and the pilot, seed by seed, on a log scale of ticks survived."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    seeds = [int(str(r["seed"])) for r in rows]
    fig, ax = plt.subplots(figsize=(10, 4))
    ax.bar(seeds, [int(str(r["par_ticks"])) for r in rows], color="#4c9f70", label="par (planner, whole game seen)")
    ax.bar(seeds, [int(str(r["pilot_ticks"])) for r in rows], color="#d9822b", label="hand-written pilot")
    ax.set_yscale("log")
    ax.set_xlabel("seed")
    ax.set_ylabel("ticks survived (ceiling rule)")
    ax.legend(loc="lower left", bbox_to_anchor=(0, 1.01), ncol=2, frameon=False)
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    main()

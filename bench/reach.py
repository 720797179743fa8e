#!/usr/bin/env python3
"""How fast a training run reached par-normalised IQMs on the test set: each
policy a run kept at its evaluations (OUT/evaluations/policy-STEPS.npz)
plays the id's test seeds (or --seeds of the shipped table), normalised by
the table's par and random play seed by seed; prints the minutes (the run's
clock, evaluations included) at which the IQM first reached each level, and
one line of JSON. Measuring, not choosing: the kept policy was chosen on the
selection seeds.

    python bench/reach.py --run runs/state [--levels 0.3,0.6] [--seeds 1000000000000-1000000000199]
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np

from gapbird import agent as agents
from gapbird import benchmark, protocol


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--run", type=Path, required=True, help="the run's folder (figures.json, evaluations/)")
    p.add_argument("--levels", default="0.3,0.6", help="IQMs to time (0.3,0.6)")
    p.add_argument("--seeds", type=benchmark.parse_seeds, default=None, help="test seeds of the table (all of them)")
    p.add_argument("--jobs", type=int, default=2, help="threads of the games (2)")
    args = p.parse_args(argv)
    figures = json.loads((args.run / "figures.json").read_text())
    env_id = figures["env_id"]
    table = benchmark.load_table(benchmark.table_path(env_id), env_id)["seeds"]
    seeds = args.seeds or [int(s) for s in table]
    if missing := [s for s in seeds if str(s) not in table]:
        p.error(f"--seeds: {missing[0]} is not in {env_id}'s table")
    par = np.array([table[str(s)]["par"] for s in seeds])
    chance = np.array([table[str(s)]["random"] for s in seeds])
    levels = sorted(float(v) for v in args.levels.split(","))
    reached: dict[str, float | None] = {f"minutes_to_{v:g}": None for v in levels}
    curve = []
    for evaluation in figures["evaluations"]:
        agent = agents.load(args.run / "evaluations" / f"policy-{evaluation['steps']}.npz")
        scores = protocol.play(agent.act, seeds, env_id, agent.env_options, args.jobs).scores
        value = benchmark.iqm(benchmark.normalise(scores, chance, par))
        curve.append((evaluation["steps"], round(evaluation["minutes"], 2), round(value, 4)))
        print(f"{evaluation['steps']:>14,} steps {evaluation['minutes']:6.1f} min: IQM {value:.3f}")
        for v in levels:
            if reached[f"minutes_to_{v:g}"] is None and value >= v:
                reached[f"minutes_to_{v:g}"] = round(evaluation["minutes"], 1)
    print(json.dumps({"run": str(args.run), "seeds": len(seeds), **reached, "curve": curve}))


if __name__ == "__main__":
    main()

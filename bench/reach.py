#!/usr/bin/env python3
"""How fast a training run got near par: the minutes of training (the
curve's seconds, evaluations not counted) until its greedy policy's mean on
the evaluation seeds first reached 0.5 and 0.9 of par's mean there, par and
the pilot playing by the run's id. Redraws the run's curve.png with those
references; prints one line of JSON.

    python bench/reach.py --run runs/v1-state-teacher [--eval-seeds 1000-1099]
        [--imitation-steps N] [--teacher par] [--start-pool] [--selected-steps N]

``--imitation-steps``, ``--teacher``, ``--start-pool`` and ``--selected-steps``
only label the picture, for runs made before ``figures.json`` recorded them.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
from pathlib import Path

import gapbird
from gapbird import agent as agents
from gapbird import benchmark, protocol, train


def main() -> None:
    parser = argparse.ArgumentParser(description="Minutes until a run's greedy policy reached 0.5 and 0.9 of par.")
    parser.add_argument("--run", type=Path, required=True, help="the run's directory (curve.csv, policy.npz)")
    parser.add_argument("--eval-seeds", type=benchmark.parse_seeds, default="1000-1099", help="(1000-1099)")
    parser.add_argument("--select-seeds", type=benchmark.parse_seeds, default=[], help="the run's, for the picture")
    parser.add_argument("--imitation-steps", type=int, default=None)
    parser.add_argument("--teacher", default=None)
    parser.add_argument("--start-pool", action="store_true")
    parser.add_argument("--selected-steps", type=int, default=None)
    args = parser.parse_args()

    saved = json.loads((args.run / "figures.json").read_text()) if (args.run / "figures.json").exists() else {}
    policy = agents.load(args.run / "policy.npz")
    options = policy.env_options
    settings = train.Settings(
        **{k: v for k, v in saved.get("settings", {}).items() if k in train.Settings.__dataclass_fields__}
    )
    if not saved or "env_id" not in saved.get("settings", {}):
        settings = train.Settings(
            obs_type=options.get("obs_type", "state"),
            env_id=policy.env_id or protocol.DEFAULT_ENV_ID,
            teacher=args.teacher or saved.get("settings", {}).get("teacher", "none"),
            start_pool=args.start_pool or saved.get("settings", {}).get("start_pool", False),
        )
    par = benchmark.par_scores(args.eval_seeds, settings.env_id).mean
    pilot = protocol.play(gapbird.pilot, args.eval_seeds, settings.env_id, threads=2).mean

    with open(args.run / "curve.csv", newline="") as f:
        rows = [
            tuple(
                float(r[k]) if r[k] else math.nan
                for k in ("steps", "seconds", "mean_score", "greedy_mean", "selection_mean")
            )
            for r in csv.DictReader(f)
        ]
    reached: dict[str, float | None] = {}
    for share in (0.5, 0.9):
        first = next((r for r in rows if not math.isnan(r[3]) and r[3] >= share * par), None)
        reached[f"minutes_to_{share}"] = round(first[1] / 60, 1) if first else None
    best = max((r[3] for r in rows if not math.isnan(r[3])), default=math.nan)
    imitation = args.imitation_steps or saved.get("imitation_steps")
    selected = args.selected_steps or saved.get("selected_steps")
    train.draw(
        [(int(r[0]), *r[1:]) for r in rows],  # type: ignore[misc]
        {"par": par, "pilot": pilot},
        args.eval_seeds,
        settings,
        args.run / "curve.png",
        args.select_seeds,
        selected,
        imitation,
    )
    print(
        json.dumps(
            {
                "run": str(args.run),
                "par_mean": round(par, 3),
                "pilot_mean": round(pilot, 3),
                "best_greedy_mean": round(best, 3),
                "best_over_par": round(best / par, 4),
                **reached,
            }
        )
    )


if __name__ == "__main__":
    main()

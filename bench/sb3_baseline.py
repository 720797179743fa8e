#!/usr/bin/env python3
"""A Stable-Baselines3 baseline for the benchmark: one of its algorithms, with
its default settings, trained on ``Gapbird-v1``'s protocol through
``gapbird.sb3.GapbirdVecEnv`` for a wall-clock budget, then saved for
``python -m gapbird.benchmark --agent ALGO:OUT/model.zip``.

    python bench/sb3_baseline.py --algo ppo --minutes 60 --out runs/sb3-ppo --seed 1
    python bench/sb3_baseline.py --algo dqn --minutes 60 --out runs/sb3-dqn --seed 1

Only what is not an algorithm's setting is chosen here: the number of games
stepped at once (``--envs``), the state-vector observation and the MLP policy,
the CPU and one PyTorch thread. DQN's exploration schedule is a share of the
run's total steps, which a budget in minutes does not give: ``--steps`` is that
total (the run stops at whichever of the two comes first), and OUT/figures.json
records both, with the steps done, the episodes' mean score at the end and the
minutes taken.
"""

from __future__ import annotations

import argparse
import json
import time
from collections import deque
from pathlib import Path

import numpy as np
import torch
from stable_baselines3 import DQN, PPO
from stable_baselines3.common.callbacks import BaseCallback

import gapbird
from gapbird.protocol import env_id_argument
from gapbird.sb3 import GapbirdVecEnv

ALGORITHMS = {"ppo": PPO, "dqn": DQN}


class Budget(BaseCallback):
    """Stops the run when its minutes are spent; keeps the last 100 episodes'
    scores and prints progress every ``every`` seconds."""

    def __init__(self, minutes: float, every: float = 60.0) -> None:
        super().__init__()
        self.deadline = time.monotonic() + 60 * minutes
        self.every = every
        self.next_report = time.monotonic() + every
        self.started = time.monotonic()
        self.scores: deque[float] = deque(maxlen=100)
        self.episodes = 0

    def _on_step(self) -> bool:
        for info in self.locals.get("infos", []):
            if "episode" in info:
                self.scores.append(float(info["episode"]["r"]))
                self.episodes += 1
        now = time.monotonic()
        if now >= self.next_report:
            self.next_report = now + self.every
            mean = f"{np.mean(self.scores):.2f}" if self.scores else "-"
            rate = self.num_timesteps / (now - self.started)
            print(
                f"{(now - self.started) / 60:5.1f} min  {self.num_timesteps:>10,} steps  {rate:7.0f}/s  "
                f"episodes {self.episodes:>7,}  mean score (last 100) {mean}",
                flush=True,
            )
        return now < self.deadline


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--algo", choices=sorted(ALGORITHMS), required=True)
    parser.add_argument("--minutes", type=float, default=60.0, help="wall-clock budget (60)")
    parser.add_argument(
        "--steps", type=int, default=None, help="the run's total steps as the algorithm is told (PPO 50 M, DQN 8 M)"
    )
    parser.add_argument("--envs", type=int, default=None, help="games stepped at once (PPO 8, DQN 1)")
    parser.add_argument("--seed", type=int, default=1)
    env_id_argument(parser)
    parser.add_argument("--out", type=Path, required=True, help="writes OUT/model.zip and OUT/figures.json")
    args = parser.parse_args()

    torch.set_num_threads(1)
    envs = args.envs or (8 if args.algo == "ppo" else 1)
    total = args.steps or (50_000_000 if args.algo == "ppo" else 8_000_000)
    # The games' seeds are far from the benchmark's test set, as the trainer's are.
    venv = GapbirdVecEnv(envs, threads=1, env_id=args.env_id)
    venv.seed(1_000_000 * (args.seed + 1))
    model = ALGORITHMS[args.algo]("MlpPolicy", venv, seed=args.seed, device="cpu", verbose=0)
    budget = Budget(args.minutes)
    print(f"{args.algo.upper()} with its defaults on {args.env_id}, {envs} game(s) at once, {args.minutes:g} min")
    start = time.monotonic()
    model.learn(total_timesteps=total, callback=budget)
    minutes = (time.monotonic() - start) / 60
    args.out.mkdir(parents=True, exist_ok=True)
    model.save(args.out / "model.zip")
    figures = {
        "algo": args.algo,
        "package": gapbird.__version__,
        "env_id": args.env_id,
        "envs": envs,
        "seed": args.seed,
        "budget_minutes": args.minutes,
        "total_steps_told": total,
        "steps": int(model.num_timesteps),
        "minutes": round(minutes, 2),
        "steps_per_second": round(model.num_timesteps / (60 * minutes), 1),
        "episodes": budget.episodes,
        "mean_score_last_100": round(float(np.mean(budget.scores)), 3) if budget.scores else None,
    }
    (args.out / "figures.json").write_text(json.dumps(figures, indent=1) + "\n")
    print(json.dumps(figures))
    print(
        f"benchmark it: python -m gapbird.benchmark --env-id {args.env_id} --agent {args.algo}:{args.out / 'model.zip'}"
    )


if __name__ == "__main__":
    main()

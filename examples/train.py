#!/usr/bin/env python3
"""Trains an agent on Gapbird-v0 (state observations) with RLlib's PPO and
draws its learning curve: the mean episode score over environment steps.

The game lets a bird that flaps often fly above the scene, where no pipe
reaches (the upper pipe ends at the top edge), and stay there for ever: an
untrained policy that flaps half the time already survives every episode. So
that the curve shows the agent learning to fly through the pipes, training
uses the environment's ceiling setting (an episode also ends when the bird is
wholly above the scene; Gapbird-Ceiling-v0). Run with --anywhere to train on
the plain environment instead.

    .venv/bin/pip install ".[ray]"
    .venv/bin/python examples/train.py [--minutes 30] [--address auto]

On one machine it starts Ray itself; with --address it joins a cluster
started with `ray start --head` (and `ray start --address=...` on the other
machines), and RLlib puts its env runners there. It writes the curve to
docs/learning-curve.png, every iteration's figures to
docs/learning-curve.csv, and prints when the mean score first reached 20
(200 ticks survived) and the best mean score.
"""

from __future__ import annotations

import argparse
import csv
import os
import time
from pathlib import Path

import ray
from ray.rllib.algorithms.ppo import PPOConfig

import gapbird.ray

ROOT = Path(__file__).resolve().parents[1]
GOAL = 20.0  # a mean score of 20: 200 ticks survived


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=30.0, help="wall-clock budget")
    parser.add_argument("--address", default=None, help="a Ray cluster to join (default: start one)")
    parser.add_argument("--env-runners", type=int, default=1)
    parser.add_argument("--envs-per-runner", type=int, default=8)
    parser.add_argument(
        "--anywhere", action="store_true", help="the plain environment: the bird may fly above the scene"
    )
    parser.add_argument("--out", type=Path, default=ROOT / "docs" / "learning-curve")
    parser.add_argument(
        "--redraw",
        action="store_true",
        help="no training: draw OUT.png again from OUT.csv (--minutes: the run's length)",
    )
    args = parser.parse_args()
    if args.redraw:
        redraw(args.out.with_suffix(".csv"), args.minutes)
        return

    if args.address:
        ray.init(address=args.address)
    else:
        ray.init(include_dashboard=False)
    if args.anywhere:
        name = gapbird.ray.register_rllib()
    else:
        name = gapbird.ray.register_rllib("Gapbird-Ceiling-v0", ceiling=True)
    config = (
        PPOConfig()
        # Episodes cut at 2,000 ticks: long enough to show a good pilot,
        # short enough that sampling never waits on one endless game.
        .environment(name, env_config={"obs_type": "state", "max_episode_ticks": 2000})
        .env_runners(
            num_env_runners=args.env_runners,
            num_envs_per_env_runner=args.envs_per_runner,
            rollout_fragment_length="auto",
        )
        .training(train_batch_size=4000, minibatch_size=500, num_epochs=8, lr=3e-4, gamma=0.99, entropy_coeff=0.005)
        .rl_module(model_config={"fcnet_hiddens": [64, 64]})
        .debugging(seed=1)
    )
    algo = config.build_algo()
    rows: list[dict[str, float]] = []
    start = time.monotonic()
    reached: tuple[float, int] | None = None
    best = float("-inf")
    try:
        while time.monotonic() - start < args.minutes * 60:
            result = algo.train()
            runners = result.get("env_runners", {})
            mean = runners.get("episode_return_mean")
            steps = int(result.get("num_env_steps_sampled_lifetime", 0))
            elapsed = time.monotonic() - start
            if mean is None or mean != mean:  # no episode ended yet
                continue
            rows.append({"seconds": round(elapsed, 1), "env_steps": steps, "mean_score": round(float(mean), 3)})
            best = max(best, float(mean))
            if reached is None and mean >= GOAL:
                reached = (elapsed, steps)
            print(f"{elapsed:7.0f} s  {steps:9d} steps  mean score {mean:7.2f}  best {best:7.2f}", flush=True)
    finally:
        algo.stop()
        ray.shutdown()

    args.out.parent.mkdir(parents=True, exist_ok=True)
    with open(args.out.with_suffix(".csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["seconds", "env_steps", "mean_score"])
        writer.writeheader()
        writer.writerows(rows)
    draw(rows, reached, args.out.with_suffix(".png"), args.minutes)
    if reached:
        print(f"mean score {GOAL} first reached after {reached[0]:.0f} s and {reached[1]} environment steps")
    else:
        print(f"mean score {GOAL} not reached within {args.minutes:.0f} minutes")
    print(
        f"best mean score of an iteration {best:.2f}, best rolling mean of {SMOOTHING} iterations "
        f"{max(smoothed([r['mean_score'] for r in rows]), default=float('nan')):.2f}; "
        f"curve in {args.out.with_suffix('.png')}"
    )


SMOOTHING = 25
"""Iterations (100,000 environment steps) in the rolling mean that the curve
draws over the raw per-iteration figures."""


def smoothed(values: list[float]) -> list[float]:
    out, total = [], 0.0
    for i, v in enumerate(values):
        total += v
        if i >= SMOOTHING:
            total -= values[i - SMOOTHING]
        out.append(total / min(i + 1, SMOOTHING))
    return out


def draw(rows: list[dict[str, float]], reached: tuple[float, int] | None, path: Path, minutes: float) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    steps = [r["env_steps"] for r in rows]
    means = [r["mean_score"] for r in rows]
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=120)
    ax.plot(steps, means, color="#2a7d2a", linewidth=0.8, alpha=0.35, label="each iteration (4,000 steps)")
    ax.plot(steps, smoothed(means), color="#1b5e1b", linewidth=2.2, label=f"rolling mean of {SMOOTHING} iterations")
    ax.axhline(GOAL, color="#999999", linestyle="--", linewidth=1)
    ax.text(
        steps[-1] if steps else 0,
        GOAL,
        f"mean score {GOAL:.0f} (200 ticks) ",
        ha="right",
        va="top",
        color="#666666",
        fontsize=9,
    )
    if reached:
        ax.axvline(reached[1], color="#cc6600", linestyle=":", linewidth=1)
        ax.text(
            reached[1],
            ax.get_ylim()[1] * 0.97,
            f" {GOAL:.0f} reached: {reached[1]:,} steps, {reached[0]:.0f} s",
            va="top",
            color="#cc6600",
            fontsize=9,
        )
    ax.set_xlabel("environment steps")
    ax.set_ylabel("mean episode score")
    ax.set_title(
        f"PPO on Gapbird-v0 (state vector, bird kept in the scene), {minutes:.0f} minutes on {os.cpu_count()} CPUs"
    )
    ax.grid(alpha=0.3)
    ax.legend(loc="upper right", fontsize=9, framealpha=0.95)
    fig.tight_layout()
    fig.savefig(path)


def redraw(csv_path: Path, minutes: float) -> None:
    """Draws the picture again from a run's CSV, without training."""
    with open(csv_path, newline="") as f:
        rows = [{k: float(v) for k, v in row.items()} for row in csv.DictReader(f)]
    reached = next(((r["seconds"], int(r["env_steps"])) for r in rows if r["mean_score"] >= GOAL), None)
    draw(rows, reached, csv_path.with_suffix(".png"), minutes)
    best = max(smoothed([r["mean_score"] for r in rows]), default=float("nan"))
    print(f"{csv_path.with_suffix('.png')}: best rolling mean {best:.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Steps per second of Gapbird's Python environments beside the peers, in one
run on one machine: GapbirdVectorEnv (the C++ batch) against Gymnasium's own
SyncVectorEnv of CartPole-v1 and EnvPool's CartPole-v1 (gymnasium API, sync
mode), the same number of environments and threads; and a single
GapbirdEnv.step in a Python loop against CartPole-v1's.

    .venv/bin/pip install ".[bench]"        # EnvPool, for the comparison
    .venv/bin/python bench/python_env.py [--envs 1024] [--threads 2] [--seconds 5]

Actions are drawn at random beforehand (the same for every environment
kind), so the figures are the environments' own cost. Results also go to
build/python_env.json.
"""

from __future__ import annotations

import argparse
import json
import os
import time
from collections.abc import Callable
from pathlib import Path

import gymnasium as gym
import numpy as np

import gapbird


def rate(step: Callable[[np.ndarray], object], actions: np.ndarray, per_call: int, seconds: float) -> float:
    """Steps per second of `step` over the action rows, cycled for `seconds`."""
    for row in actions[:8]:  # warm-up
        step(row)
    steps, start = 0, time.perf_counter()
    while True:
        for row in actions:
            step(row)
        steps += len(actions) * per_call
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return steps / elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--envs", type=int, default=1024)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    n, threads, seconds = args.envs, args.threads, args.seconds
    rng = np.random.default_rng(0)
    batch_actions = rng.integers(0, 2, (256, n)).astype(np.int64)
    single_actions = rng.integers(0, 2, 4096)
    results: dict[str, float] = {}

    def report(name: str, value: float) -> None:
        results[name] = value
        print(f"{name:55s} {value / 1e6:10.3f} M steps/s", flush=True)

    print(f"{n} environments, {threads} threads, {seconds:.0f} s each, {os.cpu_count()} processors")

    vec = gapbird.GapbirdVectorEnv(num_envs=n, threads=threads, final_states=False)
    vec.reset(seed=0)
    report(f"GapbirdVectorEnv, state, {threads} threads", rate(vec.step, batch_actions, n, seconds))
    one_thread = gapbird.GapbirdVectorEnv(num_envs=n, threads=1, final_states=False)
    one_thread.reset(seed=0)
    report("GapbirdVectorEnv, state, 1 thread", rate(one_thread.step, batch_actions, n, seconds))

    sync = gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1") for _ in range(n)])
    sync.reset(seed=0)
    report("Gymnasium SyncVectorEnv, CartPole-v1", rate(sync.step, batch_actions[:16], n, seconds))
    sync.close()

    try:
        import envpool
    except ImportError:
        print("EnvPool is not installed (pip install '.[bench]'): its figure is left out")
    else:
        pool = envpool.make("CartPole-v1", env_type="gymnasium", num_envs=n, batch_size=n, num_threads=threads)
        pool.reset()
        int_actions = batch_actions.astype(np.int32)
        report(f"EnvPool CartPole-v1, sync, {threads} threads", rate(pool.step, int_actions, n, seconds))

    for label, env_id in (("GapbirdEnv.step", "Gapbird-v0"), ("CartPole-v1 step", "CartPole-v1")):
        single = gym.make(env_id)  # both wrapped the way gym.make wraps them
        single.reset(seed=0)

        def single_step(a: np.ndarray, env: gym.Env = single) -> None:
            _, _, terminated, truncated, _ = env.step(int(a))
            if terminated or truncated:
                env.reset()

        report(f"{label} in a Python loop (gym.make)", rate(single_step, single_actions, 1, seconds))

    out = Path(__file__).resolve().parents[1] / "build" / "python_env.json"
    out.parent.mkdir(exist_ok=True)
    out.write_text(json.dumps({"envs": n, "threads": threads, "steps_per_second": results}, indent=2) + "\n")
    print(f"written to {out}")


if __name__ == "__main__":
    main()

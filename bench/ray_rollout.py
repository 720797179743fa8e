#!/usr/bin/env python3
"""Rollout throughput on Ray: the same rollout (shards of C++ batches) run in
this process, by 1 actor and by 2 actors of a local Ray instance, in one run.
Prints the steps per second of each, the scaling from 1 to 2 actors and the
cost of the actor path against the same shards stepped in-process.

    .venv/bin/pip install ".[ray]"
    .venv/bin/python bench/ray_rollout.py [--envs 1024] [--steps 1000] [--shards 4]

Each rollout steps shards x envs games `steps` times with a vectorised pilot
policy; the actor figures include everything a caller waits for (actor
start, the policy shipped, results through the object store), so the
workload is large enough for that to be a small part.
"""

from __future__ import annotations

import argparse
import json
import os
import time
from pathlib import Path

import numpy as np

os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")  # loopback only
import ray  # noqa: E402

import gapbird.ray as gray  # noqa: E402
from gapbird import pilot  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--envs", type=int, default=1024, help="games per shard")
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--shards", type=int, default=4)
    args = parser.parse_args()
    plan = dict(steps=args.steps, envs_per_shard=args.envs, shards=args.shards, seed=0, max_episode_ticks=2000)
    total = args.steps * args.envs * args.shards
    results: dict[str, float] = {}

    def report(name: str, seconds: float) -> None:
        results[name] = total / seconds
        print(f"{name:32s} {seconds:7.2f} s  {total / seconds / 1e6:7.3f} M steps/s", flush=True)

    print(
        f"{args.shards} shards x {args.envs} games x {args.steps} steps = {total:,} steps; {os.cpu_count()} processors"
    )
    start = time.perf_counter()
    local = gray.rollout_local(policy=pilot, **plan)
    report("in-process (no Ray)", time.perf_counter() - start)

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        for actors in (1, 2):
            start = time.perf_counter()
            result = gray.rollout(policy=pilot, num_actors=actors, **plan)
            report(f"{actors} actor{'s' if actors > 1 else ''}", time.perf_counter() - start)
            assert np.array_equal(result.rewards, local.rewards) and result.final_states == local.final_states
    finally:
        ray.shutdown()

    scaling = results["2 actors"] / results["1 actor"]
    overhead = 1 - results["1 actor"] / results["in-process (no Ray)"]
    print(
        f"scaling from 1 to 2 actors: {scaling:.2f}x; the actor path costs {overhead:.0%} "
        f"against stepping the same shards in-process"
    )
    out = Path(__file__).resolve().parents[1] / "build" / "ray_rollout.json"
    out.parent.mkdir(exist_ok=True)
    out.write_text(
        json.dumps(
            {"steps": total, "steps_per_second": results, "scaling": scaling, "actor_overhead": overhead}, indent=2
        )
        + "\n"
    )


if __name__ == "__main__":
    main()

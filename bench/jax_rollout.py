"""The XLA handle's cost: steps a second of a jitted, scanned rollout of N
games beside the vector env's Python loop over the same games and actions.

    taskset -c 0,1 python bench/jax_rollout.py --envs 1024 --threads 2

Both loops play given actions (drawn beforehand, a flap in ten), so the
figure is the games' steps and what each way of calling them adds; the best
of --repeats runs of each is reported.
"""

from __future__ import annotations

import argparse
import json
import time

import jax
import jax.numpy as jnp
import numpy as np

import gapbird
from gapbird.protocol import env_id_argument, settings_of


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    env_id_argument(p)
    p.add_argument("--envs", type=int, default=1024, help="games (1024)")
    p.add_argument("--threads", type=int, default=2, help="threads of the C++ batch (2)")
    p.add_argument("--steps", type=int, default=1000, help="steps of every game a run (1000)")
    p.add_argument("--repeats", type=int, default=3, help="runs of each loop; the best is kept (3)")
    p.add_argument("--obs-type", choices=["state", "grey"], default="state", help="observations (state)")
    args = p.parse_args(argv)
    if min(args.envs, args.threads, args.steps, args.repeats) < 1:
        p.error("--envs, --threads, --steps and --repeats must be positive")
    envs = gapbird.GapbirdVectorEnv(
        args.envs, threads=args.threads, **{**settings_of(args.env_id), "obs_type": args.obs_type}
    )
    actions = (np.random.default_rng(0).random((args.steps, args.envs)) < 0.1).astype(np.int32)

    def python_loop() -> float:
        envs.reset(seed=1)
        tick = time.perf_counter()
        for a in actions:
            envs.step(a)
        return time.perf_counter() - tick

    envs.reset(seed=1)
    handle, reset, step = envs.xla()

    @jax.jit
    def rollout(handle: jax.Array, actions: jax.Array) -> tuple[jax.Array, jax.Array]:
        handle, _ = reset(handle)

        def body(h: jax.Array, a: jax.Array) -> tuple[jax.Array, jax.Array]:
            h, (_, reward, *_) = step(h, a)
            return h, reward.sum()

        return jax.lax.scan(body, handle, actions)

    device_actions = jnp.asarray(actions)
    jax.block_until_ready(rollout(handle, device_actions))  # compiled before the clock starts

    def jitted() -> float:
        tick = time.perf_counter()
        jax.block_until_ready(rollout(handle, device_actions))
        return time.perf_counter() - tick

    steps = args.envs * args.steps
    loop = steps / min(python_loop() for _ in range(args.repeats))
    scan = steps / min(jitted() for _ in range(args.repeats))
    print(f"{args.envs} games x {args.steps} steps, {args.threads} threads, {args.obs_type}, {args.env_id}")
    print(f"  vector env, Python loop   {loop:12,.0f} steps/s")
    print(f"  XLA handle, jitted scan   {scan:12,.0f} steps/s   ({scan / loop:.2f} of the loop)")
    print(json.dumps({"loop_steps_per_s": round(loop), "jitted_steps_per_s": round(scan), "ratio": scan / loop}))


if __name__ == "__main__":
    main()

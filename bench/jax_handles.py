"""What many envs' XLA handles cost: the process's memory before and after
calling the handle's reset and step on each of N new envs of one id and
shape, outside jit (as a script that makes envs in a loop does) or inside
``jax.jit`` of each env's functions.

    taskset -c 0,1 python bench/jax_handles.py --envs 300
    taskset -c 0,1 python bench/jax_handles.py --envs 300 --jit

Envs that differ only by their handle share one compiled program, so the
memory a new env adds is its games', not a compilation's.
"""

from __future__ import annotations

import argparse
import json
import time

import jax
import jax.numpy as jnp

import gapbird
from gapbird.protocol import env_id_argument, settings_of


def resident_mb() -> float:
    """The process's resident memory now, in MB (Linux's /proc)."""
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * 4096 / 1e6


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    env_id_argument(p)
    p.add_argument("--envs", type=int, default=300, help="new envs, one after another (300)")
    p.add_argument("--games", type=int, default=8, help="games of each env (8)")
    p.add_argument("--jit", action="store_true", help="call jax.jit of each env's reset and step")
    args = p.parse_args(argv)
    if min(args.envs, args.games) < 1:
        p.error("--envs and --games must be positive")
    settings = settings_of(args.env_id)
    actions = jnp.zeros(args.games, jnp.int32)

    def one_env() -> gapbird.GapbirdVectorEnv:
        envs = gapbird.GapbirdVectorEnv(args.games, **settings)
        envs.reset(seed=1)
        handle, reset, step = envs.xla()
        if args.jit:
            reset, step = jax.jit(reset), jax.jit(step)
        handle, _ = reset(handle)
        jax.block_until_ready(step(handle, actions))
        return envs

    kept = [one_env()]  # the first env's compilation is in the "before" figure
    before = resident_mb()
    tick = time.perf_counter()
    kept += [one_env() for _ in range(args.envs)]
    seconds = time.perf_counter() - tick
    after = resident_mb()
    per_env = (after - before) / args.envs
    way = "jax.jit of each env's functions" if args.jit else "outside jit"
    print(f"{args.envs} new envs of {args.games} games ({args.env_id}), reset and step {way}")
    print(f"  resident memory {before:8.1f} MB before, {after:8.1f} MB after: {per_env:.3f} MB a new env")
    print(f"  {seconds / args.envs * 1e3:.2f} ms a new env")
    print(
        json.dumps(
            {"before_mb": round(before, 1), "after_mb": round(after, 1), "mb_per_env": round(per_env, 4)}
            | {"ms_per_env": round(seconds / args.envs * 1e3, 3)}
        )
    )


if __name__ == "__main__":
    main()

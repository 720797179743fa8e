"""The trainer's speed, part by part: the games alone, the jitted rollout
(the games and the policy's forward passes: the ceiling of a run's speed),
and whole rounds of PPO (rollout, advantages, update), in steps a second.

    taskset -c 0,1 python bench/train_speed.py --obs-type state
    taskset -c 0,1 python bench/train_speed.py --obs-type grey --set channels=16x32

Each figure is the best of --repeats calls of ``updates_per_call`` rounds'
worth of steps, after a call that compiles; the network's share is what the
rollout and the update add to the games' own time.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import time
from collections.abc import Callable
from typing import Any

import jax
import jax.numpy as jnp

from gapbird.protocol import settings_of
from gapbird.train import KINDS, networks, ppo
from gapbird.train.loop import make_games


def best_of(repeats: int, call: Callable[[Any], Any], state: Any) -> tuple[float, Any]:
    state = jax.block_until_ready(call(state))
    times = []
    for _ in range(repeats):
        tick = time.perf_counter()
        state = jax.block_until_ready(call(state))
        times.append(time.perf_counter() - tick)
    return min(times), state


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--obs-type", choices=list(KINDS), default="state")
    p.add_argument("--set", nargs="*", default=[], metavar="NAME=VALUE", help="settings other than the defaults")
    p.add_argument("--repeats", type=int, default=3, help="timed calls of each part (3)")
    args = p.parse_args(argv)
    kind = KINDS[args.obs_type]
    fields = {f.name: f for f in dataclasses.fields(kind)}
    given: dict[str, Any] = {}
    for item in args.set:
        name, _, text = item.partition("=")
        default: Any = fields[name].default
        given[name] = tuple(int(v) for v in text.split("x")) if isinstance(default, tuple) else type(default)(text)
    settings = kind(**given)
    envs = make_games(settings)
    handle, _, step = envs.xla()
    optimizer = ppo.optimizer(settings)
    params = networks.init(jax.random.PRNGKey(0), settings)
    obs = jnp.asarray(envs._batch.observations())
    state = ppo.TrainState(
        params, optimizer.init(params), handle, obs, jnp.ones(settings.envs, bool), jax.random.PRNGKey(1)
    )
    frame_skip = int(settings_of(settings.env_id)["frame_skip"])
    k = settings.updates_per_call
    steps = settings.steps_per_update * k
    zeros = jnp.zeros(settings.envs, jnp.int32)

    def games(s: ppo.TrainState) -> ppo.TrainState:
        def one(h: jax.Array, _: None) -> tuple[jax.Array, None]:
            return step(h, zeros)[0], None

        return s._replace(handle=jax.lax.scan(one, s.handle, None, settings.rollout * k)[0])

    collect = ppo.make_collect(settings, step, frame_skip)
    one_round = ppo.make_round(settings, step, optimizer, frame_skip)
    parts = {
        "games alone": jax.jit(games),
        "rollout (games and forward passes)": jax.jit(
            lambda s: jax.lax.scan(lambda c, _: (collect(c)[0], None), s, None, k)[0]
        ),
        "whole rounds (updates included)": jax.jit(lambda s: jax.lax.scan(one_round, s, None, k)[0]),
    }
    figures: dict[str, Any] = {
        "obs_type": settings.obs_type,
        "settings": {k: v for k, v in settings.record().items() if k in given or k in ("envs", "rollout", "threads")},
        "cores": len(os.sched_getaffinity(0)),
        "jax": jax.__version__,
    }
    seconds = {}
    for name, call in parts.items():
        seconds[name], state = best_of(args.repeats, call, state)
        figures[name] = round(steps / seconds[name])
        print(f"{name:38s} {figures[name]:>12,} steps/s")
    game_share = seconds["games alone"] / seconds["whole rounds (updates included)"]
    figures["network_share"] = round(1 - game_share, 3)
    print(f"the network's share of a round (forward passes and update): {figures['network_share']:.1%}")
    print(json.dumps(figures))
    envs.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Where an agent dies: deaths per 100 pipes met at low openings (the
opening's top at y >= 500, where the ground at 800 is the real floor), at
scroll speed >= 10 and elsewhere, beside par's on the same seeds (par's
closed-loop games replayed). Prints a table and one line of JSON.

    python bench/deaths.py --agent state --seeds 1000000000300-1000000000399 [--par] [--jobs 14]

A pipe is met when the bird passes it or dies at it: the next pipe ahead at
each step (the state vector's pipe1), counted once; a death is charged to
the pipe ahead at the step before it and to the scroll speed then.
"""

from __future__ import annotations

import argparse
import json
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np

import gapbird
from gapbird import agent as agents
from gapbird.benchmark import parse_seeds
from gapbird.envs import OBSERVATION_NAMES
from gapbird.protocol import env_id_argument, settings_of

LOW_TOP = 500.0  # px: an opening whose top is this low has the ground as its floor
FAST = 10.0  # px a tick of scroll
COLUMN = {name: i for i, name in enumerate(OBSERVATION_NAMES)}
KINDS: tuple[str, ...] = ("low", "fast", "other", "all")
"""Low openings and high speeds overlap; "other" is neither."""


KINDS = ("low", "fast", "other", "all")
"""Low openings and high speeds overlap; "other" is neither."""


@dataclass
class Tally:
    pipes: dict[str, int] = field(default_factory=lambda: dict.fromkeys(KINDS, 0))
    deaths: dict[str, int] = field(default_factory=lambda: dict.fromkeys(KINDS, 0))
    ticks_fast: int = 0
    ticks: int = 0

    def add(self, other: Tally) -> None:
        for k in self.pipes:
            self.pipes[k] += other.pipes[k]
            self.deaths[k] += other.deaths[k]
        self.ticks_fast += other.ticks_fast
        self.ticks += other.ticks

    def rates(self) -> dict[str, float | None]:
        return {k: (100 * self.deaths[k] / self.pipes[k] if self.pipes[k] else None) for k in self.pipes}


def kinds(state_obs: np.ndarray) -> list[str]:
    low = state_obs[COLUMN["pipe1_top"]] * 960 >= LOW_TOP
    fast = state_obs[COLUMN["scroll_speed"]] * 7 >= FAST
    return [k for k, on in (("low", low), ("fast", fast), ("other", not (low or fast)), ("all", True)) if on]


def tally_games(state_rows: Sequence[Sequence[np.ndarray]], ended_by_crash: Sequence[bool], frame_skip: int) -> Tally:
    """One tally of games, each given as its state vectors a step (the last
    the one before the end) and whether it ended in a crash."""
    t = Tally()
    for rows, crashed in zip(state_rows, ended_by_crash, strict=True):
        previous_x = np.inf
        for obs in rows:
            x = obs[COLUMN["pipe1_x"]]
            if x > previous_x + 0.05:  # the pipe ahead changed: a new pipe met
                for k in kinds(obs):
                    t.pipes[k] += 1
            previous_x = x
            fast = obs[COLUMN["scroll_speed"]] * 7 >= FAST
            t.ticks += frame_skip
            t.ticks_fast += frame_skip * int(fast)
        if len(rows):
            for k in kinds(rows[0]):  # the first pipe
                t.pipes[k] += 1
            for k in kinds(rows[-1]) if crashed else []:
                t.deaths[k] += 1
    return t


def play_agent(agent: agents.Agent, seeds: Sequence[int], env_id: str, threads: int) -> Tally:
    rules = settings_of(env_id)
    seen = gapbird.GapbirdVectorEnv(len(seeds), threads=threads, **{**rules, **agent.env_options})
    state = gapbird.GapbirdVectorEnv(len(seeds), threads=threads, **rules)
    obs, _ = seen.reset(seed=list(seeds))
    vec, _ = state.reset(seed=list(seeds))
    rows: list[list[np.ndarray]] = [[] for _ in seeds]
    crashed = [False] * len(seeds)
    live = np.ones(len(seeds), bool)
    while live.any():
        actions = np.asarray(agent.act(obs), dtype=np.uint8)
        for i in np.flatnonzero(live):
            rows[i].append(vec[i].copy())
        obs, _, terminated, truncated, _ = seen.step(actions)
        vec, _, terminated_too, _, _ = state.step(actions)
        assert np.array_equal(terminated, terminated_too)
        ended = live & (terminated | truncated)
        for i in np.flatnonzero(ended):
            crashed[i] = bool(terminated[i])
        live &= ~ended
    return tally_games(rows, crashed, int(rules["frame_skip"]))


def play_par(seeds: Sequence[int], env_id: str, jobs: int) -> Tally:
    rules = settings_of(env_id)

    def one(seed: int) -> Tally:
        game = gapbird.par(seed, env_id=env_id)
        env = gapbird.GapbirdEnv(**rules)
        obs, _ = env.reset(seed=seed)
        rows, crashed = [], False
        for action in game.actions:
            rows.append(obs.copy())
            obs, _, terminated, truncated, _ = env.step(int(action))
            if terminated or truncated:
                crashed = bool(terminated)
                break
        return tally_games([rows], [crashed], int(rules["frame_skip"]))

    total = Tally()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for t in pool.map(one, seeds):
            total.add(t)
    return total


def summary(name: str, t: Tally) -> dict[str, object]:
    rates = t.rates()
    return {
        "player": name,
        "pipes": t.pipes,
        "deaths": t.deaths,
        "deaths_per_100_pipes": {k: None if v is None else round(v, 3) for k, v in rates.items()},
        "share_of_ticks_fast": round(t.ticks_fast / max(t.ticks, 1), 4),
    }


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--agent", default="state", help="a policy.npz or a shipped agent's name (state)")
    env_id_argument(p)
    p.add_argument("--seeds", type=parse_seeds, default="1000000000300-1000000000399", help="(test seeds 300-399)")
    p.add_argument("--par", action="store_true", help="also par's games on the same seeds (seconds each)")
    p.add_argument("--jobs", type=int, default=2, help="threads (2)")
    args = p.parse_args(argv)
    agent = agents.load(args.agent)
    rows = [summary(args.agent, play_agent(agent, args.seeds, args.env_id, args.jobs))]
    if args.par:
        rows.append(summary("par", play_par(args.seeds, args.env_id, args.jobs)))
    print("deaths / pipes met = deaths per 100 pipes")
    print(f"{'player':32s} {'low openings':>17s} {'speed >= 10':>17s} {'neither':>17s} {'all':>17s}  ticks fast")
    for r in rows:
        d = r["deaths_per_100_pipes"]
        pipes, deaths = r["pipes"], r["deaths"]
        cells = [
            f"{deaths[k]}/{pipes[k]}={'-' if d[k] is None else format(d[k], '.2f')}"  # type: ignore[index]
            for k in KINDS
        ]
        print(
            f"{str(r['player'])[-32:]:32s} "
            + " ".join(f"{c:>17s}" for c in cells)
            + f"  {r['share_of_ticks_fast']:.1%}"
        )
    print(json.dumps({"env_id": args.env_id, "seeds": len(args.seeds), "rows": rows}))


if __name__ == "__main__":
    main()

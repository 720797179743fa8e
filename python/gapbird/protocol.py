"""A protocol is an id: the registered ids' rules, and the one way to play
an agent by them.

Every tool plays by an id (``--env-id``, Gapbird-v2 unless given): the id
fixes the rules (the ceiling rule, the tick limit, the frame skip, the sticky
actions), an agent chooses only what it observes (``OBSERVED``). The ids and
their settings are the C++ env's (``_gapbird.ENV_IDS``), the one place they
are written; ``play`` is the one loop that scores a player, for the
benchmark, the trainer's evaluations and the examples alike.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from gapbird import _gapbird
from gapbird.envs import DEFAULTS, ENV_IDS, GapbirdVectorEnv

Policy = Callable[[np.ndarray], npt.ArrayLike]
"""A player: the observations of a batch of games to their actions (0 or 1 each)."""

DEFAULT_ENV_ID: str = _gapbird.BENCHMARK_ID
"""The benchmark's id (``Gapbird-v2``), every tool's default: the C++ env's, beside its ids."""

OBSERVED: tuple[str, ...] = ("obs_type", "grey_size", "frame_stack")
"""The settings an agent may choose under any id: what it observes."""


def check_env_id(env_id: Any) -> str:
    """``env_id`` if it is a registered id; a ValueError that lists them otherwise."""
    if not isinstance(env_id, str) or env_id not in ENV_IDS:
        raise ValueError(f"env_id: expected one of {', '.join(ENV_IDS)}, given {env_id!r}")
    return env_id


def settings_of(env_id: str) -> dict[str, Any]:
    """Every setting of a game under ``env_id``: the defaults with what the id fixes."""
    return {**DEFAULTS, **ENV_IDS[check_env_id(env_id)]}


def tick_limit(env_id: str) -> int:
    """The ticks a game under ``env_id`` lasts at most."""
    return int(settings_of(env_id)["max_episode_ticks"])


def observed(options: dict[str, Any] | None) -> dict[str, Any]:
    """Of an agent's env options, what it observes (the id sets the rest)."""
    return {k: v for k, v in (options or {}).items() if k in OBSERVED}


def env_id_argument(parser: argparse.ArgumentParser, default: str = DEFAULT_ENV_ID) -> None:
    """``--env-id ID``, the same flag in every command."""
    parser.add_argument(
        "--env-id",
        default=default,
        choices=list(ENV_IDS),
        metavar="ID",
        help=f"the protocol, a registered id: {', '.join(ENV_IDS)} ({default})",
    )


def id_of_options(options: dict[str, Any]) -> str | None:
    """The id whose protocol a policy file of 0.3.0 was trained under, read off
    the frame skip and sticky probability it recorded (those files name no id)."""
    skip = options.get("frame_skip", 1)
    sticky = options.get("repeat_action_probability", 0.0)
    for env_id, fixes in ENV_IDS.items():
        if (
            fixes.get("frame_skip", 1) == skip
            and fixes.get("repeat_action_probability", 0.0) == sticky
            and (fixes.get("ceiling", False))
        ):
            return env_id
    return None


# ---- playing --------------------------------------------------------------------------


@dataclass(frozen=True)
class Scores:
    """One player's games under an id: a final score, tick count and step
    count a seed, each game counted from its reset to its first end."""

    env_id: str
    seeds: tuple[int, ...]
    scores: npt.NDArray[np.float64]
    ticks: npt.NDArray[np.int64]

    @property
    def mean(self) -> float:
        return float(np.mean(self.scores))

    @property
    def standard_error(self) -> float:
        """Of the mean: how far another draw of as many seeds may move it."""
        if len(self.scores) < 2:
            return float("nan")
        return float(np.std(self.scores, ddof=1) / np.sqrt(len(self.scores)))

    @property
    def median(self) -> float:
        return float(np.median(self.scores))

    @property
    def reached_limit(self) -> float:
        """The share of games played to the id's tick limit without a crash."""
        return float(np.mean(self.ticks >= tick_limit(self.env_id)))

    def summary(self) -> dict[str, float]:
        return {
            "mean": round(self.mean, 3),
            "standard_error": round(self.standard_error, 3),
            "median": round(self.median, 3),
            "reached_limit": self.reached_limit,
        }


def play(
    policy: Policy,
    seeds: Sequence[int],
    env_id: str = DEFAULT_ENV_ID,
    observe: dict[str, Any] | None = None,
    threads: int = 1,
) -> Scores:
    """Every seed's game under ``env_id``, played by ``policy`` all at once,
    each to its first end.

    Args:
        policy: observations of a batch of games to their actions.
        seeds: one game a seed.
        env_id: the protocol the games are played by.
        observe: what the policy observes (``obs_type``, ``grey_size``,
            ``frame_stack``); any other key is an error, the id sets the rest.
        threads: the threads that step the games.
    """
    extra = sorted(set(observe or {}) - set(OBSERVED))
    if extra:
        raise ValueError(f"observe: {env_id} fixes {', '.join(extra)}; a player chooses only {', '.join(OBSERVED)}")
    games = GapbirdVectorEnv(len(seeds), threads=threads, **{**settings_of(env_id), **(observe or {})})
    scores, ticks = first_episodes(policy, games, seeds)
    return Scores(env_id, tuple(int(s) for s in seeds), scores, ticks)


def first_episodes(
    policy: Policy, games: GapbirdVectorEnv, seeds: Sequence[int]
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """Game i of ``games`` reset with ``seeds[i]`` and played by ``policy``, all at
    once, each to its first end; their scores and tick counts. Closes ``games``.

    Raises:
        TypeError, ValueError: the policy gave anything but one action a game,
            each 0 or 1 (an integer or a bool): never cast into one.
    """
    scores = np.zeros(len(seeds))
    ticks = np.zeros(len(seeds), dtype=np.int64)
    done = np.zeros(len(seeds), dtype=bool)
    try:
        obs, _ = games.reset(seed=list(seeds))
        step = 0
        while not done.all():
            obs, _, _, _, infos = games.step(checked_actions(policy(obs), seeds, step))
            step += 1
            if "_episode_score" in infos:
                first = infos["_episode_score"] & ~done
                scores[first] = infos["episode_score"][first]
                ticks[first] = infos["episode_ticks"][first]
                done |= first
    finally:
        games.close()
    return scores, ticks


def checked_actions(given: npt.ArrayLike, seeds: Sequence[int], step: int) -> npt.NDArray[np.uint8]:
    """A policy's actions for the games of ``seeds`` at ``step``, as uint8; a
    TypeError or ValueError naming the game, its seed and the step otherwise.
    A cast would turn 256 or 0.9 into 0 and -255 into a flap, and score a game
    the policy never chose."""
    actions = np.asarray(given)
    if actions.shape != (len(seeds),):
        expected = f"{len(seeds)} actions (one a game)"
        raise ValueError(f"policy: expected {expected} at step {step}, given shape {actions.shape}")
    if actions.dtype.kind not in "biu":
        raise TypeError(f"policy: expected actions 0 or 1 as integers or bools at step {step}, given {actions.dtype}")
    wrong = np.flatnonzero((actions != 0) & (actions != 1))
    if wrong.size:
        game = int(wrong[0])
        raise ValueError(
            f"policy: game {game} (seed {seeds[game]}) was given {actions[game]} at step {step}; expected 0 or 1"
        )
    return actions.astype(np.uint8)


def random_policy(seed: int = 0) -> Policy:
    """Random play from one seeded generator shared by the whole batch: each
    step each game flaps with probability one half. A game's actions depend
    on the games beside it; ``random_play`` gives each game its own."""
    rng = np.random.default_rng(seed)
    return lambda obs: rng.integers(0, 2, size=len(obs), dtype=np.uint8)


def random_play(seeds: Sequence[int]) -> Policy:
    """Random play on the games of ``seeds``, in that order (as ``play`` resets
    them): each step game i flaps with probability one half, drawn from a
    generator of its own seeded with ``seeds[i]``. So each game, and its
    score, is its seed's alone, whatever the order and company of the seeds:
    the random play every par-normalised score is measured from."""
    generators = [np.random.default_rng(int(seed)) for seed in seeds]
    block = 256  # steps drawn at once, a block per game
    drawn = np.zeros((len(seeds), block), dtype=np.uint8)
    at = block

    def act(obs: np.ndarray) -> npt.NDArray[np.uint8]:
        nonlocal drawn, at
        if len(obs) != len(seeds):
            raise ValueError(f"random play of {len(seeds)} seeds: given {len(obs)} observations")
        if at == block:
            for row, generator in zip(drawn, generators, strict=True):
                row[:] = generator.integers(0, 2, size=block, dtype=np.uint8)
            at = 0
        at += 1
        return drawn[:, at - 1].copy()

    return act

"""Par: how long a game can be survived, found by a planner that sees the
whole game (the world, the pick-ups to come, the random draws), under the
ceiling rule; and a key schedule that survives that long. docs/env.md
explains the search and when its answer is exact rather than a lower bound."""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from gapbird import _gapbird
from gapbird.envs import DEFAULTS, EVALUATION_TICKS, MAX_SEED, TEACHER_HORIZON, TEACHER_MARGIN, EnvSnapshot, check_int


@dataclass(frozen=True)
class ParResult:
    """The best game the planner found.

    ``ticks``: ticks survived (the last one the game-over one when ``over``);
    ``score``: that game's final score; ``actions``: one a step (uint8, 1 =
    a flap; one a tick without frame skip), so replaying them in a
    ``GapbirdEnv(ceiling=True)`` of the same settings, reset with the same
    seed, plays the same game; ``reached_limit``: all ``max_episode_ticks``
    played; ``exact``: the survival is the longest possible (else a lower
    bound; never exact with sticky actions)."""

    ticks: int
    score: float
    actions: npt.NDArray[np.uint8]
    over: bool
    reached_limit: bool
    exact: bool

    def keys(self) -> str:
        """The schedule in ``gapbird-sim --keys`` syntax (empty: no key)."""
        return ",".join(f"{t}:space" for t in np.flatnonzero(self.actions))


def par(
    seed: int = 0,
    max_episode_ticks: int = EVALUATION_TICKS,
    bonus: bool = DEFAULTS["bonus"],
    script: Sequence[int | float] | None = DEFAULTS["script"],
    state: _gapbird.State | str | None = None,
    frame_skip: int = DEFAULTS["frame_skip"],
    repeat_action_probability: float = DEFAULTS["repeat_action_probability"],
    *,
    max_episode_steps: int | None = None,
) -> ParResult:
    """Par of the game ``GapbirdEnv(bonus=..., script=...).reset(seed=seed)``
    plays (or, given ``state``, of that world with the draws of ``seed``).

    Args:
        seed: the game's seed (unused for its draws under ``script``).
        max_episode_ticks: the ticks par plays at most.
        bonus: the game setting of the same name.
        script: the game setting of the same name.
        state: a world (or its printed form) to start from instead of a new one.
        frame_skip: par flaps only where a step of this many ticks starts.
        repeat_action_probability: with sticky actions, par is the closed-loop
            planner's game: it sees the world and the game's draws but not the
            sticky draws, and plans again from what happened (a lower bound).
        max_episode_steps: 0.2.0's name of ``max_episode_ticks``; deprecated.

    Returns:
        The best game found. The interpreter lock is released while the
        planner runs, so threads can plan several seeds at once.
    """
    if max_episode_steps is not None:
        warnings.warn("par: max_episode_steps is deprecated; use max_episode_ticks", FutureWarning, stacklevel=2)
        max_episode_ticks = max_episode_steps
    seed = check_int("seed", seed, 0, MAX_SEED)
    start = _gapbird.read_state(state) if isinstance(state, str) else state
    ticks, score, actions, over, reached_limit, exact = _gapbird.par(
        seed,
        start,
        max_episode_ticks=max_episode_ticks,
        bonus=bonus,
        script=script,
        frame_skip=frame_skip,
        repeat_action_probability=repeat_action_probability,
    )
    return ParResult(int(ticks), float(score), actions, bool(over), bool(reached_limit), bool(exact))


def par_actions(
    snapshots: Sequence[EnvSnapshot | str],
    *,
    threads: int = 1,
    horizon: int = TEACHER_HORIZON,
    margin: float = TEACHER_MARGIN,
    **settings: Any,
) -> npt.NDArray[np.uint8]:
    """Par as a teacher: the action the closed-loop planner would take in each
    snapshot's world, for a student to imitate (``GapbirdVectorEnv.par_actions``
    labels a vector env's games where they stand).

    Each label is the first action of a plan ``horizon`` ticks long that
    keeps ``margin`` pixels of room where it can (the longest survival where
    it cannot), made with the world's own draws but not the sticky ones.

    Args:
        snapshots: games saved by ``save()`` of an env with these settings.
        threads: threads that plan (the interpreter lock is released).
        horizon: ticks each plan looks ahead.
        margin: pixels of room a plan keeps when it can.
        settings: the game settings of the env the snapshots came from
            (``frame_skip`` decides where a plan may flap).

    Returns:
        One action a snapshot (uint8); 0 for a game whose episode is over.
    """
    texts = [s.text if isinstance(s, EnvSnapshot) else s for s in snapshots]
    return _gapbird.par_actions(texts, threads, horizon, margin, **settings)

"""Par: how long a game can be survived, found by a planner that sees the
whole game (the world, the pick-ups to come, the random draws), under the
ceiling rule; and a key schedule that survives that long. docs/env.md
explains the search and when its answer is exact rather than a lower bound."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from gapbird import _gapbird
from gapbird.envs import DEFAULTS, EVALUATION_STEPS, MAX_SEED, check_int


@dataclass(frozen=True)
class ParResult:
    """The best game the planner found.

    ``ticks``: ticks survived (the last one the game-over one when ``over``);
    ``score``: that game's final score; ``actions``: one a tick (uint8, 1 =
    space before the tick), so replaying them in ``GapbirdEnv(ceiling=True)``
    reaches the same tick count; ``reached_limit``: all ``max_episode_steps`` played;
    ``exact``: the survival is the longest possible (else a lower bound)."""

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
    max_episode_steps: int = EVALUATION_STEPS,
    bonus: bool = DEFAULTS["bonus"],
    script: Sequence[int | float] | None = DEFAULTS["script"],
    state: _gapbird.State | str | None = None,
) -> ParResult:
    """Par of the game ``GapbirdEnv(bonus=..., script=...).reset(seed=seed)``
    plays (or, given ``state``, of that world with the draws of ``seed``).

    Args:
        seed: the game's seed (unused for its draws under ``script``).
        max_episode_steps: the ticks par plays at most.
        bonus, script: the game settings of the same names.
        state: a world (or its printed form) to start from instead of a new one.

    Returns:
        The best game found. The interpreter lock is released while the
        planner runs, so threads can plan several seeds at once.
    """
    seed = check_int("seed", seed, 0, MAX_SEED)
    start = _gapbird.read_state(state) if isinstance(state, str) else state
    ticks, score, actions, over, reached_limit, exact = _gapbird.par(
        seed, start, max_episode_steps=max_episode_steps, bonus=bonus, script=script
    )
    return ParResult(int(ticks), float(score), actions, bool(over), bool(reached_limit), bool(exact))

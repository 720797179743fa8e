"""Seeds, as every reset reads them: the vector env's Python reset and the
XLA handle's reset inside jit take the same seeds, checked by the same rule.

A seed is an integer from 0 to 2**64 - 1. A vector reset takes one (game i
gets seed + i) or one a game, each an integer or None (that game's draws go
on; at a first reset it draws its seed from the env's generator).
"""

from __future__ import annotations

from typing import Any

import numpy as np

MAX_SEED = 2**64 - 1


def seed_from(rng: np.random.Generator) -> int:
    """A seed drawn for a game that a first reset gives none."""
    return int(rng.integers(0, 2**63))


def _is_integer(value: Any) -> bool:
    # Python ints and NumPy's integer scalars; bools are not counts or seeds.
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def check_int(name: str, value: Any, low: int, high: int) -> int:
    """``value`` as an int from ``low`` to ``high``; a TypeError or ValueError
    that names it otherwise. For what is not a game setting (seeds, counts of
    a rollout): the settings are checked by the C++ env."""
    if not _is_integer(value):
        raise TypeError(f"{name}: expected an integer, given {value!r} ({type(value).__name__})")
    number = int(value)
    if not low <= number <= high:
        raise ValueError(f"{name}: expected an integer from {low} to {high}, given {number}")
    return number


def check_seeds(seed: Any, num_envs: int) -> int | list[int | None]:
    """A vector reset's seed: one integer (game i gets seed + i, all within 0
    to 2**64 - 1) or a sequence of one a game, each an integer or None (as
    Gymnasium's vector envs take: that game's draws go on, or a first reset
    draws its seed)."""
    if isinstance(seed, (str, bytes)):
        raise TypeError(f"seed: expected an integer or a sequence of {num_envs} integers, given {seed!r}")
    if _is_integer(seed):
        return check_int("seed", seed, 0, MAX_SEED - (num_envs - 1))
    try:
        seeds = list(seed)
    except TypeError:
        raise TypeError(f"seed: expected an integer or a sequence of {num_envs} integers, given {seed!r}") from None
    if len(seeds) != num_envs:
        raise ValueError(f"seed: expected {num_envs} seeds, one a game, given {len(seeds)}")
    return [None if s is None else check_int(f"seed[{i}]", s, 0, MAX_SEED) for i, s in enumerate(seeds)]

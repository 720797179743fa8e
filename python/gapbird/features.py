"""What an agent may compute from the state vector before its network.

The state vector gives each opening's bottom as its gap + 280 px, which for
low openings lies below the ground at 800 px: the real floor is the ground.
``clearances`` adds what the bird has room for, in units of 100 px: above it
to each opening's top, below it to each opening's floor (the opening's
bottom or the ground, whichever is higher) and to the ground, and the same
floor clearances after one step of ``frame_skip`` ticks without a flap, at
the speed the bird has. An agent that uses a transform names it in its
layers (``{"type": "features", "name": "clearances"}``), and the benchmark
plays it with the policy: the env's observation is unchanged.

Each transform is written once, over an array module (NumPy for the agent,
``jax.numpy`` for the trainer), so the agent and the network it was trained
as compute the same numbers.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from gapbird import _gapbird

_COLUMN = {name: i for i, name in enumerate(_gapbird.OBSERVATION_NAMES)}
SCENE, GROUND, BIRD_HEIGHT, GRAVITY, SPEED_SCALE = 960.0, 800.0, 57.0, 1.3, 15.0
UNIT = 100.0  # px: the clearances' unit
STEP_TICKS = 4  # the benchmark's frame skip: the step the look ahead spans


def clearances(obs: Any, xp: Any) -> Any:
    """The state vector (N, 18) with 7 clearances after it (N, 25)."""
    y = obs[..., _COLUMN["bird_y"]] * SCENE
    bottom = y + BIRD_HEIGHT
    speed = obs[..., _COLUMN["bird_speed"]] * SPEED_SCALE
    # Falling freely for a step: y + k v + g (0 + 1 + ... + k - 1).
    later = bottom + STEP_TICKS * speed + GRAVITY * STEP_TICKS * (STEP_TICKS - 1) / 2
    extra = []
    for pipe in ("pipe1", "pipe2"):
        top = obs[..., _COLUMN[f"{pipe}_top"]] * SCENE
        floor = xp.minimum(obs[..., _COLUMN[f"{pipe}_bottom"]] * SCENE, GROUND)
        extra += [y - top, floor - bottom, floor - later]
    extra.append(GROUND - bottom)
    added = xp.stack(extra, axis=-1) * (1.0 / UNIT)
    return xp.concatenate([obs, added.astype(obs.dtype)], axis=-1)


TRANSFORMS: dict[str, tuple[Callable[[Any, Any], Any], int]] = {"clearances": (clearances, 7)}
"""Each transform by name, with the entries it adds to the state vector."""


def added(name: str) -> int:
    """The entries the transform ``name`` adds (0 for ``"none"``)."""
    return 0 if name == "none" else TRANSFORMS[name][1]


def apply(name: str, obs: Any, xp: Any) -> Any:
    """The transform ``name`` of a batch of state vectors."""
    if name not in TRANSFORMS:
        raise ValueError(f"features: unknown transform {name!r}; the transforms are {', '.join(TRANSFORMS)}")
    return TRANSFORMS[name][0](obs, xp)

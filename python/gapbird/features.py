"""What an agent may compute from the state vector before its network.

The state vector gives each opening's bottom as its gap + 280 px, which for
low openings lies below the ground at 800 px: the real floor is the ground.
``clearances`` adds what the bird has room for, in units of 100 px: above it
to each opening's top, below it to each opening's floor (the opening's
bottom or the ground, whichever is higher) and to the ground, and the same
floor clearances after one step of ``frame_skip`` ticks without a flap, at
the speed the bird has; ``timing`` adds when each pipe and the nearest
pick-up reach the bird at the scroll speed in force; ``margins`` adds the
room left when a flap comes a tick late (sticky actions delay flaps). An
agent that uses a transform names it in its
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
SCENE_WIDTH, BIRD_WIDTH, PIPE_WIDTH, SCROLL_SCALE = 640.0, 81.0, 104.0, 7.0
UNIT = 100.0  # px: the clearances' unit
TICKS_UNIT = 30.0  # ticks: the timings' unit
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


def timing(obs: Any, xp: Any) -> Any:
    """The clearances (N, 25) and when things reach the bird (N, 30): the
    ticks until each pipe's front reaches the bird's front and until its
    back passes the bird's back, and until the nearest pick-up arrives, at
    the scroll speed in force (in units of 30 ticks). A distance over a
    speed is what a small network finds hardest to make, and the speed
    changes with every pick-up touched."""
    speed = xp.maximum(obs[..., _COLUMN["scroll_speed"]] * SCROLL_SCALE, 1.0)
    extra = []
    for pipe in ("pipe1", "pipe2"):
        x = obs[..., _COLUMN[f"{pipe}_x"]] * SCENE_WIDTH  # its left edge, from the bird's left edge
        extra += [(x - BIRD_WIDTH) / speed, (x + PIPE_WIDTH) / speed]
    extra.append(obs[..., _COLUMN["pickup1_x"]] * SCENE_WIDTH / speed)
    added = xp.clip(xp.stack(extra, axis=-1) * (1.0 / TICKS_UNIT), -2.0, 4.0)
    return xp.concatenate([clearances(obs, xp), added.astype(obs.dtype)], axis=-1)


FLAP_RISE = sum(SPEED_SCALE - GRAVITY * k for k in range(12))  # px: a flap's rise to its top, about 90


def margins(obs: Any, xp: Any) -> Any:
    """The timings (N, 30) and the room left when a flap comes late (N, 40):
    a sticky tick delays a flap, and a bird falling at 35 px a tick loses 35
    px to it. For each of the next two openings: its floor's clearance below
    the lowest point the bird reaches if it flaps now but a tick late, and
    if it flaps at the next step but a tick late; its top's clearance above
    the highest point of a flap made now, and of the rise the bird already
    has. And the ground's clearance for the two late flaps."""
    y = obs[..., _COLUMN["bird_y"]] * SCENE
    bottom = y + BIRD_HEIGHT
    v = obs[..., _COLUMN["bird_speed"]] * SPEED_SCALE
    low_now = bottom + v  # falling one tick before the flap takes
    low_next = bottom + 5 * v + 10 * GRAVITY  # a step of free fall, then a tick more
    rising = xp.maximum(-v, 0.0)
    rise = rising * rising / (2 * GRAVITY)  # what the bird still climbs without a flap
    extra = []
    for pipe in ("pipe1", "pipe2"):
        top = obs[..., _COLUMN[f"{pipe}_top"]] * SCENE
        floor = xp.minimum(obs[..., _COLUMN[f"{pipe}_bottom"]] * SCENE, GROUND)
        extra += [floor - low_now, floor - low_next, y - FLAP_RISE - top, y - rise - top]
    extra += [GROUND - low_now, GROUND - low_next]
    added = xp.clip(xp.stack(extra, axis=-1) * (1.0 / UNIT), -10.0, 10.0)
    return xp.concatenate([timing(obs, xp), added.astype(obs.dtype)], axis=-1)


TRANSFORMS: dict[str, tuple[Callable[[Any, Any], Any], int]] = {
    "clearances": (clearances, 7),
    "timing": (timing, 12),
    "margins": (margins, 22),
}
"""Each transform by name, with the entries it adds to the state vector."""


def added(name: str) -> int:
    """The entries the transform ``name`` adds (0 for ``"none"``)."""
    return 0 if name == "none" else TRANSFORMS[name][1]


def apply(name: str, obs: Any, xp: Any) -> Any:
    """The transform ``name`` of a batch of state vectors (``"none"``: as they are)."""
    if name == "none":
        return obs
    if name not in TRANSFORMS:
        raise ValueError(f"features: unknown transform {name!r}; the transforms are {', '.join(TRANSFORMS)}")
    return TRANSFORMS[name][0](obs, xp)

"""Gapbird for Python: the exact game model, and Gymnasium environments.

The model is the game's own C++ code, bound::

    import gapbird
    gapbird.seed(7)
    s = gapbird.initial_state()
    while not gapbird.invalid_state(s):
        s = gapbird.next_state(gapbird.change(s, " ") if s.bird[0] > 450 else s)
    print(s)                      # the same line the game prints

The environments are registered with Gymnasium on import::

    import gymnasium, gapbird
    env = gymnasium.make("Gapbird-v0")                       # GapbirdEnv
    envs = gymnasium.make_vec("Gapbird-v0", num_envs=1024,   # GapbirdVectorEnv
                              vectorization_mode="vector_entry_point", threads=2)

The contract (actions, reward, observations, seeding, autoreset, save and
restore) is in docs/env.md of the repository.
"""

from __future__ import annotations

from collections.abc import Iterable

from gapbird._gapbird import (
    FPS,
    FRAME_HEIGHT,
    FRAME_WIDTH,
    OBSERVATION_HIGH,
    OBSERVATION_LOW,
    OBSERVATION_NAMES,
    OBSERVATION_SIZE,
    OBS_TYPES,
    GameError,
    ImageError,
    State,
    StateReadError,
    WindowError,
    change,
    draw_frame,
    initial_state,
    invalid_state,
    next_state,
    read_state,
    seed,
)
from gapbird import _gapbird

__all__ = [
    "FPS",
    "FRAME_HEIGHT",
    "FRAME_WIDTH",
    "OBSERVATION_HIGH",
    "OBSERVATION_LOW",
    "OBSERVATION_NAMES",
    "OBSERVATION_SIZE",
    "OBS_TYPES",
    "GameError",
    "GapbirdEnv",
    "GapbirdVectorEnv",
    "EnvSnapshot",
    "ImageError",
    "State",
    "StateReadError",
    "WindowError",
    "change",
    "draw_frame",
    "initial_state",
    "invalid_state",
    "next_state",
    "par",
    "ParResult",
    "pilot",
    "read_state",
    "register_envs",
    "scripted",
    "seed",
]


def _state_from_text(text: str) -> State:
    # What pickle calls to make a State again (a plain function, found by name).
    return read_state(text)


class scripted:
    """Scripted random draws, as ``gapbird-sim --script``: from the call on,
    every draw of the uniform source hands out the next value (the last one
    repeats, an empty script gives 0), and sampling prescribes its list and
    consumes nothing. As a context manager, the normal sources come back when
    the block ends::

        with gapbird.scripted([10, 20, 1000]):
            s = gapbird.next_state(gapbird.initial_state())
    """

    def __init__(self, values: Iterable[int | float]) -> None:
        _gapbird.make_predictive(list(values))

    def __enter__(self) -> scripted:
        return self

    def __exit__(self, *exc: object) -> None:
        _gapbird.remove_predictive()


from gapbird.envs import EnvSnapshot, GapbirdEnv, GapbirdVectorEnv, register_envs  # noqa: E402
from gapbird.par import ParResult, par  # noqa: E402
from gapbird.pilot import pilot  # noqa: E402

register_envs()

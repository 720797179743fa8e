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
    env = gymnasium.make("Gapbird-v2")                       # GapbirdEnv, the benchmark's id
    envs = gymnasium.make_vec("Gapbird-v2", num_envs=1024,   # GapbirdVectorEnv
                              vectorization_mode="vector_entry_point", threads=2)

An id is a protocol (``gapbird.ENV_IDS``: the rules each one fixes); every
tool of the package plays by one.

The contract (actions, reward, observations, seeding, autoreset, save and
restore) is in docs/env.md of the repository.

The game's window (``render_mode="human"``, ``gapbird.Window``) is a module of
its own that needs SDL2 and a display, loaded when first asked for: the rest
runs on machines that have neither, and needs no installed font.
"""

from __future__ import annotations

from collections.abc import Iterable
from types import ModuleType
from typing import TYPE_CHECKING, Any

from gapbird import _gapbird
from gapbird._gapbird import (
    FPS,
    FRAME_HEIGHT,
    FRAME_WIDTH,
    OBSERVATION_HIGH,
    OBSERVATION_LOW,
    OBSERVATION_NAMES,
    OBSERVATION_SIZE,
    GameError,
    ImageError,
    State,
    StateReadError,
    change,
    draw_frame,
    initial_state,
    invalid_state,
    next_state,
    read_state,
    seed,
)

if TYPE_CHECKING:
    __version__: str
    from gapbird._window import Window as Window
    from gapbird._window import WindowError as WindowError

__all__ = [
    "FPS",
    "FRAME_HEIGHT",
    "FRAME_WIDTH",
    "OBSERVATION_HIGH",
    "OBSERVATION_LOW",
    "OBSERVATION_NAMES",
    "OBSERVATION_SIZE",
    "OBS_TYPES",
    "SETTINGS",
    "DEFAULTS",
    "ENV_IDS",
    "EVALUATION_TICKS",
    "__version__",
    "GameError",
    "GapbirdEnv",
    "GapbirdVectorEnv",
    "EnvSnapshot",
    "ImageError",
    "State",
    "StateReadError",
    "change",
    "draw_frame",
    "initial_state",
    "invalid_state",
    "next_state",
    "par",
    "par_actions",
    "ParResult",
    "pilot",
    "read_state",
    "register_envs",
    "scripted",
    "seed",
    "survival_probability",
]


def __getattr__(name: str) -> Any:
    # The game window lives in a module of its own that links SDL2: imported
    # on first use, so that everything else runs where there is no SDL2.
    if name in ("Window", "WindowError"):
        return getattr(_window_module(), name)
    # Read from the package's metadata when asked for: importlib.metadata
    # alone would add about 40 ms to every `import gapbird`.
    if name == "__version__":
        from importlib import metadata

        try:
            return metadata.version("gapbird")
        except metadata.PackageNotFoundError:  # run from a source tree that was never installed
            return "0+unknown"
    raise AttributeError(f"module 'gapbird' has no attribute {name!r}")


def _window_module() -> ModuleType:
    try:
        from gapbird import _window
    except ImportError as e:
        # The loader's message names the shared library that is missing.
        raise ImportError(
            f"the game window needs SDL2 (libSDL2-2.0.so.0) and its display libraries: {e}; "
            "install them (Debian: apt-get install libsdl2-2.0-0), or use render_mode='rgb_array'"
        ) from e
    return _window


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


from gapbird.envs import (  # noqa: E402
    DEFAULTS,
    ENV_IDS,
    EVALUATION_TICKS,
    OBS_TYPES,
    SETTINGS,
    EnvSnapshot,
    GapbirdEnv,
    GapbirdVectorEnv,
    register_envs,
)
from gapbird.par import ParResult, par, par_actions, survival_probability  # noqa: E402
from gapbird.pilot import pilot  # noqa: E402

register_envs()

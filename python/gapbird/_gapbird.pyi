"""Type stubs of the extension module: Gapbird's C++ libraries, bound."""

from typing import Iterable, Optional

import numpy as np
import numpy.typing as npt

OBSERVATION_SIZE: int
FRAME_WIDTH: int
FRAME_HEIGHT: int
FPS: float

class GameError(RuntimeError): ...
class ImageError(RuntimeError): ...
class StateReadError(ValueError): ...

Number = int | float
"""A game number: an int for an exact integer, a float for a real."""

Ability = tuple[str, Number, Optional[tuple[Number, Number]], str]
"""(icon label, seconds left, position (x, y) or None, effect name)."""

class State:
    """A world: immutable; ``str()`` is its printed form, the line the game prints."""

    @property
    def bird(self) -> tuple[Number, Number]:
        """(y, v_y): the top edge and the vertical speed (positive falling)."""
    @property
    def pipes(self) -> tuple[tuple[Number, Number], ...]:
        """Each pipe pair as (gap_y, x), leftmost first."""
    @property
    def score(self) -> Number: ...
    @property
    def variables(self) -> tuple[Number, Number, Number]:
        """(gravity, momentum, scroll_speed)."""
    @property
    def abilities(self) -> tuple[tuple[Ability, ...], tuple[Ability, ...]]:
        """(visible, active)."""
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

def read_state(text: str) -> State: ...
def initial_state() -> State: ...
def next_state(state: State) -> State: ...
def change(state: State, key: str) -> State: ...
def invalid_state(state: State) -> bool: ...
def draw_frame(state: State) -> npt.NDArray[np.uint8]:
    """The frame, shape (960, 640, 3); pixel for pixel ``gapbird-sim --png``."""
def seed(n: int) -> None: ...
def make_predictive(values: Iterable[Number]) -> None: ...
def remove_predictive() -> None: ...

class Env:
    def __init__(
        self,
        bonus: bool = True,
        tick_limit: int = 100000,
        script: Optional[Iterable[Number]] = None,
        small_width: int = 84,
        small_height: int = 84,
        ceiling: bool = False,
    ) -> None: ...
    def reset(self, seed: Optional[int] = None) -> npt.NDArray[np.float32]: ...
    def step(self, action: int) -> tuple[npt.NDArray[np.float32], float, bool, bool]: ...
    def observe(self, kind: str = "state") -> npt.NDArray[np.float32] | npt.NDArray[np.uint8]: ...
    def render_rgb(self) -> npt.NDArray[np.uint8]: ...
    @property
    def state(self) -> State: ...
    def set_state(self, state: State) -> None: ...
    def set_state_text(self, text: str) -> None: ...
    def save_text(self) -> str: ...
    def restore_text(self, text: str) -> None: ...
    @property
    def ticks(self) -> int: ...
    @property
    def terminated(self) -> bool: ...
    @property
    def truncated(self) -> bool: ...
    @property
    def score(self) -> Number: ...

class Batch:
    def __init__(
        self,
        num_envs: int,
        threads: int = 1,
        obs_type: str = "state",
        bonus: bool = True,
        tick_limit: int = 100000,
        script: Optional[Iterable[Number]] = None,
        small_width: int = 84,
        small_height: int = 84,
        ceiling: bool = False,
        autoreset: str = "next_step",
    ) -> None: ...
    def reset(self, seed: Optional[int] = None) -> npt.NDArray[np.float32] | npt.NDArray[np.uint8]: ...
    def reset_one(
        self, index: int, seed: Optional[int] = None
    ) -> npt.NDArray[np.float32] | npt.NDArray[np.uint8]: ...
    def reset_each(self, seeds: list[int]) -> npt.NDArray[np.float32] | npt.NDArray[np.uint8]: ...
    def step(
        self, actions: npt.NDArray[np.uint8]
    ) -> tuple[
        npt.NDArray[np.float32] | npt.NDArray[np.uint8],
        npt.NDArray[np.float64],
        npt.NDArray[np.bool_],
        npt.NDArray[np.bool_],
        npt.NDArray[np.float32] | npt.NDArray[np.uint8] | None,
    ]: ...
    def step_into(
        self,
        actions: npt.NDArray[np.uint8],
        observations: npt.NDArray[np.float32] | npt.NDArray[np.uint8],
        rewards: npt.NDArray[np.float64],
        terminated: npt.NDArray[np.bool_],
        truncated: npt.NDArray[np.bool_],
        final_observations: npt.NDArray[np.float32] | npt.NDArray[np.uint8] | None = None,
    ) -> None:
        """The same step, written into the caller's contiguous arrays."""
    @property
    def size(self) -> int: ...
    @property
    def threads(self) -> int: ...
    def ended(self, index: int) -> bool: ...
    def scores_and_ticks(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]: ...
    def state(self, index: int) -> State: ...
    def final_state(self, index: int) -> State: ...
    def ticks(self, index: int) -> int: ...
    def score(self, index: int) -> Number: ...

def par(
    seed: int,
    max_ticks: int,
    bonus: bool = True,
    script: Optional[Iterable[Number]] = None,
    state: Optional[State] = None,
) -> tuple[int, float, npt.NDArray[np.uint8], bool, bool, bool]:
    """Par: (ticks, score, actions, over, reached_limit, exact) of the best game found."""

"""Gapbird's game model, frames, Env and Batch (the C++ libraries, bound)"""

from collections.abc import Callable, Iterable, Sequence
from typing import Annotated, Any

import numpy
import numpy.typing
from numpy.typing import NDArray


class GameError(RuntimeError):
    pass

def xla_targets() -> dict:
    """
    The XLA FFI handlers of a batch's handle, by name (gapbird.jax registers them)
    """

class ImageError(RuntimeError):
    pass

class StateReadError(ValueError):
    pass

class SettingError(ValueError):
    pass

SETTINGS: tuple = ...

OBSERVATION_SIZE: int = 18

OBSERVATION_NAMES: tuple = ...

OBSERVATION_LOW: tuple = ...

OBSERVATION_HIGH: tuple = ...

EVALUATION_TICKS: int = 10000

ENV_IDS: dict = ...

BENCHMARK_ID: str = 'Gapbird-v2'

FRAME_WIDTH: int = 640

FRAME_HEIGHT: int = 960

FPS: float = 28.0

class State:
    """A world: immutable; str() is its printed form"""

    @property
    def bird(self) -> tuple[int | float, int | float]: ...

    @property
    def pipes(self) -> tuple[tuple[int | float, int | float], ...]: ...

    @property
    def score(self) -> int | float: ...

    @property
    def variables(self) -> tuple[int | float, int | float, int | float]: ...

    @property
    def abilities(self) -> tuple: ...

    def __str__(self) -> str: ...

    def __repr__(self) -> str: ...

    def __eq__(self, arg: object, /) -> bool: ...

    def __hash__(self) -> int: ...

    def __reduce__(self) -> tuple: ...

def read_state(text: str) -> State:
    """The state a printed form stands for"""

def initial_state() -> State:
    """A new world (one draw of the uniform source)"""

def next_state(state: State) -> State:
    """The world one tick later"""

def change(state: State, key: str) -> State:
    """A key press: " " flaps, "s" starts a new world"""

def invalid_state(state: State) -> bool:
    """Whether the game is over in this world"""

def draw_frame(state: State) -> NDArray[numpy.uint8]:
    """The 640 x 960 frame as an array (960, 640, 3) of uint8"""

def seed(n: int) -> None:
    """Seeds the normal random sources (as gapbird-sim --seed)"""

def make_predictive(values: Iterable) -> None:
    """Scripted random draws (as gapbird-sim --script)"""

def remove_predictive() -> None:
    """Back to the normal sources"""

class Env:
    """One game as an environment (C++ gapbird::env::Env)"""

    def __init__(self, **settings) -> None:
        """
        A game with these settings (SETTINGS lists them; the rest take their defaults)
        """

    def reset(self, seed: int | None = None) -> tuple[numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8], dict[str, Any]]:
        """A new episode (seeded, or the draws going on): (observation, info)"""

    def step(self, action: Any) -> tuple[numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8], float, bool, bool, dict[str, Any]]:
        """One step: (observation, reward, terminated, truncated, info)"""

    def observe(self) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]:
        """The observation of the env's kind (obs_type)"""

    def render_rgb(self) -> NDArray[numpy.uint8]: ...

    @property
    def state(self) -> State: ...

    def set_state(self, state: State) -> None:
        """Starts an episode from this world, the draws going on where they are"""

    def save(self) -> str:
        """
        Everything the game depends on, as text (world, draws, ticks, end flags)
        """

    def restore(self, saved: str) -> None:
        """
        Restores what save gave, exactly; a damaged text is refused and changes nothing
        """

    @property
    def ticks(self) -> int: ...

    @property
    def terminated(self) -> bool: ...

    @property
    def truncated(self) -> bool: ...

    @property
    def score(self) -> int | float: ...

class Batch:
    """N games stepped together on threads (C++ gapbird::env::Batch)"""

    def __init__(self, num_envs: int, threads: int = 1, autoreset: str = 'next_step', **settings: Any) -> None: ...

    def reset(self, seed: int | None = None) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]: ...

    def reset_each(self, seeds: Sequence[int]) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]: ...

    def step(self, actions: numpy.typing.NDArray[numpy.integer] | numpy.typing.NDArray[numpy.bool_], final_states: bool = False) -> tuple[numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.bool_], numpy.typing.NDArray[numpy.bool_], numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8] | None, tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], list[str | None] | None] | None]: ...

    def reset_games(self, indices: Sequence[int], seeds: Sequence[int] | None = None, states: Sequence[State | str] | None = None) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]: ...

    def par_actions(self, indices: Sequence[int], threads: int = 1, horizon: int = 150, losses: bool = False) -> numpy.typing.NDArray[numpy.uint8] | tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.float32]]: ...

    def load(self, index: int, text: str) -> None:
        """
        Game `index` restored to a snapshot's text exactly, an ended episode included
        """

    def observations(self) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]:
        """Every game's observation of its world as it stands"""

    def save(self, index: int) -> str:
        """Everything game `index` depends on, as text (what Env.restore takes)"""

    def step_into(self, actions: object, observations: Annotated[NDArray, dict(device='cpu')], rewards: Annotated[NDArray, dict(device='cpu')], terminated: Annotated[NDArray, dict(device='cpu')], truncated: Annotated[NDArray, dict(device='cpu')], final_observations: Annotated[NDArray, dict(device='cpu')] | None = None) -> None: ...

    def xla_id(self, wait_for_jitted: Callable[[], object]) -> int:
        """
        This batch's id for the XLA handle (gapbird.jax), enrolled at the first call; every Python call then first calls wait_for_jitted (the handle's jitted work in flight done)
        """

    def close(self) -> None:
        """
        The XLA handle's calls fail from here on (after its work in flight), and xla_id too
        """

    @property
    def size(self) -> int: ...

    @property
    def threads(self) -> int: ...

    def ended(self, index: int) -> bool: ...

    def scores_and_ticks(self) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]: ...

    def state(self, index: int) -> State: ...

    def final_state(self, index: int) -> State: ...

    def ticks(self, index: int) -> int: ...

    def score(self, index: int) -> int | float: ...

PAR_PLANNER: dict = ...

def par(seed: int, state: State | None = None, **settings: Any) -> tuple[int, float, numpy.typing.NDArray[numpy.uint8], bool, bool, bool]:
    """
    Par: (ticks, score, actions, over, reached_limit, exact) of the best game found; with sticky actions, of the closed-loop planner's game
    """

def sighted_par(seed: int, sees: str, samples: int, **settings: Any) -> tuple[int, float, numpy.typing.NDArray[numpy.uint8], bool, bool, int]:
    """
    The closed-loop planner playing as a player who sees only `sees` of the game: (ticks, score, actions, over, reached_limit, plans)
    """

def par_actions(snapshots: Sequence[str], threads: int = 1, horizon: int = 150, losses: bool = False, **settings: Any) -> numpy.typing.NDArray[numpy.uint8] | tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.float32]]:
    """Par's action in each snapshot's world (the teacher's labels)"""

def survival_probability(seed: int, limit: int, **settings: Any) -> float:
    """
    The exact programme's best chance of reaching `limit` ticks (games without pick-ups)
    """

def pilot(observations: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.uint8]:
    """
    The hand-written pilot's actions for state vectors, one (18,) or a batch (N, 18)
    """

def as_actions(actions: numpy.typing.NDArray[numpy.integer] | numpy.typing.NDArray[numpy.bool_], shape: Sequence[int], where: str = 'actions') -> numpy.typing.NDArray[numpy.uint8]:
    """
    Actions checked against a shape (integers or bools, each 0 or 1), as uint8
    """

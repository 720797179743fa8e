"""Gymnasium environments over the C++ ``Env`` and ``Batch``.

The settings, their defaults and ranges, the observation kinds and the state
vector's layout come from the C++ env through the binding (``SETTINGS``); the
values are checked there, once, and every class here passes them on.
"""

from __future__ import annotations

import os
import time
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypedDict

import gymnasium as gym
import numpy as np
import numpy.typing as npt
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from gapbird import _gapbird
from gapbird.seeds import MAX_SEED, check_int, check_seeds, seed_from

if TYPE_CHECKING:
    from typing_extensions import Unpack

    import gapbird


@dataclass(frozen=True)
class Setting:
    """One setting of a game, as the C++ env declares it."""

    name: str
    type: str
    """``flag``, ``integer``, ``choice``, ``size`` or ``numbers``."""
    default: Any
    range: Any
    """integer: (low, high); size: ((1, 1), (height, width)); choice: the choices."""
    meaning: str


SETTINGS: dict[str, Setting] = {s["name"]: Setting(**s) for s in _gapbird.SETTINGS}
"""Every game setting by name, in the C++ env's order: the one list."""
DEFAULTS: dict[str, Any] = {name: s.default for name, s in SETTINGS.items()}
OBS_TYPES: tuple[str, ...] = tuple(SETTINGS["obs_type"].range)
OBSERVATION_NAMES: tuple[str, ...] = tuple(_gapbird.OBSERVATION_NAMES)
EVALUATION_TICKS: int = _gapbird.EVALUATION_TICKS
"""The limit par and the benchmark's ids play a game to, in ticks."""
FPS: float = _gapbird.FPS
"""The game's ticks a second."""
ENV_IDS: dict[str, dict[str, Any]] = {name: dict(fixes) for name, fixes in _gapbird.ENV_IDS.items()}
"""Every registered id with the settings it fixes (the C++ env's list). An id
keeps its behaviour for good: a change of rules or settings makes a new version."""
_ENV_ID = "Gapbird-v0"
CEILING_ENV_ID = "Gapbird-Ceiling-v0"


class GameSettings(TypedDict, total=False):
    """The game settings, as keywords of every env (the C++ env's list: a
    test keeps the two the same; ``SETTINGS`` has each one's meaning,
    default and range)."""

    obs_type: str
    bonus: bool
    script: Sequence[int | float] | None
    grey_size: Sequence[int]
    frame_stack: int
    ceiling: bool
    frame_skip: int
    repeat_action_probability: float
    max_episode_ticks: int
    num_levels: int
    start_level: int


def game_settings(given: dict[str, Any], where: str, max_episode_steps: int | None = None) -> dict[str, Any]:
    """An env's keywords as settings; any name that is no setting is an error
    naming the settings.

    ``max_episode_steps`` is Gymnasium's step limit (``make_vec`` passes an
    EnvSpec's to a vector env): it caps the tick limit at that many steps of
    ``frame_skip`` ticks, so that the two agree. Given to a single env among
    its settings it is 0.3.0's spelling, deprecated: Gymnasium's ``make``
    owns the name (it wraps the env in ``TimeLimit``), the env's own limit is
    ``max_episode_ticks``."""
    settings = dict(given)
    if "max_episode_steps" in settings:
        max_episode_steps = settings.pop("max_episode_steps")
        warnings.warn(
            f"{where}: max_episode_steps is deprecated and goes in the next release; the env's limit is "
            "max_episode_ticks (game ticks, whatever the frame skip)",
            FutureWarning,
            stacklevel=3,
        )
    unknown = sorted(set(settings) - set(SETTINGS))
    if unknown:
        raise TypeError(f"{where}: unknown setting {unknown[0]!r}; the settings are {', '.join(SETTINGS)}")
    if max_episode_steps is not None:
        steps = check_int("max_episode_steps", max_episode_steps, 1, 2**63 - 1)
        skip = settings.get("frame_skip", DEFAULTS["frame_skip"])
        ticks = settings.get("max_episode_ticks", DEFAULTS["max_episode_ticks"])
        if isinstance(skip, int) and isinstance(ticks, int):
            by_steps = min(steps * skip, 2**63 - 1)
            settings["max_episode_ticks"] = by_steps if ticks == 0 else min(ticks, by_steps)
    return settings


def observation_space(obs_type: str, grey_size: Sequence[int], frame_stack: int) -> spaces.Box:
    """One game's observation space: the state vector with its true bounds
    (values beyond them are clipped), the grey frames ``(frame_stack, height,
    width)`` as CNN policies take them (channels first), or the full frame
    ``(960, 640, 3)``. The settings are the env's, already checked."""
    if obs_type == "state":
        low = np.array(_gapbird.OBSERVATION_LOW, dtype=np.float32)
        high = np.array(_gapbird.OBSERVATION_HIGH, dtype=np.float32)
        return spaces.Box(low, high, (_gapbird.OBSERVATION_SIZE,), np.float32)
    if obs_type == "grey":
        height, width = grey_size
        return spaces.Box(0, 255, (frame_stack, height, width), np.uint8)
    return spaces.Box(0, 255, (_gapbird.FRAME_HEIGHT, _gapbird.FRAME_WIDTH, 3), np.uint8)


def display_available() -> bool:
    """Whether a window can be opened here (an X or Wayland display is named)."""
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def as_actions(actions: Any, shape: Sequence[int], where: str = "actions") -> np.ndarray:
    """Actions checked against ``shape`` (integers or bools, each 0 or 1), as a
    C-contiguous uint8 array; the error names the step and game that is off.
    The same check the batch makes of every step's actions."""
    return _gapbird.as_actions(np.asarray(actions), list(shape), where)


def new_batch(
    num_envs: int,
    *,
    threads: int = 1,
    autoreset_mode: AutoresetMode = AutoresetMode.NEXT_STEP,
    **settings: Any,
) -> _gapbird.Batch:
    """A C++ batch of ``num_envs`` games with these settings (checked by the
    C++ env): the one place batches are made, for the vector env, the SB3
    adapter and the Ray rollouts alike."""
    autoreset = "same_step" if autoreset_mode == AutoresetMode.SAME_STEP else "next_step"
    return _gapbird.Batch(num_envs, threads, autoreset, **settings)


def _start_of(state: Any) -> _gapbird.State | str:
    """Where a game of a batch starts: a snapshot (its text) or a world."""
    if isinstance(state, EnvSnapshot):
        return state.text
    if isinstance(state, str):
        return _gapbird.read_state(state)
    if isinstance(state, _gapbird.State):
        return state
    raise TypeError(f"states: expected EnvSnapshot, State or a printed world, given {type(state).__name__}")


def _arguments(extra: dict[str, str]) -> str:
    """The ``Arguments`` section of an env's docstring: the class's own
    arguments, then every game setting as the C++ env describes it."""
    lines = [f"        {name}: {text}" for name, text in extra.items()]
    for s in SETTINGS.values():
        lines.append(f"        {s.name}: {s.meaning}. Default {s.default!r}.")
    return "\n".join(lines)


TEACHER_HORIZON = 150
"""Without sticky actions, the ticks each of the teacher's open-loop plans
looks ahead (``par_actions``): 5.4 s of play. With them the teacher is the
closed-loop planner, whose plans look ahead as par's do."""


@dataclass(frozen=True)
class EnvSnapshot:
    """Everything a game depends on (world, draws, tick count, end flags), as
    the text of the C++ ``Env::save_text``; picklable, and restorable in any
    process. Settings are not in it: they belong to the env that restores."""

    text: str


_SHARED_CONTRACT = """
    Action Space:
        ``Discrete(2)``: 0 does nothing, 1 flaps (presses space before the step's first tick); then
        ``frame_skip`` ticks. With ``repeat_action_probability`` p, every tick keeps the previous
        tick's key with probability p instead of taking the agent's (sticky actions): a held key
        presses nothing new, so a flap comes late; the draws are their own, seeded by the
        episode's seed.

    Observation Space:
        ``obs_type="state"``: 18 float32, the state vector (``gapbird.OBSERVATION_NAMES``; bounds
        ``OBSERVATION_LOW`` to ``OBSERVATION_HIGH``, values beyond them clipped). ``"grey"``: uint8
        ``(frame_stack, height, width)``, frames drawn at that size, oldest first. ``"rgb"``: uint8
        ``(960, 640, 3)``, the game's frame pixel for pixel.

    Rewards:
        0.1 for every tick played (a step's reward is 0.1 times its ticks). At one tick a step the
        rewards summed in order are the final score exactly; under frame skip the sum may differ
        from it in the last digits (the score adds 0.1 a tick), so the score (``info["score"]``) is
        what a benchmark reports.

    Episode End:
        ``terminated``: the bird touched a pipe or the ground (or, with ``ceiling=True``, is wholly
        above the scene). ``truncated``: the episode reached ``max_episode_ticks`` ticks (game
        ticks, whatever the frame skip; Gymnasium's ``max_episode_steps`` counts steps on top).
"""

_VERSION_HISTORY = """
    Version History:
        ``Gapbird-v2``: the benchmark: v1's rules with sticky actions of 0.15, the probability the
        protocol's rule picks for 0.4.0's planner (``gapbird.envs.ENV_IDS``). ``Gapbird-v1``: the
        ceiling rule, a limit of 10,000 ticks, 4 ticks a step and sticky actions of 0.1.
        ``Gapbird-v0``: the game's own rules, one tick a step, a limit of 100,000 ticks.
        ``Gapbird-Ceiling-v0``: v0 with the ceiling rule on.
"""


class GapbirdEnv(gym.Env[np.ndarray, np.int64]):
    __doc__ = (
        """One game of Gapbird (C++ ``gapbird::env::Env``).

    ``reset(seed=N)`` plays exactly the game ``gapbird-sim --seed N`` plays; with ``script=[...]``
    every reset replays the script (``--script``). ``info`` holds ``score`` and ``ticks``, and when
    the episode ends ``final_state``, its printed last world.
"""
        + _SHARED_CONTRACT
        + """
    Arguments:
"""
        + _arguments(
            {
                "render_mode": '"rgb_array" (the frame) or "human" (the game\'s window, listed in '
                "``metadata['render_modes']`` only where a display is named: DISPLAY or WAYLAND_DISPLAY).",
            }
        )
        + "\n"
        + _VERSION_HISTORY
    )

    metadata = {"render_modes": ["rgb_array", "human"], "render_fps": FPS}

    def __init__(self, render_mode: str | None = None, **settings: Unpack[GameSettings]) -> None:
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode: expected one of {self.metadata['render_modes']}, given {render_mode!r}")
        given = game_settings(dict(settings), "GapbirdEnv")
        self._env = _gapbird.Env(**given)
        self.settings: dict[str, Any] = {**DEFAULTS, **given}
        """Every setting of the game, the defaults with what was given (checked)."""
        obs_type, grey_size = self.settings["obs_type"], self.settings["grey_size"]
        frame_stack, frame_skip = self.settings["frame_stack"], self.settings["frame_skip"]
        # The modes this machine can show (human only with a display), so that
        # checkers that try every listed mode pass on a headless machine. A
        # frame is shown (or recorded) a step, frame_skip ticks of the game:
        # frames a second at the game's own pace.
        self.metadata = {
            **self.metadata,
            "render_modes": ["rgb_array", "human"] if display_available() else ["rgb_array"],
            "render_fps": FPS / frame_skip,
        }
        self.obs_type = obs_type
        self.observation_space = observation_space(obs_type, grey_size, frame_stack)
        self.action_space = spaces.Discrete(2)
        self.render_mode = render_mode
        self._window: gapbird.Window | None = None
        self._last_frame_time = 0.0
        self._started = False

    # -- the Gymnasium API ---------------------------------------------------------

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """A new episode: seeded with ``seed`` (the game ``gapbird-sim --seed``
        plays), or without one the draws going on from the last episode.

        Returns:
            The first observation, and ``info`` with ``score`` and ``ticks``.
        """
        if seed is not None:
            seed = check_int("seed", seed, 0, MAX_SEED)
        super().reset(seed=seed)
        if seed is None and not self._started:
            seed = seed_from(self.np_random)
        obs, info = self._env.reset(seed)
        self._started = True
        if self.render_mode == "human":
            self.render()
        return obs, info

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        """One step with ``action`` (0 or 1; a NumPy integer or bool will do).

        Returns:
            ``(observation, reward, terminated, truncated, info)``; ``info`` has
            ``score`` and ``ticks``, and ``final_state`` once the episode ended.
        """
        if not self._started:
            raise gym.error.ResetNeeded("call reset before step")
        result = self._env.step(action)
        if self.render_mode == "human":
            self.render()
        return result

    def render(self) -> np.ndarray | None:  # type: ignore[override,unused-ignore]  # one frame type, not the TypeVar of some Gymnasium versions
        """The frame (``"rgb_array"``: ``(960, 640, 3)`` uint8), or shows it in
        the game's window at the game's pace (``"human"``)."""
        if self.render_mode == "rgb_array":
            return self._env.render_rgb()
        if self.render_mode == "human":
            if self._window is None:
                from gapbird import Window  # the window's module, loaded now

                self._window = Window()
            wait = self._last_frame_time + 1.0 / self.metadata["render_fps"] - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self._last_frame_time = time.monotonic()
            self._window.show(self._env.state)
        return None

    @property
    def window(self) -> gapbird.Window | None:
        """The game's window under ``render_mode="human"``, once a frame has
        been shown: ``window.is_open`` turns false when the player closes it,
        and ``window.poll_keys()`` gives the keys pressed meanwhile."""
        return self._window

    def close(self) -> None:
        if self._window is not None:
            self._window.close()
            self._window = None
        super().close()

    # -- copies and pickles ------------------------------------------------------------

    def __getstate__(self) -> dict[str, Any]:
        """A copy (``copy.deepcopy``, ``pickle``) is the settings and the game's
        snapshot: it goes on with the same game. The window is not copied."""
        return {
            "settings": self.settings,
            "render_mode": self.render_mode,
            "snapshot": self._env.save(),
            "started": self._started,
            "np_random": self._np_random,
            "np_random_seed": self._np_random_seed,
            "spec": self.spec,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(render_mode=state["render_mode"], **state["settings"])  # type: ignore[misc]
        self._env.restore(state["snapshot"])
        self._started = state["started"]
        self._np_random, self._np_random_seed = state["np_random"], state["np_random_seed"]
        self.spec = state["spec"]

    # -- exact save and restore ------------------------------------------------------

    def save(self) -> EnvSnapshot:
        """The whole game: world, random draws, tick count, end flags."""
        return EnvSnapshot(self._env.save())

    def restore(self, snapshot: EnvSnapshot) -> None:
        """Restores what ``save`` gave, exactly: what followed the save follows
        again. A damaged snapshot is refused and changes nothing."""
        if not isinstance(snapshot, EnvSnapshot):
            raise TypeError(f"restore: expected an EnvSnapshot (from save()), given {type(snapshot).__name__}")
        self._env.restore(snapshot.text)
        self._started = True

    def set_state(self, world: _gapbird.State | str) -> None:
        """Starts an episode from a world (a ``State`` or its printed form), the
        draws going on where they are."""
        if isinstance(world, str):
            world = _gapbird.read_state(world)
        if not isinstance(world, _gapbird.State):
            raise TypeError(f"set_state: expected a State or its printed form, given {type(world).__name__}")
        self._env.set_state(world)
        self._started = True

    @property
    def state(self) -> _gapbird.State:
        """The current world."""
        return self._env.state

    def observe(self) -> np.ndarray:
        """The observation of the current world, as ``reset`` and ``step`` give
        it: what an agent sees after ``set_state``."""
        return self._env.observe()


class GapbirdVectorEnv(VectorEnv):
    __doc__ = (
        """N games stepped together in C++ (``gapbird::env::Batch``), on ``threads``
    threads, the interpreter lock released while they step.

    Autoreset (``autoreset_mode``, Gymnasium's two conventions): ``AutoresetMode.NEXT_STEP`` (the
    default) resets a game that ended on the following step, its action unused, reward 0;
    ``AutoresetMode.SAME_STEP`` resets it within the step that ended it, which returns the new
    episode's first observation and puts the final one in ``infos["final_obs"]``.

    Seeding: ``reset(seed=s)`` seeds game i with s + i (or give one seed a game);
    ``reset(seed=s, options={"reset_mask": mask})`` resets only the games in the mask (game i seeded
    with s + i; without a seed their draws go on). Start anywhere: ``options={"reset_mask": mask,
    "states": [...]}`` starts the games in the mask, in order, from snapshots (``save(i)`` of a
    vector env, ``save()`` of a single env: exactly the episode restoring it plays) or worlds (a
    ``State`` or its printed form: a new episode there, the game's draws going on).

    Every call returns new arrays that C++ filled in place; rewards are float64, flags bool.
    ``infos`` holds, for the games that ended at this step, ``episode_score``, ``episode_ticks``
    and ``episode_steps`` (and ``final_obs`` under same-step autoreset; ``final_state``, the printed
    last world, with ``final_states=True``), each with its ``_``-mask, as Gymnasium's vector
    environments do.
"""
        + _SHARED_CONTRACT
        + """
    Arguments:
"""
        + _arguments(
            {
                "num_envs": "the games stepped together (at least 1).",
                "threads": "the threads that step them, the caller's included (1 to 4096).",
                "render_mode": '"rgb_array": ``render()`` gives every game\'s frame.',
                "final_states": "put the printed last worlds in ``infos`` (off by default: printing is "
                "the costly part when thousands of games end).",
                "autoreset_mode": "``AutoresetMode.NEXT_STEP`` or ``SAME_STEP``.",
                "max_episode_steps": "Gymnasium's step limit (``make_vec`` passes an EnvSpec's): the tick limit "
                "becomes at most this many steps of ``frame_skip`` ticks.",
            }
        )
        + "\n"
        + _VERSION_HISTORY
    )

    metadata = {"render_modes": ["rgb_array"], "render_fps": FPS, "autoreset_mode": AutoresetMode.NEXT_STEP}

    def __init__(
        self,
        num_envs: int = 1,
        threads: int = 1,
        render_mode: str | None = None,
        final_states: bool = False,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        max_episode_steps: int | None = None,
        **settings: Unpack[GameSettings],
    ) -> None:
        try:
            mode = AutoresetMode(autoreset_mode)
        except ValueError:
            raise ValueError(
                f"autoreset_mode: expected AutoresetMode.NEXT_STEP or SAME_STEP, given {autoreset_mode!r}"
            ) from None
        if mode not in (AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP):
            raise ValueError(f"autoreset_mode: expected AutoresetMode.NEXT_STEP or SAME_STEP, given {mode}")
        self.metadata = {**self.metadata, "autoreset_mode": mode}
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode: expected one of {self.metadata['render_modes']}, given {render_mode!r}")
        given = game_settings(dict(settings), "GapbirdVectorEnv", max_episode_steps)
        self._batch = new_batch(num_envs, threads=threads, autoreset_mode=mode, **given)
        self.settings: dict[str, Any] = {**DEFAULTS, **given}
        """Every setting of the games, the defaults with what was given (checked)."""
        obs_type, grey_size = self.settings["obs_type"], self.settings["grey_size"]
        frame_stack, frame_skip = self.settings["frame_stack"], self.settings["frame_skip"]
        # A frame a step, frame_skip ticks: the game's pace (a checked value by now).
        self.metadata["render_fps"] = FPS / frame_skip
        self.num_envs = self._batch.size
        self.obs_type = obs_type
        self.render_mode = render_mode
        self.single_observation_space = observation_space(obs_type, grey_size, frame_stack)
        self.single_action_space = spaces.Discrete(2)
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self._final_states = final_states
        self._started = False

    @property
    def threads(self) -> int:
        return self._batch.threads

    def __getstate__(self) -> dict[str, Any]:
        """A copy (``copy.deepcopy``, ``pickle``) is the settings and every
        game's snapshot: each goes on with the same game (an ended one is
        reset at the next step, as it would have been)."""
        return {
            "num_envs": self.num_envs,
            "threads": self.threads,
            "render_mode": self.render_mode,
            "final_states": self._final_states,
            "autoreset_mode": self.metadata["autoreset_mode"],
            "settings": self.settings,
            "snapshots": [self._batch.save(i) for i in range(self.num_envs)],
            "started": self._started,
            "np_random": self._np_random,
            "np_random_seed": self._np_random_seed,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(  # type: ignore[misc]
            state["num_envs"],
            threads=state["threads"],
            render_mode=state["render_mode"],
            final_states=state["final_states"],
            autoreset_mode=state["autoreset_mode"],
            **state["settings"],
        )
        for i, text in enumerate(state["snapshots"]):
            self._batch.load(i, text)
        self._started = state["started"]
        self._np_random, self._np_random_seed = state["np_random"], state["np_random_seed"]

    def reset(
        self, *, seed: int | Sequence[int] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Resets every game, or with ``options={"reset_mask": mask}`` the games
        in the mask.

        Args:
            seed: one integer (game i gets seed + i) or one a game; none: a
                first reset draws one, later ones go on with the draws.
            options: ``reset_mask``, a bool array (num_envs,).

        Returns:
            The observations of every game, and an empty ``info``.
        """
        seeds = None if seed is None else check_seeds(seed, self.num_envs)
        super().reset(seed=seeds if isinstance(seeds, int) else None)
        mask = None if not options or options.get("reset_mask") is None else np.asarray(options["reset_mask"])
        if mask is not None:
            return self._reset_masked(mask, seeds, (options or {}).get("states")), {}
        if options and options.get("states") is not None:
            raise ValueError("states: give a reset_mask too, naming the games that start from them")
        if seeds is None:
            obs = self._batch.reset(None if self._started else seed_from(self.np_random))
        elif isinstance(seeds, int):
            obs = self._batch.reset(seeds)
        elif None in seeds:
            # A game without a seed goes on with its draws; at a first reset it draws one.
            given = [(i, s) for i, s in enumerate(seeds) if s is not None or not self._started]
            self._batch.reset_games(
                [i for i, _ in given], [s if s is not None else seed_from(self.np_random) for _, s in given], None
            )
            going_on = [i for i, s in enumerate(seeds) if s is None and self._started]
            if going_on:
                self._batch.reset_games(going_on, None, None)
            obs = self._batch.observations()
        else:
            obs = self._batch.reset_each([s for s in seeds if s is not None])  # (none is None here)
        self._started = True
        return obs, {}

    def _reset_masked(self, mask: np.ndarray, seeds: int | list[int | None] | None, states: Any = None) -> np.ndarray:
        if mask.shape != (self.num_envs,) or mask.dtype != np.bool_:
            raise ValueError(f"reset_mask: expected a bool array of shape ({self.num_envs},), given {mask!r}")
        if not self._started:
            raise gym.error.ResetNeeded("reset_mask: reset every game once first")
        games = np.flatnonzero(mask)
        chosen = None
        if isinstance(seeds, int):
            chosen = [seeds + int(i) for i in games]
        elif seeds is not None:
            if any(seeds[i] is None for i in games):
                raise ValueError("reset_mask: give a seed for every game reset, or none")
            chosen = [int(seeds[i]) for i in games]  # type: ignore[arg-type]
        starts = None
        if states is not None:
            if seeds is not None:
                raise ValueError("reset: give a seed or states, not both")
            starts = [_start_of(s) for s in states]
        self._batch.reset_games(games.tolist(), chosen, starts)
        # Every game's observation from C++: the games not reset have theirs as
        # their world stands, whatever the caller did to an array it was given.
        obs: np.ndarray = self._batch.observations()
        return obs

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """One step of every game.

        Args:
            actions: an array (num_envs,) of integers or bools, each 0 or 1.

        Returns:
            ``(observations, rewards, terminated, truncated, infos)``.
        """
        if not self._started:
            raise gym.error.ResetNeeded("call reset before step")
        obs, rewards, terminated, truncated, final_obs, episodes = self._batch.step(
            np.asarray(actions), self._final_states
        )
        infos = {} if episodes is None else self._final_infos(terminated | truncated, final_obs, episodes)
        return obs, rewards, terminated, truncated, infos

    def xla(self) -> tuple[Any, Any, Any]:
        """``(handle, reset, step)``: these games stepped inside ``jax.jit``
        (``gapbird.jax``, which imports JAX: ``pip install "gapbird[jax]"``).
        ``reset(handle)`` restarts every game as its last reset started it,
        ``reset(handle, seed=..., mask=...)`` as this env's reset takes them;
        ``step`` goes on under next-step autoreset. From here on a call here
        first waits for the jitted work in flight. docs/jax.md.

        Raises:
            gymnasium.error.ResetNeeded: the env was never reset.
            ValueError: the env is closed, or resets under same-step autoreset.
        """
        if not self._started:
            raise gym.error.ResetNeeded("xla: reset the env once first (the handle's reset repeats its seeds)")
        from gapbird import jax as gapbird_jax

        space = self.single_observation_space
        assert space.shape is not None and space.dtype is not None
        return gapbird_jax.make_handle(self._batch, space.shape, space.dtype)

    def close(self, **kwargs: Any) -> None:
        """Ends the XLA handle's calls, after the jitted work in flight (they
        fail with "closed" from here on, and ``xla()`` is refused)."""
        batch = getattr(self, "_batch", None)  # None when __init__ refused its settings
        if batch is not None:
            batch.close()
        super().close(**kwargs)

    def render(self) -> tuple[np.ndarray, ...] | None:  # type: ignore[override,unused-ignore]  # as above
        """Every game's frame under ``render_mode="rgb_array"``."""
        if self.render_mode == "rgb_array":
            worlds = [self._batch.state(i) for i in range(self.num_envs)]
            return tuple(_gapbird.draw_frame(w) for w in worlds)
        return None

    def state(self, index: int) -> _gapbird.State:
        """The current world of game ``index``, 0 to num_envs - 1 (after an
        end, until its reset: the ended episode's last world)."""
        return self._batch.state(index)

    def save(self, index: int) -> EnvSnapshot:
        """Everything game ``index`` depends on; ``reset(options={"reset_mask":
        m, "states": [snapshot]})`` starts a game there again, exactly."""
        return EnvSnapshot(self._batch.save(index))

    def par_actions(
        self,
        indices: Sequence[int] | None = None,
        *,
        threads: int = 1,
        horizon: int = TEACHER_HORIZON,
        losses: bool = False,
    ) -> npt.NDArray[np.uint8] | tuple[npt.NDArray[np.uint8], npt.NDArray[np.float32]]:
        """Par as a teacher: the action the closed-loop planner would take in
        the current world of each game of ``indices`` (all by default), seeing
        the world and its draws but never the sticky draws.

        Args:
            indices: the games to label.
            threads: threads that plan (the interpreter lock is released).
            horizon: without sticky actions, the ticks each open-loop plan looks ahead.
            losses: also return what each action risks there, (N, 2) float32: the
                chance of losing the game (nothing, flap) by the planner's programme.

        Returns:
            One action a game (uint8); 0 for a game whose episode is over.
        """
        games = range(self.num_envs) if indices is None else indices
        return self._batch.par_actions(list(games), threads, horizon, losses)

    @staticmethod
    def _final_infos(ended: np.ndarray, final_obs: np.ndarray | None, episodes: tuple[Any, ...]) -> dict[str, Any]:
        scores, ticks, steps, worlds = episodes
        infos: dict[str, Any] = {
            "episode_score": np.where(ended, scores, 0.0),
            "_episode_score": ended,
            "episode_ticks": np.where(ended, ticks, 0),
            "_episode_ticks": ended,
            "episode_steps": np.where(ended, steps, 0),
            "_episode_steps": ended,
        }
        if worlds is not None:
            infos["final_state"] = np.array(worlds, dtype=object)
            infos["_final_state"] = ended
        if final_obs is not None:
            finals = np.full(len(ended), None, dtype=object)
            for i in np.flatnonzero(ended):
                finals[i] = final_obs[i]
            infos["final_obs"] = finals
            infos["_final_obs"] = ended
        return infos


V1: dict[str, Any] = ENV_IDS["Gapbird-v1"]
"""``Gapbird-v1``'s settings: the ceiling rule, a limit of 10,000 ticks, and
the frame skip and sticky probability chosen by measuring par under them
(docs/benchmarks.md has the figures and the rule); ``Gapbird-v2``, the
benchmark, differs only in its sticky probability (0.15)."""

TEST_SEEDS: range = range(1_000_000_000_000, 1_000_000_000_500)
"""The benchmark's test set: 500 seeds no training default comes near (the
trainer's games start at 1,000,000 (S + 1), its evaluation seeds are 1000 to
1099, its selection seeds 2000 to 2499)."""


def register_envs() -> None:
    """Registers every id of ``ENV_IDS`` (single and vector entry points) with
    Gymnasium. Each EnvSpec's ``max_episode_steps`` is the id's tick limit in
    steps, so that Gymnasium's step limit and the env's own agree."""
    for env_id, kwargs in ENV_IDS.items():
        if env_id in gym.registry:
            continue
        settings = {**DEFAULTS, **kwargs}
        ticks, skip = settings["max_episode_ticks"], settings["frame_skip"]
        gym.register(
            id=env_id,
            entry_point="gapbird.envs:GapbirdEnv",
            vector_entry_point="gapbird.envs:GapbirdVectorEnv",
            disable_env_checker=False,
            max_episode_steps=-(-ticks // skip) if ticks > 0 else None,
            kwargs=dict(kwargs),
        )

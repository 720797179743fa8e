"""Gymnasium environments over the C++ Env and Batch (docs/env.md)."""

from __future__ import annotations

import inspect
import os
import threading
import time
import weakref
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import gymnasium as gym
import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from gapbird import _gapbird

if TYPE_CHECKING:
    import gapbird

# The contract comes from the C++ env through the binding: the observation
# kinds, the state vector's names and bounds, and every setting's default.
OBS_TYPES: tuple[str, ...] = tuple(_gapbird.OBS_TYPES)
OBSERVATION_NAMES: tuple[str, ...] = tuple(_gapbird.OBSERVATION_NAMES)
DEFAULTS: dict[str, Any] = dict(_gapbird.DEFAULTS)
_ENV_ID = "Gapbird-v0"
CEILING_ENV_ID = "Gapbird-Ceiling-v0"


def observation_space(obs_type: str, grey_size: tuple[int, int], frame_stack: int) -> spaces.Box:
    """One game's observation space: the state vector with its true bounds
    (values beyond them are clipped), the grey frames ``(frame_stack, height,
    width)`` as CNN policies take them (channels first), or the full frame
    ``(960, 640, 3)``."""
    if obs_type == "state":
        low = np.array(_gapbird.OBSERVATION_LOW, dtype=np.float32)
        high = np.array(_gapbird.OBSERVATION_HIGH, dtype=np.float32)
        return spaces.Box(low, high, (_gapbird.OBSERVATION_SIZE,), np.float32)
    if obs_type == "grey":
        height, width = grey_size
        return spaces.Box(0, 255, (frame_stack, height, width), np.uint8)
    if obs_type == "rgb":
        return spaces.Box(0, 255, (_gapbird.FRAME_HEIGHT, _gapbird.FRAME_WIDTH, 3), np.uint8)
    raise ValueError(f"obs_type: expected one of {OBS_TYPES}, given {obs_type!r}")


def _check_grey_size(grey_size: Sequence[int]) -> tuple[int, int]:
    try:
        height, width = grey_size
    except (TypeError, ValueError):
        raise TypeError(f"grey_size: expected (height, width), given {grey_size!r}") from None
    height = check_int("grey_size height", height, 1, _gapbird.FRAME_HEIGHT)
    width = check_int("grey_size width", width, 1, _gapbird.FRAME_WIDTH)
    return height, width


def _check_obs_type(obs_type: Any) -> str:
    if obs_type not in OBS_TYPES:
        raise ValueError(f"obs_type: expected one of {OBS_TYPES}, given {obs_type!r}")
    return str(obs_type)


def display_available() -> bool:
    """Whether a window can be opened here (an X or Wayland display is named)."""
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def _seed_from(rng: np.random.Generator) -> int:
    return int(rng.integers(0, 2**63))


# ---- values from outside, checked --------------------------------------------------

MAX_SEED = 2**64 - 1
MAX_STEPS = 2**63 - 1
MAX_ENVS = 2**31 - 1
MAX_THREADS = 4096


def _is_integer(value: Any) -> bool:
    # Python ints and NumPy's integer scalars; bools are not counts or seeds.
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def check_int(name: str, value: Any, low: int, high: int) -> int:
    """``value`` as an int from ``low`` to ``high``; a TypeError or ValueError
    that names the setting otherwise."""
    if not _is_integer(value):
        raise TypeError(f"{name}: expected an integer, given {value!r} ({type(value).__name__})")
    number = int(value)
    if not low <= number <= high:
        raise ValueError(f"{name}: expected an integer from {low} to {high}, given {number}")
    return number


def check_action(action: Any) -> int:
    """One game's action: 0 or 1, given as an int, a bool or a NumPy integer
    or bool (a 0-d array of one too). Anything else, 0.9 or '1' say, is an
    error rather than a guess."""
    if isinstance(action, np.ndarray) and action.shape == ():
        action = action[()]
    if isinstance(action, (bool, np.bool_)):
        return int(action)
    if not _is_integer(action):
        raise TypeError(f"action: expected 0 or 1 (an int), given {action!r} ({type(action).__name__})")
    if action not in (0, 1):
        raise ValueError(f"action: expected 0 (nothing) or 1 (flap), given {action!r}")
    return int(action)


def check_actions(actions: Any, num_envs: int, where: str = "actions") -> np.ndarray:
    """A step's actions: an array (num_envs,) of integers or bools, each 0 or
    1; as uint8, ready for the batch. ``where`` names the call in errors."""
    a = np.asarray(actions)
    if a.shape != (num_envs,):
        raise ValueError(f"{where}: expected shape ({num_envs},), given {a.shape}")
    if a.dtype.kind not in "biu":
        raise TypeError(f"{where}: expected integers or bools 0 and 1, given an array of {a.dtype}")
    if a.dtype != np.uint8 and a.dtype != np.bool_:
        bad = np.flatnonzero((a != 0) & (a != 1))
        if bad.size:
            raise ValueError(f"{where}: expected 0 (nothing) or 1 (flap); game {bad[0]} was given {a[bad[0]]}")
        a = a.astype(np.uint8)
    elif a.dtype == np.uint8:
        bad = np.flatnonzero(a > 1)
        if bad.size:
            raise ValueError(f"{where}: expected 0 (nothing) or 1 (flap); game {bad[0]} was given {a[bad[0]]}")
    return np.ascontiguousarray(a)


def check_seeds(seed: Any, num_envs: int) -> int | list[int]:
    """A vector reset's seed: one integer (game i gets seed + i, all within 0
    to 2**64 - 1) or a sequence of one integer a game."""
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
    return [check_int(f"seed[{i}]", s, 0, MAX_SEED) for i, s in enumerate(seeds)]


def check_script(script: Sequence[int | float] | None) -> list[int | float] | None:
    if script is None:
        return None
    if isinstance(script, (str, bytes)):
        raise TypeError(f"script: expected a sequence of numbers, given {script!r}")
    return list(script)


def game_settings(
    *,
    obs_type: str = "state",
    bonus: bool = DEFAULTS["bonus"],
    max_episode_steps: int = DEFAULTS["max_episode_steps"],
    script: Sequence[int | float] | None = None,
    grey_size: Sequence[int] = (DEFAULTS["grey_height"], DEFAULTS["grey_width"]),
    frame_stack: int = DEFAULTS["frame_stack"],
    ceiling: bool = DEFAULTS["ceiling"],
) -> dict[str, Any]:
    """Every setting of a game, checked, as the binding's keywords: the one
    place the single env, the vector env and the rollouts read them."""
    height, width = _check_grey_size(grey_size)
    return {
        "obs_type": _check_obs_type(obs_type),
        "bonus": bool(bonus),
        "max_episode_steps": check_int("max_episode_steps", max_episode_steps, 1, MAX_STEPS),
        "script": check_script(script),
        "grey_width": width,
        "grey_height": height,
        "frame_stack": check_int("frame_stack", frame_stack, 1, _gapbird.MAX_FRAME_STACK),
        "ceiling": bool(ceiling),
    }


# The game settings by name (what a rollout may pass to its batches).
SETTINGS: tuple[str, ...] = tuple(inspect.signature(game_settings).parameters)


def new_batch(
    num_envs: int,
    *,
    threads: int = 1,
    autoreset_mode: AutoresetMode = AutoresetMode.NEXT_STEP,
    **settings: Any,
) -> _gapbird.Batch:
    """A C++ batch with every setting checked: the one place the vector env
    and the Ray rollouts make their batches, so both take the same settings."""
    return _gapbird.Batch(
        check_int("num_envs", num_envs, 1, MAX_ENVS),
        threads=check_int("threads", threads, 1, MAX_THREADS),
        autoreset="same_step" if autoreset_mode == AutoresetMode.SAME_STEP else "next_step",
        **game_settings(**settings),
    )


# ---- one caller at a time -------------------------------------------------------------

# Every env's lock, so that a forked child gets fresh ones: a lock held by
# another thread at the fork would be held for ever in the child (whose
# games the binding then refuses to touch if they were mid-step).
_serialised: weakref.WeakSet[_Serialised] = weakref.WeakSet()


class _Serialised:
    """An env whose calls take turns: two threads stepping one env wait for
    each other (the lock is released while C++ steps the games)."""

    def _init_lock(self) -> None:
        self._lock = threading.Lock()
        _serialised.add(self)


def _new_locks_in_child() -> None:
    for env in list(_serialised):
        env._lock = threading.Lock()


os.register_at_fork(after_in_child=_new_locks_in_child)


@dataclass(frozen=True)
class EnvSnapshot:
    """Everything a game depends on (world, draws, tick count, end flags), as
    the text of the C++ ``Env::save_text``; picklable, and restorable in any
    process. Settings are not in it: they belong to the env that restores."""

    text: str


class GapbirdEnv(gym.Env[np.ndarray, np.int64], _Serialised):
    """One game of Gapbird (C++ ``gapbird::env::Env``).

    Actions: 0 nothing, 1 flap (space before the tick); then one tick. Reward:
    0.1 a tick survived, so an episode's return is its final score.
    ``terminated``: the bird touched a pipe or the ground (or, with
    ``ceiling=True``, is wholly above the scene); ``truncated``: the episode
    reached ``max_episode_steps``. ``info``: ``score`` and ``ticks``, and when
    the episode ends ``final_state``, its printed last world.

    Settings (docs/env.md has each): ``obs_type`` ``"state"`` | ``"grey"`` |
    ``"rgb"``, ``bonus``, ``max_episode_steps``, ``script``, ``grey_size``
    ``(height, width)``, ``frame_stack``, ``ceiling``. ``reset(seed=N)`` plays
    exactly the game ``gapbird-sim --seed N`` plays; with ``script=[...]``
    every reset replays the script (``--script``).

    ``render_mode="human"`` shows the game's window; it is listed in
    ``metadata["render_modes"]`` only where a display is named (``DISPLAY``
    or ``WAYLAND_DISPLAY``), and without one fails when it first renders.
    """

    metadata = {"render_modes": ["rgb_array", "human"], "render_fps": 28}

    def __init__(
        self,
        obs_type: str = "state",
        render_mode: str | None = None,
        bonus: bool = DEFAULTS["bonus"],
        max_episode_steps: int = DEFAULTS["max_episode_steps"],
        script: Sequence[int | float] | None = None,
        grey_size: Sequence[int] = (DEFAULTS["grey_height"], DEFAULTS["grey_width"]),
        frame_stack: int = DEFAULTS["frame_stack"],
        ceiling: bool = DEFAULTS["ceiling"],
    ) -> None:
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode: expected one of {self.metadata['render_modes']}, given {render_mode!r}")
        settings = game_settings(
            obs_type=obs_type,
            bonus=bonus,
            max_episode_steps=max_episode_steps,
            script=script,
            grey_size=grey_size,
            frame_stack=frame_stack,
            ceiling=ceiling,
        )
        # The modes this machine can show (human only with a display), so that
        # checkers that try every listed mode pass on a headless machine.
        self.metadata = {
            **self.metadata,
            "render_modes": ["rgb_array", "human"] if display_available() else ["rgb_array"],
        }
        self.obs_type = settings["obs_type"]
        self.observation_space = observation_space(
            self.obs_type, (settings["grey_height"], settings["grey_width"]), settings["frame_stack"]
        )
        self.action_space = spaces.Discrete(2)
        self.render_mode = render_mode
        self._env = _gapbird.Env(**settings)
        self._init_lock()
        self._window: gapbird.Window | None = None
        self._last_frame_time = 0.0
        self._started = False

    # -- the Gymnasium API ---------------------------------------------------------

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        if seed is not None:
            seed = check_int("seed", seed, 0, MAX_SEED)
        super().reset(seed=seed)
        with self._lock:
            if seed is not None:
                self._env.reset(seed)
            elif not self._started:
                self._env.reset(_seed_from(self.np_random))
            else:
                self._env.reset()
            self._started = True
            obs, info = self._observation(), self._info()
        if self.render_mode == "human":
            self.render()
        return obs, info

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        if not self._started:
            raise gym.error.ResetNeeded("call reset before step")
        action = check_action(action)
        with self._lock:
            obs: np.ndarray
            obs, reward, terminated, truncated = self._env.step(action)
            if self.obs_type != "state":
                obs = self._env.observe()
            info = self._info()
            if terminated or truncated:
                info["final_state"] = str(self._env.state)
        if self.render_mode == "human":
            self.render()
        return obs, float(reward), bool(terminated), bool(truncated), info

    def render(self) -> np.ndarray | None:  # type: ignore[override]  # one frame type, not Gymnasium's TypeVar
        if self.render_mode == "rgb_array":
            with self._lock:
                return self._env.render_rgb()
        if self.render_mode == "human":
            if self._window is None:
                from gapbird import Window  # the window's module, loaded now

                self._window = Window()
            # At the game's pace: one frame every 1/28 s.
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

    # -- exact save and restore ------------------------------------------------------

    def save(self) -> EnvSnapshot:
        """The whole game: world, random draws, tick count, end flags."""
        with self._lock:
            return EnvSnapshot(self._env.save())

    def restore(self, snapshot: EnvSnapshot) -> None:
        """Restores what ``save`` gave, exactly: what followed the save follows
        again. A damaged snapshot is refused and changes nothing."""
        if not isinstance(snapshot, EnvSnapshot):
            raise TypeError(f"restore: expected an EnvSnapshot (from save()), given {type(snapshot).__name__}")
        with self._lock:
            self._env.restore(snapshot.text)
            self._started = True

    def set_state(self, world: _gapbird.State | str) -> None:
        """Starts an episode from a world (a ``State`` or its printed form), the
        draws going on where they are."""
        if isinstance(world, str):
            world = _gapbird.read_state(world)
        if not isinstance(world, _gapbird.State):
            raise TypeError(f"set_state: expected a State or its printed form, given {type(world).__name__}")
        with self._lock:
            self._env.set_state(world)
            self._started = True

    @property
    def state(self) -> _gapbird.State:
        """The current world."""
        return self._env.state

    def observe(self) -> np.ndarray:
        """The observation of the current world, as ``reset`` and ``step`` give
        it: what an agent sees after ``set_state``."""
        return self._observation()

    # -- helpers -----------------------------------------------------------------------

    def _observation(self) -> np.ndarray:
        return self._env.observe()

    def _info(self) -> dict[str, Any]:
        return {"score": float(self._env.score), "ticks": int(self._env.ticks)}


class GapbirdVectorEnv(VectorEnv, _Serialised):
    """N games stepped together in C++ (``gapbird::env::Batch``), on ``threads``
    threads, the interpreter lock released while they step.

    Autoreset (``autoreset_mode``, Gymnasium's two conventions):
    ``AutoresetMode.NEXT_STEP`` (the default) resets a game that ended on the
    following step, its action unused, reward 0; ``AutoresetMode.SAME_STEP``
    resets it within the step that ended it, which returns the new episode's
    first observation and puts the final one in ``infos["final_obs"]``.
    Seeding: ``reset(seed=s)`` seeds game i with s + i; ``reset(seed=s,
    options={"reset_mask": mask})`` resets only the games in the mask (game i
    seeded with s + i; without a seed their draws go on). Every call returns
    new arrays that C++ filled in place (no copy); rewards are float64 (an
    episode's rewards add up to its score exactly), flags bool. ``infos``
    holds, for the games that ended at this step, ``final_state`` (the printed
    last world), ``episode_score`` and ``episode_ticks`` (and ``final_obs``
    under same-step autoreset), each with its ``_``-mask, as Gymnasium's
    vector environments do. ``final_states=False`` leaves the printed worlds
    out (printing them is the costly part when thousands of games run).
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 28, "autoreset_mode": AutoresetMode.NEXT_STEP}

    def __init__(
        self,
        num_envs: int = 1,
        obs_type: str = "state",
        threads: int = 1,
        bonus: bool = True,
        max_episode_steps: int = DEFAULTS["max_episode_steps"],
        script: Sequence[int | float] | None = None,
        grey_size: Sequence[int] = (DEFAULTS["grey_height"], DEFAULTS["grey_width"]),
        render_mode: str | None = None,
        final_states: bool = True,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        ceiling: bool = DEFAULTS["ceiling"],
        frame_stack: int = DEFAULTS["frame_stack"],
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
        settings = game_settings(
            obs_type=obs_type,
            bonus=bonus,
            max_episode_steps=max_episode_steps,
            script=script,
            grey_size=grey_size,
            frame_stack=frame_stack,
            ceiling=ceiling,
        )
        self._batch = _gapbird.Batch(
            check_int("num_envs", num_envs, 1, MAX_ENVS),
            threads=check_int("threads", threads, 1, MAX_THREADS),
            autoreset="same_step" if mode == AutoresetMode.SAME_STEP else "next_step",
            **settings,
        )
        self.num_envs = self._batch.size
        self.obs_type = settings["obs_type"]
        self.render_mode = render_mode
        self.single_observation_space = observation_space(
            self.obs_type, (settings["grey_height"], settings["grey_width"]), settings["frame_stack"]
        )
        self.single_action_space = spaces.Discrete(2)
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self._init_lock()
        self._final_states = final_states
        self._started = False

    @property
    def threads(self) -> int:
        return self._batch.threads

    def reset(
        self, *, seed: int | Sequence[int] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        seeds = None if seed is None else check_seeds(seed, self.num_envs)
        super().reset(seed=seeds if isinstance(seeds, int) else None)
        mask = None if not options or options.get("reset_mask") is None else np.asarray(options["reset_mask"])
        if mask is not None:
            if mask.shape != (self.num_envs,) or mask.dtype != np.bool_:
                raise ValueError(f"reset_mask: expected a bool array of shape ({self.num_envs},), given {mask!r}")
            if not self._started:
                raise gym.error.ResetNeeded("reset_mask: reset every game once first")
            with self._lock:
                obs = None
                for i in np.flatnonzero(mask):
                    game_seed = None if seeds is None else (seeds + int(i) if isinstance(seeds, int) else seeds[i])
                    one = self._batch.reset_one(int(i), game_seed)
                    if obs is None:
                        obs = self._observations_now()
                    obs[i] = one
                if obs is None:
                    obs = self._observations_now()
                self._last_obs = obs
            return obs, {}
        with self._lock:
            if seeds is None:
                obs = self._batch.reset(None if self._started else _seed_from(self.np_random))
            elif isinstance(seeds, int):
                obs = self._batch.reset(seeds)
            else:
                obs = self._batch.reset_each(seeds)
            self._started = True
            self._last_obs = obs
        return obs, {}

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        if not self._started:
            raise gym.error.ResetNeeded("call reset before step")
        a = check_actions(actions, self.num_envs)
        # The step and its infos under one turn of the lock: another thread's
        # step cannot come between them.
        with self._lock:
            obs, rewards, terminated, truncated, final_obs = self._batch.step(a)
            infos = self._final_infos(terminated, truncated, final_obs)
            self._last_obs = obs
            return obs, rewards, terminated, truncated, infos

    def render(self) -> tuple[np.ndarray, ...] | None:  # type: ignore[override]  # as above
        if self.render_mode == "rgb_array":
            with self._lock:
                worlds = [self._batch.state(i) for i in range(self.num_envs)]
            return tuple(_gapbird.draw_frame(w) for w in worlds)
        return None

    def state(self, index: int) -> _gapbird.State:
        """The current world of game ``index``, 0 to num_envs - 1 (after an
        end, until its reset: the ended episode's last world)."""
        if not _is_integer(index):
            raise TypeError(f"index: expected an integer, given {index!r}")
        if not 0 <= index < self.num_envs:
            raise IndexError(f"game {index}: expected 0 to {self.num_envs - 1}")
        return self._batch.state(int(index))

    def _observations_now(self) -> np.ndarray:
        # The games not being reset keep the observation they were last given.
        return np.array(self._last_obs, copy=True)

    def _final_infos(
        self, terminated: np.ndarray, truncated: np.ndarray, final_obs: np.ndarray | None
    ) -> dict[str, Any]:
        ended = terminated | truncated
        if not ended.any():
            return {}
        scores, ticks = self._batch.scores_and_ticks()
        infos: dict[str, Any] = {
            "episode_score": np.where(ended, scores, 0.0),
            "_episode_score": ended,
            "episode_ticks": np.where(ended, ticks, 0),
            "_episode_ticks": ended,
        }
        if self._final_states:
            final_state = np.full(self.num_envs, None, dtype=object)
            for i in np.flatnonzero(ended):
                final_state[i] = str(self._batch.final_state(int(i)))
            infos["final_state"] = final_state
            infos["_final_state"] = ended
        if final_obs is not None:
            finals = np.full(self.num_envs, None, dtype=object)
            for i in np.flatnonzero(ended):
                finals[i] = final_obs[i]
            infos["final_obs"] = finals
            infos["_final_obs"] = ended
        return infos


def register_envs() -> None:
    """Registers ``Gapbird-v0`` (the game's rules) and ``Gapbird-Ceiling-v0``
    (the ceiling rule on: an episode also ends when the bird is wholly above
    the scene), each with single and vector entry points, with Gymnasium."""
    for env_id, kwargs in ((_ENV_ID, {}), (CEILING_ENV_ID, {"ceiling": True})):
        if env_id in gym.registry:
            continue
        gym.register(
            id=env_id,
            entry_point="gapbird.envs:GapbirdEnv",
            vector_entry_point="gapbird.envs:GapbirdVectorEnv",
            disable_env_checker=False,
            kwargs=kwargs,
        )

"""Gymnasium environments over the C++ Env and Batch (docs/env.md)."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any, Sequence

import gymnasium as gym
import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from gapbird import _gapbird

OBS_TYPES = ("state", "pixels", "rgb")
_ENV_ID = "Gapbird-v0"


def _single_observation_space(obs_type: str, frame_size: tuple[int, int]) -> spaces.Box:
    if obs_type == "state":
        return spaces.Box(-np.inf, np.inf, (_gapbird.OBSERVATION_SIZE,), np.float32)
    if obs_type == "pixels":
        width, height = frame_size
        return spaces.Box(0, 255, (height, width), np.uint8)
    if obs_type == "rgb":
        return spaces.Box(0, 255, (_gapbird.FRAME_HEIGHT, _gapbird.FRAME_WIDTH, 3), np.uint8)
    raise ValueError(f"obs_type: expected one of {OBS_TYPES}, given {obs_type!r}")


def _check_frame_size(frame_size: Sequence[int]) -> tuple[int, int]:
    width, height = (int(v) for v in frame_size)
    if not (1 <= width <= _gapbird.FRAME_WIDTH and 1 <= height <= _gapbird.FRAME_HEIGHT):
        raise ValueError(f"frame_size: expected (width, height) up to (640, 960), given {frame_size!r}")
    return width, height


def _seed_from(rng: np.random.Generator) -> int:
    return int(rng.integers(0, 2**63))


@dataclass(frozen=True)
class EnvSnapshot:
    """Everything a game depends on (world, draws, tick count, end flags), as
    the text of ``Env::save_text``; picklable, and restorable in any process."""

    text: str


class GapbirdEnv(gym.Env[np.ndarray, np.int64]):
    """One game of Gapbird (C++ ``gapbird::env::Env``).

    Actions: 0 nothing, 1 flap (space before the tick); then one tick. Reward:
    0.1 a tick survived, so an episode's return is its final score.
    ``terminated``: the bird touched a pipe or the ground; ``truncated``: the
    episode reached ``max_ticks``. ``info``: ``score`` and ``ticks``, and when
    the episode ends ``final_state``, its printed last world.

    ``reset(seed=N)`` plays exactly the game ``gapbird-sim --seed N`` plays;
    with ``script=[...]`` every reset replays the script (``--script``).
    """

    metadata = {"render_modes": ["rgb_array", "human"], "render_fps": 28}

    def __init__(
        self,
        obs_type: str = "state",
        render_mode: str | None = None,
        bonus: bool = True,
        max_ticks: int = 100_000,
        script: Sequence[int | float] | None = None,
        frame_size: Sequence[int] = (84, 84),
    ) -> None:
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode: expected one of {self.metadata['render_modes']}, given {render_mode!r}")
        width, height = _check_frame_size(frame_size)
        self.obs_type = obs_type
        self.observation_space = _single_observation_space(obs_type, (width, height))
        self.action_space = spaces.Discrete(2)
        self.render_mode = render_mode
        self._env = _gapbird.Env(
            bonus=bonus,
            tick_limit=max_ticks,
            script=None if script is None else list(script),
            small_width=width,
            small_height=height,
        )
        self._window: _gapbird.Window | None = None
        self._last_frame_time = 0.0
        self._started = False

    # -- the Gymnasium API ---------------------------------------------------------

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        if seed is not None:
            self._env.reset(int(seed))
        elif not self._started:
            self._env.reset(_seed_from(self.np_random))
        else:
            self._env.reset()
        self._started = True
        if self.render_mode == "human":
            self.render()
        return self._observation(), self._info()

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        if not self._started:
            raise gym.error.ResetNeeded("call reset before step")
        obs, reward, terminated, truncated = self._env.step(int(action))
        if self.obs_type != "state":
            obs = self._observation()
        info = self._info()
        if terminated or truncated:
            info["final_state"] = str(self._env.state)
        if self.render_mode == "human":
            self.render()
        return obs, float(reward), bool(terminated), bool(truncated), info

    def render(self) -> np.ndarray | None:
        if self.render_mode == "rgb_array":
            return self._env.render_rgb()
        if self.render_mode == "human":
            if self._window is None:
                self._window = _gapbird.Window()
            # At the game's pace: one frame every 1/28 s.
            wait = self._last_frame_time + 1.0 / self.metadata["render_fps"] - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self._last_frame_time = time.monotonic()
            self._window.show(self._env.state)
        return None

    def close(self) -> None:
        if self._window is not None:
            self._window.close()
            self._window = None
        super().close()

    # -- exact save and restore ------------------------------------------------------

    def get_state(self) -> EnvSnapshot:
        """The whole game: world, random draws, tick count, end flags."""
        return EnvSnapshot(self._env.save_text())

    def set_state(self, state: EnvSnapshot | _gapbird.State | str) -> None:
        """Restores a snapshot exactly; given a world (a ``State`` or its printed
        form), starts an episode from it, the draws going on where they are."""
        if isinstance(state, EnvSnapshot):
            self._env.restore_text(state.text)
        elif isinstance(state, _gapbird.State):
            self._env.set_state(state)
        else:
            self._env.set_state_text(str(state))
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
        return self._env.observe(self.obs_type)

    def _info(self) -> dict[str, Any]:
        return {"score": float(self._env.score), "ticks": int(self._env.ticks)}


class GapbirdVectorEnv(VectorEnv):
    """N games stepped together in C++ (``gapbird::env::Batch``), on ``threads``
    threads, the interpreter lock released while they step.

    Autoreset: next step (a game that ended is reset on the following step,
    its action unused, reward 0). Seeding: ``reset(seed=s)`` seeds game i with
    s + i. Every call returns new arrays that C++ filled in place (no copy);
    rewards are float32, flags bool. ``infos`` holds, for the games that ended
    at this step, ``final_state`` (the printed last world), ``episode_score``
    and ``episode_ticks``, each with its ``_``-mask, as Gymnasium's vector
    environments do. ``final_states=False`` leaves the printed worlds out
    (printing them is the costly part when thousands of games run).
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 28, "autoreset_mode": AutoresetMode.NEXT_STEP}

    def __init__(
        self,
        num_envs: int = 1,
        obs_type: str = "state",
        threads: int = 1,
        bonus: bool = True,
        max_ticks: int = 100_000,
        script: Sequence[int | float] | None = None,
        frame_size: Sequence[int] = (84, 84),
        render_mode: str | None = None,
        final_states: bool = True,
    ) -> None:
        if num_envs < 1:
            raise ValueError(f"num_envs: expected at least 1, given {num_envs}")
        if threads < 1:
            raise ValueError(f"threads: expected at least 1, given {threads}")
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode: expected one of {self.metadata['render_modes']}, given {render_mode!r}")
        width, height = _check_frame_size(frame_size)
        self.num_envs = num_envs
        self.obs_type = obs_type
        self.render_mode = render_mode
        self.single_observation_space = _single_observation_space(obs_type, (width, height))
        self.single_action_space = spaces.Discrete(2)
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)
        self._batch = _gapbird.Batch(
            num_envs,
            threads=threads,
            obs_type=obs_type,
            bonus=bonus,
            tick_limit=max_ticks,
            script=None if script is None else list(script),
            small_width=width,
            small_height=height,
        )
        self._final_states = final_states
        self._started = False

    @property
    def threads(self) -> int:
        return self._batch.threads

    def reset(
        self, *, seed: int | Sequence[int] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed if isinstance(seed, int) or seed is None else None)
        if seed is None:
            obs = self._batch.reset(None if self._started else _seed_from(self.np_random))
        elif isinstance(seed, (int, np.integer)):
            obs = self._batch.reset(int(seed))
        else:
            seeds = [int(s) for s in seed]
            if len(seeds) != self.num_envs:
                raise ValueError(f"seed: expected {self.num_envs} seeds, given {len(seeds)}")
            obs = self._batch.reset_each(seeds)
        self._started = True
        return obs, {}

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        if not self._started:
            raise gym.error.ResetNeeded("call reset before step")
        a = np.asarray(actions)
        if a.shape != (self.num_envs,):
            raise ValueError(f"actions: expected shape ({self.num_envs},), given {a.shape}")
        if a.dtype != np.uint8:
            if not np.all((a == 0) | (a == 1)):
                raise ValueError("actions: expected 0 (nothing) or 1 (flap)")
            a = a.astype(np.uint8)
        obs, rewards, terminated, truncated = self._batch.step(np.ascontiguousarray(a))
        return obs, rewards, terminated, truncated, self._final_infos(terminated, truncated)

    def render(self) -> tuple[np.ndarray, ...] | None:
        if self.render_mode == "rgb_array":
            return tuple(_gapbird.draw_frame(self._batch.state(i)) for i in range(self.num_envs))
        return None

    def state(self, index: int) -> _gapbird.State:
        """The current world of game ``index`` (after an end, until its reset:
        the ended episode's last world)."""
        return self._batch.state(index)

    def _final_infos(self, terminated: np.ndarray, truncated: np.ndarray) -> dict[str, Any]:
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
                final_state[i] = str(self._batch.state(int(i)))
            infos["final_state"] = final_state
            infos["_final_state"] = ended
        return infos


def register_envs() -> None:
    """Registers ``Gapbird-v0`` (single and vector entry points) with Gymnasium."""
    if _ENV_ID in gym.registry:
        return
    gym.register(
        id=_ENV_ID,
        entry_point="gapbird.envs:GapbirdEnv",
        vector_entry_point="gapbird.envs:GapbirdVectorEnv",
        disable_env_checker=False,
    )

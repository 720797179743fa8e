"""Gapbird for Stable-Baselines3: the C++ batch of games through SB3's own
vector interface (``VecEnv``), so its algorithms step thousands of games a
call instead of one Python env at a time (extra ``sb3``)::

    from stable_baselines3 import PPO
    from gapbird.sb3 import GapbirdVecEnv
    PPO("MlpPolicy", GapbirdVecEnv(64, env_id="Gapbird-v2")).learn(200_000)

SB3's conventions: a game that ends is reset within the same step (the step
returns the next episode's first observation), its final observation is in
``infos[i]["terminal_observation"]``, ``infos[i]["TimeLimit.truncated"]``
says the episode was cut by its tick limit rather than lost, and
``infos[i]["episode"]`` holds what SB3's ``Monitor`` would (the return, the
length in steps, the time). Grey
frames come as ``(frame_stack, height, width)`` uint8, which SB3's CNN
policies take as channels first.
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium.vector import AutoresetMode
from stable_baselines3.common.vec_env.base_vec_env import VecEnv, VecEnvIndices, VecEnvObs, VecEnvStepReturn

from gapbird.envs import GapbirdVectorEnv
from gapbird.protocol import OBSERVED, settings_of


class GapbirdVecEnv(VecEnv):
    """``num_envs`` games in one C++ batch on ``threads`` threads, under the
    protocol of ``env_id`` (a registered id; none: the settings alone); every
    other keyword is a game setting of ``GapbirdVectorEnv`` (``obs_type``,
    ``frame_stack``, ...; with an id, only what the agent observes)."""

    def __init__(self, num_envs: int, *, threads: int = 1, env_id: str | None = None, **settings: Any) -> None:
        if env_id is not None:
            fixed = sorted(set(settings) - set(OBSERVED))
            if fixed:
                raise ValueError(f"GapbirdVecEnv: {env_id} fixes the rules; given {', '.join(fixed)}")
            settings = {**settings_of(env_id), **settings}
        self._games = GapbirdVectorEnv(
            num_envs, threads=threads, autoreset_mode=AutoresetMode.SAME_STEP, final_states=False, **settings
        )
        super().__init__(num_envs, self._games.single_observation_space, self._games.single_action_space)
        self._actions: np.ndarray | None = None
        self._started = time.monotonic()
        self.render_mode = None

    def reset(self) -> VecEnvObs:
        # SB3's seed(s) asks for game i seeded with s + i, as ours does.
        given = [s for s in self._seeds if s is not None]
        obs, _ = self._games.reset(seed=[int(s) for s in given] if len(given) == self.num_envs else None)
        self._reset_seeds()
        self._reset_options()
        self.reset_infos = [{} for _ in range(self.num_envs)]
        return obs

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = np.asarray(actions).reshape(self.num_envs)

    def step_wait(self) -> VecEnvStepReturn:
        if self._actions is None:
            raise RuntimeError("step_wait: call step_async first")
        obs, rewards, terminated, truncated, infos = self._games.step(self._actions)
        self._actions = None
        dones = terminated | truncated
        out: list[dict[str, Any]] = [{} for _ in range(self.num_envs)]
        if dones.any():
            for i in np.flatnonzero(dones):
                out[i] = {
                    "terminal_observation": infos["final_obs"][i],
                    "TimeLimit.truncated": bool(truncated[i] and not terminated[i]),
                    # What SB3's Monitor would add: the return, the length in steps, the time.
                    "episode": {
                        "r": float(infos["episode_score"][i]),
                        "l": int(infos["episode_steps"][i]),
                        "t": round(time.monotonic() - self._started, 6),
                    },
                }
        return obs, rewards.astype(np.float32), dones, out

    def close(self) -> None:
        self._games.close()

    # The games are one C++ object, not N Python envs: attributes and methods
    # are the vector env's, the same for every index.
    def get_attr(self, attr_name: str, indices: VecEnvIndices = None) -> list[Any]:
        return [getattr(self._games, attr_name) for _ in self._get_indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: VecEnvIndices = None) -> None:
        raise AttributeError(f"set_attr: the games of a GapbirdVecEnv share their settings; {attr_name!r} is fixed")

    def env_method(
        self, method_name: str, *method_args: Any, indices: VecEnvIndices = None, **method_kwargs: Any
    ) -> list[Any]:
        if method_name == "state":
            return [self._games.state(i) for i in self._get_indices(indices)]
        raise AttributeError(f"env_method: GapbirdVecEnv has no per-game method {method_name!r} (only 'state')")

    def env_is_wrapped(self, wrapper_class: type[gym.Wrapper], indices: VecEnvIndices = None) -> list[bool]:
        return [False for _ in self._get_indices(indices)]

    def get_images(self) -> Sequence[np.ndarray | None]:
        from gapbird import draw_frame

        return [draw_frame(self._games.state(i)) for i in range(self.num_envs)]

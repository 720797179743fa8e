"""GapbirdVectorEnv: N single envs stepped together, autoreset included, the
same on any number of threads."""

from __future__ import annotations

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

import gapbird


def pilot(obs: np.ndarray) -> np.ndarray:
    return ((obs[:, 0] + 28 / 960 > (obs[:, 3] + obs[:, 4]) / 2 + 0.02) & (obs[:, 1] > -0.2)).astype(np.int64)


def test_equals_single_envs_stepped_one_by_one_with_autoreset():
    n, seed = 5, 70
    vector = gym.make_vec("Gapbird-v0", num_envs=n, vectorization_mode="vector_entry_point",
                          threads=2, max_ticks=120)
    assert vector.metadata["autoreset_mode"] == AutoresetMode.NEXT_STEP
    singles = [gapbird.GapbirdEnv(max_ticks=120) for _ in range(n)]
    obs, _ = vector.reset(seed=seed)
    single_obs = np.stack([e.reset(seed=seed + i)[0] for i, e in enumerate(singles)])
    assert np.array_equal(obs, single_obs)
    pending = [False] * n  # the single env ended at its last step: reset on this one
    ends = 0
    for _ in range(400):
        actions = pilot(obs)
        obs, rewards, terminated, truncated, infos = vector.step(actions)
        for i, e in enumerate(singles):
            if pending[i]:
                o, _ = e.reset()
                r, te, tr = 0.0, False, False
            else:
                o, r, te, tr, info = e.step(int(actions[i]))
            pending[i] = te or tr
            assert np.array_equal(obs[i], o)
            assert (rewards[i], terminated[i], truncated[i]) == (np.float32(r), te, tr)
            if te or tr:
                ends += 1
                assert infos["_final_state"][i] and infos["final_state"][i] == info["final_state"]
                assert infos["episode_ticks"][i] == info["ticks"]
    assert ends > 5


def test_same_results_on_any_number_of_threads_and_seeds_per_game():
    def run(threads):
        v = gapbird.GapbirdVectorEnv(num_envs=9, threads=threads, max_ticks=90)
        obs, _ = v.reset(seed=[3, 1, 4, 1, 5, 9, 2, 6, 5])
        out = [obs]
        for _ in range(250):
            obs, rewards, terminated, truncated, _ = v.step(pilot(obs))
            out += [obs, rewards, terminated, truncated]
        return out

    one = run(1)
    for threads in (2, 4):
        assert all(np.array_equal(a, b) for a, b in zip(one, run(threads)))
    # Game 1 and game 3 had the same seed: the same game.
    assert np.array_equal(one[0][1], one[0][3])


def test_arrays_observation_kinds_and_refusals():
    v = gapbird.GapbirdVectorEnv(num_envs=3, obs_type="pixels", frame_size=(42, 42))
    obs, _ = v.reset(seed=0)
    assert obs.shape == (3, 42, 42) and obs.dtype == np.uint8
    assert v.observation_space.contains(obs)
    obs2, rewards, terminated, truncated, _ = v.step(np.zeros(3, dtype=np.uint8))
    assert obs2 is not obs and not np.shares_memory(obs, obs2)  # each call's own arrays
    assert rewards.dtype == np.float32 and terminated.dtype == np.bool_
    with pytest.raises(ValueError, match="0 .* or 1"):
        v.step(np.array([0, 2, 1]))
    with pytest.raises(ValueError, match="shape"):
        v.step(np.zeros(4, dtype=np.uint8))
    with pytest.raises(gym.error.ResetNeeded):
        gapbird.GapbirdVectorEnv(num_envs=2).step(np.zeros(2))

"""GapbirdVectorEnv: N single envs stepped together, autoreset included, the
same on any number of threads."""

from __future__ import annotations

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

import gapbird
from gapbird import pilot


def test_equals_single_envs_stepped_one_by_one_with_autoreset():
    n, seed = 5, 70
    vector = gym.make_vec(
        "Gapbird-v0",
        num_envs=n,
        vectorization_mode="vector_entry_point",
        threads=2,
        max_episode_ticks=120,
        final_states=True,
    )
    assert vector.metadata["autoreset_mode"] == AutoresetMode.NEXT_STEP
    singles = [gapbird.GapbirdEnv(max_episode_ticks=120) for _ in range(n)]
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
            assert (rewards[i], terminated[i], truncated[i]) == (r, te, tr)
            if te or tr:
                ends += 1
                assert infos["_final_state"][i] and infos["final_state"][i] == info["final_state"]
                assert infos["episode_ticks"][i] == info["ticks"]
    assert ends > 5


def test_same_results_on_any_number_of_threads_and_seeds_per_game():
    def run(threads):
        v = gapbird.GapbirdVectorEnv(num_envs=9, threads=threads, max_episode_ticks=90)
        obs, _ = v.reset(seed=[3, 1, 4, 1, 5, 9, 2, 6, 5])
        out = [obs]
        for _ in range(250):
            obs, rewards, terminated, truncated, _ = v.step(pilot(obs))
            out += [obs, rewards, terminated, truncated]
        return out

    one = run(1)
    for threads in (2, 4):
        assert all(np.array_equal(a, b) for a, b in zip(one, run(threads), strict=True))
    # Game 1 and game 3 had the same seed: the same game.
    assert np.array_equal(one[0][1], one[0][3])


def test_arrays_observation_kinds_and_refusals():
    v = gapbird.GapbirdVectorEnv(num_envs=3, obs_type="grey", grey_size=(42, 42))
    obs, _ = v.reset(seed=0)
    assert obs.shape == (3, 1, 42, 42) and obs.dtype == np.uint8
    assert v.observation_space.contains(obs)
    obs2, rewards, terminated, truncated, _ = v.step(np.zeros(3, dtype=np.uint8))
    assert obs2 is not obs and not np.shares_memory(obs, obs2)  # each call's own arrays
    assert rewards.dtype == np.float64 and terminated.dtype == np.bool_
    with pytest.raises(ValueError, match="0 .* or 1"):
        v.step(np.array([0, 2, 1]))
    with pytest.raises(ValueError, match="shape"):
        v.step(np.zeros(4, dtype=np.uint8))
    with pytest.raises(gym.error.ResetNeeded):
        gapbird.GapbirdVectorEnv(num_envs=2).step(np.zeros(2))


@pytest.mark.parametrize("obs_type", ["state", "grey"])
def test_same_step_autoreset_equals_single_envs_reset_at_their_end(obs_type):
    n, seed = 4, 30
    vector = gapbird.GapbirdVectorEnv(
        n,
        obs_type=obs_type,
        threads=2,
        max_episode_ticks=70,
        grey_size=(24, 20),
        autoreset_mode=AutoresetMode.SAME_STEP,
        final_states=True,
    )
    assert vector.metadata["autoreset_mode"] == AutoresetMode.SAME_STEP
    singles = [gapbird.GapbirdEnv(obs_type=obs_type, max_episode_ticks=70, grey_size=(24, 20)) for _ in range(n)]
    obs, _ = vector.reset(seed=seed)
    for i, e in enumerate(singles):
        e.reset(seed=seed + i)
    returns, ends = np.zeros(n), 0
    for step in range(300):
        actions = (np.arange(n) + step) % 8 == 0
        obs, rewards, terminated, truncated, infos = vector.step(actions)
        returns += rewards
        for i, e in enumerate(singles):
            o, r, te, tr, info = e.step(int(actions[i]))
            assert (rewards[i], terminated[i], truncated[i]) == (r, te, tr)
            if te or tr:
                ends += 1
                assert infos["_final_obs"][i] and np.array_equal(infos["final_obs"][i], o)
                assert infos["final_state"][i] == info["final_state"]
                # Summed in order in float64, the rewards are the score exactly.
                assert returns[i] == infos["episode_score"][i] == info["score"]
                returns[i] = 0.0
                o, _ = e.reset()
            assert np.array_equal(obs[i], o)
    assert ends > 8


def test_a_reset_mask_resets_only_those_games():
    vector = gapbird.GapbirdVectorEnv(3, max_episode_ticks=500)
    obs, _ = vector.reset(seed=10)
    for _ in range(20):
        obs, *_ = vector.step(np.zeros(3, np.uint8))
    before = [str(vector.state(i)) for i in range(3)]
    mask = np.array([False, True, False])
    again, _ = vector.reset(seed=10, options={"reset_mask": mask})
    assert np.array_equal(again[[0, 2]], obs[[0, 2]])
    assert [str(vector.state(i)) for i in (0, 2)] == [before[0], before[2]]
    fresh = gapbird.GapbirdEnv()
    assert np.array_equal(again[1], fresh.reset(seed=11)[0])
    assert str(vector.state(1)) == str(fresh.state)


def test_games_start_from_snapshots_and_worlds_exactly_as_a_single_env_restores_them() -> None:
    single = gapbird.GapbirdEnv(ceiling=True, repeat_action_probability=0.2, frame_skip=2)
    obs, _ = single.reset(seed=31)
    for _ in range(25):
        obs, _, ended, _, _ = single.step(pilot(obs))
        assert not ended
    snapshot = single.save()
    world = single.state
    vector = gapbird.GapbirdVectorEnv(3, ceiling=True, repeat_action_probability=0.2, frame_skip=2)
    vector.reset(seed=0)
    obs, _ = vector.reset(options={"reset_mask": np.array([False, True, True]), "states": [snapshot, str(world)]})
    assert np.array_equal(obs[1], single.observe()) and np.array_equal(obs[2], single.observe())
    assert vector.save(1) == snapshot  # the whole game, sticky draws included
    one = single.observe()
    for _ in range(40):
        action = int(pilot(one))
        one, reward, ended, cut, _ = single.step(action)
        many, rewards, terminated, truncated, _ = vector.step(np.array([0, action, action]))
        assert np.array_equal(many[1], one) and rewards[1] == reward and terminated[1] == ended
        if ended or cut:
            break
    with pytest.raises(ValueError, match="expected 1 states"):
        vector.reset(options={"reset_mask": np.array([True, False, False]), "states": [snapshot, snapshot]})
    with pytest.raises(ValueError, match="reset_mask"):
        vector.reset(options={"states": [snapshot]})
    fallen = gapbird.GapbirdEnv(ceiling=True)
    fallen.reset(seed=2)
    while not fallen.step(0)[2]:
        pass
    for over in (fallen.state, fallen.save()):  # a game starts only where one goes on
        with pytest.raises(ValueError, match="is over; a game starts only where one goes on"):
            vector.reset(options={"reset_mask": np.array([True, False, False]), "states": [over]})

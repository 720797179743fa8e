"""The Stable-Baselines3 adapter: SB3's conventions over the C++ batch, its
checker, and PPO training on it (state vectors and stacked grey frames); and
Gymnasium's own vector wrappers around GapbirdVectorEnv."""

from __future__ import annotations

import numpy as np
import pytest
from gymnasium.wrappers.vector import NormalizeObservation, RecordEpisodeStatistics

import gapbird
from gapbird import benchmark

sb3 = pytest.importorskip("stable_baselines3", reason="the sb3 extra is not installed (pip install '.[sb3]')")
from stable_baselines3.common.env_checker import check_env  # noqa: E402

from gapbird.sb3 import GapbirdVecEnv  # noqa: E402


def test_sb3s_checker_passes_on_the_single_env():
    check_env(gapbird.GapbirdEnv(ceiling=True), warn=True)


def test_same_step_resets_with_the_final_observation_as_sb3_expects():
    n = 3
    venv = GapbirdVecEnv(n, threads=2, ceiling=True, max_episode_ticks=40)
    venv.seed(20)
    obs = venv.reset()
    singles = [gapbird.GapbirdEnv(ceiling=True, max_episode_ticks=40) for _ in range(n)]
    for i, e in enumerate(singles):
        assert np.array_equal(obs[i], e.reset(seed=20 + i)[0])
    ends = 0
    for step in range(200):
        actions = (np.arange(n) + step) % 5 == 0
        obs, rewards, dones, infos = venv.step(actions.astype(np.int64))
        for i, e in enumerate(singles):
            o, r, te, tr, info = e.step(int(actions[i]))
            assert dones[i] == (te or tr) and rewards[i] == np.float32(r)
            if te or tr:
                ends += 1
                assert np.array_equal(infos[i]["terminal_observation"], o)
                assert infos[i]["TimeLimit.truncated"] == (tr and not te)
                assert infos[i]["episode"]["r"] == info["score"]
                o, _ = e.reset()
            assert np.array_equal(obs[i], o)
    assert ends > 5


def test_an_episodes_length_is_in_steps_as_sb3s_monitor_counts_it():
    """Under v1 (4 ticks a step) the length of an episode is its steps."""
    from stable_baselines3.common.monitor import Monitor

    venv = GapbirdVecEnv(1, env_id="Gapbird-v1")
    venv.seed(0)
    venv.reset()
    monitored = Monitor(gapbird.GapbirdEnv(**gapbird.ENV_IDS["Gapbird-v1"]))
    monitored.reset(seed=0)
    while True:
        _, _, dones, infos = venv.step(np.zeros(1, np.int64))
        _, _, terminated, truncated, info = monitored.step(0)
        if dones[0]:
            break
    assert terminated or truncated
    assert infos[0]["episode"]["l"] == info["episode"]["l"] == -(-info["ticks"] // 4)


def test_ppo_learns_on_the_batch_from_state_vectors_and_stacked_frames(tmp_path):
    from stable_baselines3 import PPO

    model = PPO(
        "MlpPolicy",
        GapbirdVecEnv(16, ceiling=True, max_episode_ticks=300),
        n_steps=64,
        batch_size=256,
        n_epochs=1,
        seed=0,
        device="cpu",
    )
    model.learn(2048)
    assert len(model.ep_info_buffer) > 0  # episodes ended and were counted
    pixels = PPO(
        "CnnPolicy",
        GapbirdVecEnv(2, obs_type="grey", frame_stack=4, ceiling=True),
        n_steps=16,
        batch_size=32,
        n_epochs=1,
        seed=0,
        device="cpu",
    )
    pixels.learn(32)
    assert pixels.observation_space.shape == (4, 84, 84)

    # The benchmark plays a saved model as ALGO:PATH, greedily, seeing what it saw in training.
    for trained, seen in ((model, {}), (pixels, {"obs_type": "grey", "frame_stack": 4, "grey_size": (84, 84)})):
        trained.save(tmp_path / "model.zip")
        player = benchmark.player_of(f"PPO:{tmp_path / 'model.zip'}")
        assert player.observe == seen and player.name == "ppo"
        obs = GapbirdVecEnv(8, ceiling=True, **player.observe).reset()
        assert player.policy is not None
        assert np.array_equal(player.policy(obs), trained.predict(obs, deterministic=True)[0])
    with pytest.raises(benchmark.AgentError, match="no Stable-Baselines3 algorithm"):
        benchmark.player_of(f"ppx:{tmp_path / 'model.zip'}")
    with pytest.raises(benchmark.AgentError, match="no such file"):
        benchmark.player_of(f"dqn:{tmp_path / 'none.zip'}")


def test_gymnasiums_vector_wrappers_wrap_the_vector_env():
    envs = RecordEpisodeStatistics(
        NormalizeObservation(gapbird.GapbirdVectorEnv(4, ceiling=True, max_episode_ticks=100))
    )
    obs, _ = envs.reset(seed=1)
    returns = np.zeros(4)
    seen = 0
    for step in range(400):
        obs, rewards, terminated, truncated, infos = envs.step((np.arange(4) + step) % 6 == 0)
        returns += rewards
        if "episode" in infos:
            for i in np.flatnonzero(infos["_episode"]):
                seen += 1
                assert infos["episode"]["r"][i] == pytest.approx(returns[i])
                assert infos["episode"]["r"][i] == pytest.approx(infos["episode_score"][i])
        returns[terminated | truncated] = 0
    assert seen > 3
    assert abs(float(obs.mean())) < 2  # normalised

"""The benchmark protocol: frame skip and sticky actions as gapbird-sim plays
them, the vector env equal to single envs under them, Gapbird-v1, and the
benchmark's estimators against hand-computed figures."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import gymnasium as gym
import numpy as np
import pytest
from conftest import run_sim

import gapbird
from gapbird import benchmark
from gapbird.envs import TEST_SEEDS, V1


def flaps(step: int) -> int:
    return int(step % 6 == 0 or step % 9 == 4)


@pytest.mark.parametrize("skip, sticky", [(3, 0.0), (1, 0.25), (2, 0.2)])
def test_the_sim_plays_the_game_the_env_plays(sim: Path, skip: int, sticky: float) -> None:
    env = gapbird.GapbirdEnv(ceiling=True, frame_skip=skip, repeat_action_probability=sticky)
    env.reset(seed=9)
    keys = []
    for step in range(40):
        if flaps(step):
            keys.append(f"{env.unwrapped._env.ticks}:space")
        _, _, terminated, truncated, info = env.step(flaps(step))
        if terminated or truncated:
            break
    ticks = info["ticks"]
    stepped = ["--seed", "9", "--ceiling", "--keys", ",".join(keys), "--ticks", str(ticks)]
    protocol = ["--frame-skip", str(skip), "--sticky", str(sticky)]
    assert run_sim(sim, *stepped, *protocol).strip() == str(env.state)
    if sticky == 0:  # k single ticks with the flap before the first: the game's own loop
        assert run_sim(sim, *stepped).strip() == str(env.state)


@pytest.mark.parametrize("settings", [{"frame_skip": 3}, {"repeat_action_probability": 0.3, "frame_skip": 2}])
def test_the_vector_env_plays_each_game_as_a_single_env(settings: dict[str, float]) -> None:
    seeds = [4, 5, 6]
    vector = gapbird.GapbirdVectorEnv(3, ceiling=True, autoreset_mode="SameStep", **settings)
    singles = [gapbird.GapbirdEnv(ceiling=True, **settings) for _ in seeds]
    vector.reset(seed=seeds)
    for env, seed in zip(singles, seeds, strict=True):
        env.reset(seed=seed)
    for step in range(30):
        actions = np.array([flaps(step + i) for i in range(3)])
        obs, rewards, terminated, _, _ = vector.step(actions)
        for i, env in enumerate(singles):
            one, reward, ended, _, _ = env.step(int(actions[i]))
            if ended:
                env.reset()
                continue
            assert np.array_equal(obs[i], one) and reward == rewards[i] and not terminated[i]


def test_gapbird_v1_is_registered_with_its_settings() -> None:
    env = gym.make("Gapbird-v1")
    assert env.spec is not None and {k: env.spec.kwargs[k] for k in V1} == V1
    assert len(TEST_SEEDS) == 500 and min(TEST_SEEDS) > 10**9
    v0 = gym.make("Gapbird-v0").unwrapped
    assert v0._env.ticks == 0  # v0 keeps today's defaults: one tick a step, no sticky actions
    assert gapbird.DEFAULTS["frame_skip"] == 1 and gapbird.DEFAULTS["repeat_action_probability"] == 0


def test_the_estimators_agree_with_a_hand_computed_case() -> None:
    x = np.array([[0.0, 0.5, 1.0, 2.0]])
    assert benchmark.iqm(x) == pytest.approx(0.75)  # the middle half: 0.5 and 1
    assert benchmark.ESTIMATORS["mean"](x) == pytest.approx(0.875)
    assert benchmark.ESTIMATORS["median"](x) == pytest.approx(0.75)
    assert benchmark.optimality_gap(x) == pytest.approx(1 - (0 + 0.5 + 1 + 1) / 4)
    assert benchmark.bootstrap(np.full((2, 50), 0.3), benchmark.iqm) == pytest.approx((0.3, 0.3))
    low, high = benchmark.bootstrap(np.random.default_rng(1).normal(size=(1, 400)), benchmark.ESTIMATORS["mean"])
    assert -0.2 < low < 0 < high < 0.2  # about two standard errors (0.05) each side
    stats = pytest.importorskip("scipy.stats")
    y = np.random.default_rng(2).normal(size=(3, 100))
    assert benchmark.iqm(y) == pytest.approx(stats.trim_mean(y, 0.25, axis=None))
    assert benchmark.normalise(np.array([5.0]), np.array([1.0]), np.array([9.0])) == pytest.approx([0.5])


def test_the_benchmark_command_reports_intervals(tmp_path: Path) -> None:
    table = {"seeds": {str(s): {"par": 100.0, "pilot": 20.0, "random": 1.0} for s in TEST_SEEDS}}
    path = tmp_path / "par.json"
    path.write_text(json.dumps(table))
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "gapbird.benchmark",
            "--agent",
            "pilot",
            "--runs",
            "pilot",
            "--par-table",
            str(path),
            "--out",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    line = json.loads(done.stdout.strip().splitlines()[-1])
    value, low, high = line["iqm"]
    assert low <= value <= high and line["seeds"] == 500 and line["runs"] == 2
    # Two runs of the same deterministic agent: each run's figure is the combined one.
    assert [r["iqm"] for r in line["per_run"]] == [round(value, 4)] * 2
    assert (tmp_path / "profile.png").stat().st_size > 10_000


def test_the_benchmark_plays_an_agent_by_the_ids_settings_whatever_it_trained_on() -> None:
    from gapbird import agent as agents

    trained_elsewhere = agents.Agent(
        layers=[{"type": "linear", "weight": "w", "bias": "b"}],
        weights={"w": np.zeros((2, 18), np.float32), "b": np.array([0.0, 1.0], np.float32)},
        env_options={"obs_type": "state", "frame_skip": 2, "repeat_action_probability": 0.3},
    )
    seeds = list(TEST_SEEDS)[:4]
    scores = benchmark.play(trained_elsewhere.act, seeds, "Gapbird-v1", trained_elsewhere.env_options)
    # Always flapping under v1's frame skip of 4: the same games as any other run of it.
    again = benchmark.play(lambda obs: np.ones(len(obs), np.uint8), seeds, "Gapbird-v1")
    assert np.array_equal(scores, again)

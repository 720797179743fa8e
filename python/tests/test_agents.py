"""Agents and playing them: the NumPy agent, the shipped agents, par's labels,
playing by an id, and watching an agent in a window.

They need NumPy alone (the watcher a virtual display); the trainer that makes
agents is tested in test_train.py.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import gapbird
from gapbird import agent as agents
from gapbird import benchmark, protocol


def constant_agent(action: int) -> agents.Agent:
    """An agent whose network ignores what it sees: logits (1, 0) or (0, 1)."""
    bias = np.array([0.0, 1.0] if action else [1.0, 0.0], dtype=np.float32)
    return agents.Agent(
        layers=[{"type": "linear", "weight": "w", "bias": "b"}],
        weights={"w": np.zeros((2, 18), np.float32), "b": bias},
        env_options={"obs_type": "state"},
    )


def single_game(seed: int, action: int, env_id: str) -> tuple[float, int, str]:
    """The game of ``seed`` under ``env_id`` with the same key every step, one env, one step at a time."""
    env = gapbird.GapbirdEnv(**protocol.settings_of(env_id))
    env.reset(seed=seed)
    while True:
        _, _, terminated, truncated, info = env.step(action)
        if terminated or truncated:
            return info["score"], info["ticks"], str(env.state)


# ---- playing by an id -------------------------------------------------------------------


@pytest.mark.parametrize("action", [0, 1])
@pytest.mark.parametrize("env_id", ["Gapbird-v1", "Gapbird-Ceiling-v0"])
def test_play_plays_each_seed_once_as_a_single_env_does(action, env_id):
    seeds = [5, 6, 7, 8, 40]
    scores = protocol.play(constant_agent(action).act, seeds, env_id)
    expected = [single_game(s, action, env_id) for s in seeds]
    assert scores.scores.tolist() == [e[0] for e in expected]
    assert scores.ticks.tolist() == [e[1] for e in expected]
    if action == 1 and env_id == "Gapbird-Ceiling-v0":  # flapping every tick climbs out of the scene in 36 ticks
        assert scores.ticks.tolist() == [36] * len(seeds)


@pytest.mark.parametrize("text, seeds", [("3-5", [3, 4, 5]), ("7", [7]), ("1,4-5", [1, 4, 5])])
def test_seed_ranges(text, seeds):
    assert benchmark.parse_seeds(text) == seeds


# ---- the shipped agent ------------------------------------------------------------------


def test_the_shipped_agent_is_installed_and_outflies_the_pilot():
    shipped = agents.load()
    assert shipped.obs_type == "state" and shipped.obs_shape == (gapbird.OBSERVATION_SIZE,)
    assert shipped.env_id == "Gapbird-v2"
    seeds = list(range(1000, 1016))
    agent_scores = protocol.play(shipped.act, seeds, shipped.env_id, shipped.env_options)
    assert agent_scores.mean > 2 * protocol.play(gapbird.pilot, seeds, shipped.env_id).mean
    # One observation gives one action, as a batch of one does.
    obs, _ = gapbird.GapbirdEnv().reset(seed=3)
    assert shipped.act(obs).shape == () and shipped.act(obs) == shipped.act(obs[None])[0]


def test_the_shipped_grey_agent_sees_frames_and_outflies_the_pilot():
    grey = agents.load("grey")
    assert grey.obs_type == "grey" and grey.obs_shape == (2, 48, 32) and grey.env_id == "Gapbird-v2"
    assert any(layer["type"] == "conv" for layer in grey.layers)
    seeds = list(range(1000, 1008))
    agent_scores = protocol.play(grey.act, seeds, grey.env_id, grey.env_options)
    assert agent_scores.mean > 1.5 * protocol.play(gapbird.pilot, seeds, grey.env_id).mean
    assert agents.load("state").obs_type == "state"
    # v1's agents stay, under the names its baselines give them.
    assert [agents.load(n).env_id for n in ("state-v1", "grey-v1")] == ["Gapbird-v1"] * 2


# ---- par's labels ---------------------------------------------------------------------


def test_the_vector_envs_labels_are_pars_on_the_same_snapshots():
    env = gapbird.GapbirdVectorEnv(6, ceiling=True, frame_skip=4, max_episode_ticks=40)
    obs, _ = env.reset(seed=5)
    for _ in range(30):
        obs, _, terminated, truncated, _ = env.step(gapbird.pilot(obs))
    snapshots = [env.save(i) for i in range(6)]
    labels = env.par_actions(threads=2)
    assert labels.dtype == np.uint8 and labels.shape == (6,)
    assert np.array_equal(labels, gapbird.par_actions(snapshots, frame_skip=4))
    assert np.array_equal(env.par_actions([4, 1]), labels[[4, 1]])
    with pytest.raises(ValueError, match="horizon"):
        env.par_actions(horizon=0)


def test_par_labels_by_an_id_are_its_settings_labels():
    env = gapbird.GapbirdVectorEnv(3, **gapbird.ENV_IDS["Gapbird-v1"])
    obs, _ = env.reset(seed=8)
    for _ in range(12):
        obs, *_ = env.step(gapbird.pilot(obs))
    snapshots = [env.save(i) for i in range(3)]
    by_id = gapbird.par_actions(snapshots, env_id="Gapbird-v1", losses=True)
    by_settings = gapbird.par_actions(snapshots, losses=True, **gapbird.ENV_IDS["Gapbird-v1"])
    assert all(np.array_equal(a, b) for a, b in zip(by_id, by_settings, strict=True))
    with pytest.raises(ValueError, match="Gapbird-v1 fixes frame_skip"):
        gapbird.par_actions(snapshots, env_id="Gapbird-v1", frame_skip=1)
    with pytest.raises(ValueError, match="env_id: expected one of"):
        gapbird.par_actions(snapshots, env_id="Gapbird-v9")


# ---- watch (a window on a virtual display) ---------------------------------------------


@pytest.fixture
def display():
    if any(shutil.which(tool) is None for tool in ("Xvfb", "xdotool", "xwininfo")):
        pytest.fail("Xvfb, xdotool and xwininfo are needed (scripts/deps installs them)")
    name = f":{600 + os.getpid() % 300}"
    xvfb = subprocess.Popen(
        ["Xvfb", name, "-screen", "0", "800x1000x24", "-nolisten", "tcp"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    env = dict(os.environ, DISPLAY=name)
    deadline = time.monotonic() + 30  # a deadline: Xvfb starts slowly on a loaded machine
    while subprocess.run(["xdotool", "getmouselocation"], env=env, capture_output=True, check=False).returncode:
        if time.monotonic() > deadline or xvfb.poll() is not None:
            xvfb.kill()
            pytest.fail(f"Xvfb on {name} did not answer within 30 s")
        time.sleep(0.05)
    yield env
    xvfb.terminate()
    xvfb.wait()


def test_watch_prints_the_game_end_as_the_game_does(display, tmp_path):
    path = tmp_path / "zero.npz"
    agents.save(path, constant_agent(0))
    done = subprocess.run(
        [sys.executable, "-m", "gapbird.watch", "--agent", str(path), "--seed", "4"],
        env=display,
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == single_game(4, 0, protocol.DEFAULT_ENV_ID)[2] + "\n"


def test_watch_restarts_on_s_and_ends_when_the_window_closes(display):
    game = subprocess.Popen(
        [sys.executable, "-m", "gapbird.watch", "--seed", "1"],
        env=display,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        window = 0
        # The window's id, from the display's tree. The watcher imports NumPy
        # and loads the agent first, which on a loaded machine takes seconds:
        # a deadline, not a count of tries, and a watcher that ended says why.
        deadline = time.monotonic() + 60
        while not window and time.monotonic() < deadline and game.poll() is None:
            tree = subprocess.run(
                ["xwininfo", "-root", "-tree"], env=display, capture_output=True, text=True, check=False
            ).stdout
            found = [line.split()[0] for line in tree.splitlines() if '"World":' in line]
            if found:
                window = int(found[0], 16)
            else:
                time.sleep(0.05)
        if not window and game.poll() is not None:
            raise AssertionError(f"the watcher ended ({game.returncode}) before its window: {game.stderr.read()}")
        assert window, "no window named World within 60 s"
        time.sleep(3.0)  # the shipped agent flies about 84 ticks, a score near 8
        subprocess.run(["xdotool", "key", "--window", str(window), "s"], env=display, check=True)
        pressed = time.monotonic()
        time.sleep(0.5)
        subprocess.run(["xdotool", "windowclose", str(window)], env=display, check=True)
        out, err = game.communicate(timeout=20)
        closed_after = time.monotonic() - pressed
    finally:
        if game.poll() is None:
            game.kill()
            game.wait()
    assert game.returncode == 0, err
    final = gapbird.read_state(out.strip())
    # A new world since the key: no more score than the ticks since then.
    assert final.score <= (closed_after + 0.5) * gapbird.FPS * 0.1

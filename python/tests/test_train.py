"""Training, the NumPy agent, watching and playing agents by an id.

The training tests need PyTorch (scripts/test installs the CPU build) and
are skipped without it; the agent, watch and play need NumPy alone.
"""

from __future__ import annotations

import csv
import math
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import gapbird
from gapbird import _gapbird, benchmark, protocol
from gapbird import agent as agents

ROOT = Path(__file__).resolve().parents[2]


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
    assert grey.obs_type == "grey" and grey.obs_shape == (4, 84, 84) and grey.env_id == "Gapbird-v2"
    assert any(layer["type"] == "conv" for layer in grey.layers)
    seeds = list(range(1000, 1008))
    agent_scores = protocol.play(grey.act, seeds, grey.env_id, grey.env_options)
    assert agent_scores.mean > 1.5 * protocol.play(gapbird.pilot, seeds, grey.env_id).mean
    assert agents.load("state").obs_type == "state"
    # v1's agents stay, under the names its baselines give them.
    assert [agents.load(n).env_id for n in ("state-v1", "grey-v1")] == ["Gapbird-v1"] * 2


# ---- training (PyTorch) -----------------------------------------------------------------


def test_a_short_run_learns_nothing_wrong_and_writes_its_files(tmp_path, monkeypatch):
    pytest.importorskip("torch")
    from gapbird import train

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    settings = train.Settings(envs=32, rollout=64, minibatches=4, seed=3, threads=2)
    runs = []
    for name in ("a", "b"):
        figures = train.train(
            settings,
            steps=6000,
            minutes=None,
            out=tmp_path / name,
            eval_seeds=[1000, 1001],
            quiet=True,
            eval_every=2048,
            select_seeds=[2000, 2001, 2002],
        )
        runs.append(figures)
        assert figures["steps"] >= 6000
        assert all(math.isfinite(v) for v in figures["losses"].values())
        assert {"par_mean", "pilot_mean", "greedy_mean"} <= figures.keys()
        assert {p.name for p in (tmp_path / name).iterdir()} >= {"policy.npz", "curve.csv", "curve.png"}
        assert (tmp_path / name / "curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Seeded: the same settings give the same curve and the same weights.
    curves = []
    for name in ("a", "b"):
        with open(tmp_path / name / "curve.csv", newline="") as f:
            rows = list(csv.DictReader(f))
        assert [int(r["steps"]) for r in rows] == [2048 * (i + 1) for i in range(len(rows))]
        curves.append([(r["steps"], r["mean_score"]) for r in rows])
    assert curves[0] == curves[1]
    # The policy kept is the first best on the selection seeds, and it is what policy.npz plays.
    selection = [float(r["selection_mean"]) for r in rows]
    assert len(selection) == len(rows) and runs[0]["selected_mean"] == max(selection)
    assert runs[0]["selected_steps"] == int(rows[selection.index(max(selection))]["steps"])
    kept = agents.load(tmp_path / "a" / "policy.npz")
    assert kept.env_id == protocol.DEFAULT_ENV_ID
    assert protocol.play(kept.act, [2000, 2001, 2002], kept.env_id, kept.env_options).mean == pytest.approx(
        max(selection)
    )
    with pytest.raises(ValueError, match="selection seeds"):
        train.train(settings, 2048, None, tmp_path / "c", eval_seeds=[1000, 1001], quiet=True, select_seeds=[1001])
    first, second = (agents.load(tmp_path / name / "policy.npz") for name in ("a", "b"))
    assert all(np.array_equal(first.weights[k], second.weights[k]) for k in first.weights)
    assert runs[0]["losses"] == runs[1]["losses"]


# ---- par as a teacher, the start pool ---------------------------------------------------


def taught_worlds(count: int = 96) -> tuple[np.ndarray, np.ndarray]:
    """State vectors of worlds the pilot flies through, and par's action in each."""
    env = gapbird.GapbirdVectorEnv(8, ceiling=True, max_episode_ticks=600)
    obs, _ = env.reset(seed=21)
    seen, labels = [], []
    for step in range(count // 8 * 5):
        if step % 5 == 0:
            seen.append(obs.copy())
            labels.append(env.par_actions())
        obs, *_ = env.step(gapbird.pilot(obs))
    return np.concatenate(seen), np.concatenate(labels)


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


def test_imitating_par_brings_the_student_closer_to_the_teacher(tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    from gapbird import train

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    worlds, labels = taught_worlds()
    # (Without sticky actions the teacher's labels are the open-loop search's: quick to make.)
    settings = train.Settings(
        envs=32, rollout=32, minibatches=4, env_id="Gapbird-Ceiling-v0", seed=3, teacher="par", imitation=1.0, labels=8
    )
    torch.manual_seed(settings.seed)
    untrained = train.export(train.ActorCritic((gapbird.OBSERVATION_SIZE,)), settings)
    figures = train.train(settings, steps=8192, minutes=None, out=tmp_path / "run", eval_seeds=[], quiet=True)
    student = agents.load(tmp_path / "run" / "policy.npz")
    before = float((untrained.act(worlds) == labels).mean())
    after = float((student.act(worlds) == labels).mean())
    assert figures["labels"] == 8 * 8 * 32 and figures["imitation_steps"] == 8192
    assert after > before and after > 0.8, (before, after)


def test_pars_own_games_label_its_worlds_with_its_actions(monkeypatch):
    torch = pytest.importorskip("torch")
    from gapbird import train
    from gapbird.protocol import settings_of

    # Par's games cut at 400 ticks (100 steps): the replay, not the planning, is under test.
    monkeypatch.setattr(train, "par", lambda seed, env_id: gapbird.par(seed, env_id=env_id, max_episode_ticks=400))
    settings = train.Settings(env_id="Gapbird-v1", teacher="par", par_games=3, threads=2, seed=4)
    labelled = train.Labelled.allocate((gapbird.OBSERVATION_SIZE,), 10_000)
    net = train.ActorCritic((gapbird.OBSERVATION_SIZE,))
    made = train.label_par_games(labelled, net, settings, torch.Generator().manual_seed(0))
    seeds = [1_000_000 * 5 + 600_000 + k for k in range(3)]
    games = [train.par(s, env_id="Gapbird-v1") for s in seeds]
    assert made == labelled.size == sum(len(g.actions) for g in games) > 0
    row = 0
    for seed, game in zip(seeds, games, strict=True):
        env = gapbird.GapbirdEnv(**settings_of("Gapbird-v1"))
        obs, _ = env.reset(seed=seed)
        for action in game.actions:  # the worlds par's game went through, in order, and its actions
            assert np.array_equal(labelled.inputs[row].numpy(), obs) and labelled.actions[row] == action
            obs, *_ = env.step(int(action))
            row += 1


def test_the_start_pool_restarts_crashed_games_where_it_saved_them():
    pytest.importorskip("torch")
    from gapbird import train

    settings = train.Settings(envs=4, env_id="Gapbird-Ceiling-v0", start_pool=True, pool_share=1.0)
    games = train.make_games(settings)
    obs, _ = games.reset(seed=7)
    pool = train.StartPool(games, settings, np.random.default_rng(0))
    restarted = None
    for step in range(600):  # the pilot flies, then nobody flaps: every bird falls to the ground
        actions = gapbird.pilot(obs) if step < 100 else np.zeros(4, np.uint8)
        obs, _, terminated, truncated, _ = games.step(actions)
        pool.remember(games, ~(terminated | truncated))
        if terminated.any():
            restarted = pool.restart(games, terminated, terminated | truncated)
            if restarted is not None:  # once a watched game (every 8th) crashed
                break
    assert restarted is not None and pool.from_pool[terminated].all()
    # A crashed game starts again 32 to 64 steps before its crash, as restoring that snapshot does.
    i = int(np.flatnonzero(terminated)[0])
    single = gapbird.GapbirdEnv(**protocol.settings_of("Gapbird-Ceiling-v0"))
    single.restore(pool.near_crashes[0])
    assert np.array_equal(restarted[i], single._env.observe())
    played = [games.step(np.zeros(4, np.uint8))[0][i] for _ in range(3)]
    assert np.array_equal(played, [single.step(0)[0] for _ in range(3)])


def observation_table(count: int = 400) -> np.ndarray:
    """Observations games really produce (a pilot flying several seeds) and
    random ones over the state vector's range."""
    env = gapbird.GapbirdVectorEnv(8, ceiling=True, max_episode_ticks=500)
    obs, _ = env.reset(seed=11)
    seen = []
    for _ in range(count // 16):
        seen.append(obs.copy())
        obs, *_ = env.step(gapbird.pilot(obs))
    random = np.random.default_rng(5).uniform(-1.5, 2.0, (count // 2, obs.shape[1])).astype(np.float32)
    return np.concatenate([*seen, random])


@pytest.mark.parametrize("obs_type, activation", [("state", "relu"), ("state", "tanh"), ("grey", "relu")])
def test_the_numpy_agent_decides_as_the_torch_policy(obs_type, activation, tmp_path):
    torch = pytest.importorskip("torch")
    from gapbird import train

    torch.manual_seed(0)
    settings = train.Settings(obs_type=obs_type, activation=activation)
    if obs_type == "state":
        table = observation_table()
    else:
        table = np.random.default_rng(2).integers(0, 256, (48, 4, 84, 84), dtype=np.uint8)
    net = train.ActorCritic(table.shape[1:], activation)
    with torch.no_grad():
        # Logits of some size, and the two actions taken about equally often:
        # the threshold midway between the two middle margins, so that no
        # row's decision rests on rounding.
        head = net.policy[-1]
        head.weight.mul_(300.0)
        logits = net(torch.from_numpy(table))[0]
        margins = (logits[:, 1] - logits[:, 0]).sort().values
        middle = len(margins) // 2
        head.bias[1] -= (margins[middle - 1] + margins[middle]) / 2
    agents.save(tmp_path / "policy.npz", train.export(net, settings))
    agent = agents.load(tmp_path / "policy.npz")
    with torch.no_grad():
        expected_logits = net(torch.from_numpy(table))[0].numpy()
    expected = expected_logits.argmax(axis=1)
    assert 0 < expected.mean() < 1
    np.testing.assert_allclose(agent.logits(table), expected_logits, rtol=1e-4, atol=1e-4)
    assert np.array_equal(agent.act(table), expected)
    assert agent.env_options == train.env_options(settings)


def test_the_command_line(tmp_path, monkeypatch):
    pytest.importorskip("torch")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    out = tmp_path / "run"
    command = [sys.executable, "-m", "gapbird.train", "--steps", "2000", "--envs", "16"]
    command += ["--env-id", "Gapbird-v1", "--eval-seeds", "1000", "--threads", "2", "--out", str(out)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    assert "steps/s" in done.stdout and "greedy agent" in done.stdout
    # Not a terminal: plain progress lines, no carriage returns.
    assert "\r" not in done.stderr and "mean score" in done.stderr
    assert agents.load(out / "policy.npz").obs_shape == (gapbird.OBSERVATION_SIZE,)
    helped = subprocess.run(
        [sys.executable, "-m", "gapbird.train", "--help"], capture_output=True, text=True, check=False
    )
    assert helped.returncode == 0
    assert all(name in helped.stdout for name in ("--obs-type", "--env-id", "--minutes"))
    assert "--max-episode-steps" not in helped.stdout and "--frame-skip" not in helped.stdout


def test_a_run_plays_its_games_evaluations_and_yardsticks_by_its_id(tmp_path, monkeypatch):
    """A few seconds of training under Gapbird-v1: every game it made, for
    training, for its evaluations and for par's and the pilot's yardsticks,
    played 4 ticks a step, sticky 0.1, 10,000 ticks, under the ceiling rule."""
    pytest.importorskip("torch")
    from gapbird import envs, train

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    batches: list[dict] = []
    pars: list[dict] = []
    make_batch, play_par = envs.new_batch, _gapbird.par
    monkeypatch.setattr(envs, "new_batch", lambda n, **s: batches.append(s) or make_batch(n, **s))
    monkeypatch.setattr(_gapbird, "par", lambda seed, state, **s: pars.append(s) or play_par(seed, state, **s))
    _, settings = train.parse(["--env-id", "Gapbird-v1", "--steps", "4096", "--envs", "16", "--threads", "2"])
    figures = train.train(
        settings,
        4096,
        None,
        tmp_path / "run",
        eval_seeds=[1000, 1001],
        quiet=True,
        eval_every=2048,
        select_seeds=[2000],
    )
    assert {"par_mean", "pilot_mean", "greedy_mean"} <= figures.keys()
    v1 = {"frame_skip": 4, "repeat_action_probability": 0.1, "max_episode_ticks": 10_000}
    # Training, two evaluations (on two sets of seeds), the final one, and the pilot's games.
    assert len(batches) >= 6
    for made in batches:
        assert {k: made[k] for k in v1} == v1 and made["ceiling"] is True, made
    assert len(pars) == 2 and all({k: p[k] for k in v1} == v1 for p in pars)
    assert agents.load(tmp_path / "run" / "policy.npz").env_id == "Gapbird-v1"


@pytest.mark.parametrize(
    "options, expected, notice",
    [
        ([], ("state", 512, "Gapbird-v2"), ""),
        (["--obs-type", "grey"], ("grey", 64, "Gapbird-v2"), ""),
        (["--obs", "grey"], ("grey", 64, "Gapbird-v2"), "use --obs-type"),
        (["--obs", "pixels"], ("grey", 64, "Gapbird-v2"), "use --obs-type grey"),
        (["--env-id", "Gapbird-Ceiling-v0"], ("state", 512, "Gapbird-Ceiling-v0"), ""),
        (["--frame-skip", "4", "--repeat-action-probability", "0.1"], ("state", 512, "Gapbird-v1"), "--env-id"),
    ],
)
def test_the_old_option_names_still_work_and_name_the_new_ones(options, expected, notice, capsys):
    pytest.importorskip("torch")
    from gapbird import train

    _, settings = train.parse(["--steps", "1", *options])
    assert (settings.obs_type, settings.envs, settings.env_id) == expected
    err = capsys.readouterr().err
    if notice:
        assert "deprecated" in err and notice in err
    else:
        assert err == ""


@pytest.mark.parametrize(
    "options, says",
    [
        (["--steps", "-5"], "--steps: expected a number above 0"),
        (["--minutes", "0"], "--minutes: expected a number above 0"),
        (["--steps", "1", "--max-episode-steps", "300"], "Gapbird-Ceiling-v0 plays 100,000 ticks"),
    ],
)
def test_bad_budgets_are_usage_errors(options, says, capsys):
    pytest.importorskip("torch")
    from gapbird import train

    with pytest.raises(SystemExit) as ended:
        train.parse(options)
    assert ended.value.code == 2 and says in capsys.readouterr().err


def test_an_observation_type_the_old_option_never_had_is_refused(capsys):
    pytest.importorskip("torch")
    from gapbird import train

    with pytest.raises(SystemExit):
        train.parse(["--steps", "1", "--obs", "rgb"])
    assert "expected state, grey or pixels, given 'rgb'" in capsys.readouterr().err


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

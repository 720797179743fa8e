"""The trainer (gapbird.train, PPO inside one jax.jit): what a run writes, that
the same seed writes the same weights, that a run stopped by Ctrl-C and
resumed writes what an unbroken run writes, the NumPy agent it exports, the
advantages' bootstrap at the tick limit, and its command line's refusals.

Runs are tiny (a few updates of 16 games): what is tested is the machinery, not
learning; docs/training.md has the runs that learn.
"""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("jax")
pytest.importorskip("optax")

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402

from gapbird import agent as agents  # noqa: E402
from gapbird import protocol  # noqa: E402
from gapbird.train import GreySettings, StateSettings, cli, networks, ppo  # noqa: E402

TINY = [
    "--envs",
    "16",
    "--rollout",
    "16",
    "--minibatches",
    "4",
    "--updates-per-call",
    "1",
    "--select-seeds",
    "2000-2003",
]


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "gapbird.train", *TINY, *args, "--quiet"]


def weights(out: Path) -> dict[str, np.ndarray]:
    return agents.load(out / "policy.npz").weights


def test_a_short_run_writes_a_policy_the_benchmark_plays_and_its_figures(tmp_path: Path) -> None:
    out = tmp_path / "run"
    done = subprocess.run(
        command("--steps", "2048", "--eval-every", "512", "--out", str(out)),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert "kept the greedy policy of step" in done.stdout
    policy = agents.load(out / "policy.npz")
    assert policy.env_id == protocol.DEFAULT_ENV_ID and policy.obs_type == "state"
    assert protocol.play(policy.act, [5, 6], policy.env_id, policy.env_options).scores.shape == (2,)
    figures = json.loads((out / "figures.json").read_text())
    assert figures["steps"] == 2048 and figures["updates"] == 8 and not figures["interrupted"]
    assert figures["settings"]["envs"] == 16 and figures["env_id"] == "Gapbird-v2" and figures["package"]
    assert figures["steps_per_second"] > 0 and len(figures["evaluations"]) == 4  # every 512 steps: 2 updates
    rows = (out / "curve.csv").read_text().splitlines()
    assert rows[0].startswith("steps,seconds,mean_score,greedy_mean,policy_loss,value_loss,entropy")
    assert len(rows) == 1 + 8
    assert {p.name for p in (out / "evaluations").iterdir()} == {f"policy-{s}.npz" for s in (512, 1024, 1536, 2048)}
    assert (out / "checkpoint.npz").exists() and (out / "curve.png").exists()


def test_the_same_seed_writes_the_same_weights_and_another_seed_others(tmp_path: Path) -> None:
    runs = {}
    for name, seed in (("a", "3"), ("b", "3"), ("c", "4")):
        done = subprocess.run(
            command("--steps", "1024", "--seed", seed, "--out", str(tmp_path / name)),
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, done.stderr[-3000:]
        runs[name] = weights(tmp_path / name)
    assert all(np.array_equal(runs["a"][k], runs["b"][k]) for k in runs["a"])
    assert not all(np.array_equal(runs["a"][k], runs["c"][k]) for k in runs["a"])


@pytest.mark.parametrize("obs_type", ["state", "grey"])  # grey: its value reads a second batch of the same games
def test_ctrl_c_leaves_a_policy_and_the_curve_and_resuming_writes_the_unbroken_runs_weights(
    obs_type: str, tmp_path: Path
) -> None:
    steps = ["--obs-type", obs_type, "--steps", str(16 * 16 * 40), "--checkpoint-every", "1"]
    steps += ["--eval-every", str(16 * 16 * 10)]
    unbroken = tmp_path / "unbroken"
    done = subprocess.run(command(*steps, "--out", str(unbroken)), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]

    broken = tmp_path / "broken"
    child = subprocess.Popen(
        command(*steps, "--out", str(broken)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    deadline = time.monotonic() + 240
    while not (broken / "checkpoint.npz").exists() and time.monotonic() < deadline and child.poll() is None:
        time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=120)
    assert child.returncode == 130, err[-3000:]
    assert "--resume" in err
    stopped = json.loads((broken / "figures.json").read_text())
    assert stopped["interrupted"] and 0 < stopped["updates"] < 40
    assert len((broken / "curve.csv").read_text().splitlines()) == 1 + stopped["updates"]
    agents.load(broken / "policy.npz")  # what was reached, readable

    resumed = subprocess.run(
        [sys.executable, "-m", "gapbird.train", "--resume", str(broken), "--quiet"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert resumed.returncode == 0, resumed.stderr[-3000:]
    assert json.loads((broken / "figures.json").read_text())["updates"] == 40
    a, b = weights(unbroken), weights(broken)
    assert all(np.array_equal(a[k], b[k]) for k in a)
    kept = [json.loads((run / "figures.json").read_text())["kept"] for run in (unbroken, broken)]
    assert kept[0] == kept[1] and kept[0]["steps"] % (16 * 16 * 10) == 0


@pytest.mark.parametrize(
    "settings",
    [
        StateSettings(hidden=16),
        StateSettings(features="clearances"),
        StateSettings(features="timing", hidden=32),
        StateSettings(features="margins", hidden=32),
        GreySettings(),
        GreySettings(grey_size=(50, 35), frame_stack=3, channels=(8, 12), hidden=32, critic="frames", aux_coef=0.5),
        GreySettings(actor="guess", aux_coef=1.0, actor_features="margins"),
    ],
    ids=["state", "state-clearances", "state-timing", "state-margins", "grey", "grey-odd-size", "grey-guess"],
)
def test_the_exported_numpy_agent_decides_as_the_network(settings) -> None:
    params = networks.init(jax.random.PRNGKey(3), settings)
    # Biases start at zero: make them count, so that the export of each is checked.
    params = jax.tree.map(lambda a: a + 0.05 * jax.random.normal(jax.random.PRNGKey(5), a.shape), params)
    rng = np.random.default_rng(0)
    shape = (64, *networks.obs_shape(settings))
    obs = (
        rng.integers(0, 256, shape).astype(np.uint8)
        if settings.obs_type == "grey"
        else rng.normal(size=shape).astype(np.float32)
    )
    states = jnp.zeros((64, networks.STATE_SIZE)) if settings.reads_states else None  # the value's, not the agent's
    logits = np.asarray(networks.heads(settings, params, jnp.asarray(obs), states)[0])
    agent = networks.export(params, settings)
    np.testing.assert_allclose(agent.logits(obs), logits, atol=1e-5)
    assert np.array_equal(agent.act(obs), (logits[:, 1] > logits[:, 0]).astype(np.uint8))
    assert agent.env_options == settings.env_options() and agent.obs_shape == shape[1:]


@pytest.mark.parametrize(
    "terminated, truncated, bootstraps",
    [(False, False, True), (True, False, False), (False, True, True), (True, True, False)],
)
def test_the_advantage_bootstraps_a_cut_episode_from_its_final_observation(terminated, truncated, bootstraps) -> None:
    # Two steps of one game: step 0 may end the episode; row 1 holds what it led
    # to (after an end, the final observation, whose value is 10).
    settings = StateSettings(gamma=0.5, gae_lambda=1.0)
    rows = ppo.Rows(
        obs=jnp.zeros((2, 1, 1)),
        action=jnp.zeros((2, 1), jnp.int32),
        logp=jnp.zeros((2, 1)),
        value=jnp.array([[1.0], [10.0]]),
        reward=jnp.array([[2.0], [0.0]]),
        terminated=jnp.array([[terminated], [False]]),
        truncated=jnp.array([[truncated], [False]]),
        live=jnp.array([[True], [not (terminated or truncated)]]),
        score=jnp.zeros((2, 1)),
    )
    adv, targets = ppo.advantages(settings, rows, last_value=jnp.array([4.0]))
    ended = terminated or truncated
    # Row 1's own advantage: 0 + 0.5 * 4 - 10; it carries into row 0 only if no end came between.
    expected = 2.0 + (0.5 * 10.0 if bootstraps else 0.0) - 1.0 + (0.0 if ended else 0.5 * (0.5 * 4.0 - 10.0))
    assert float(adv[0, 0]) == pytest.approx(expected)
    assert float(targets[0, 0]) == pytest.approx(expected + 1.0)


@pytest.mark.parametrize("n", [1, 2, 7, 100, 4096, 50_000])
def test_the_shuffle_is_a_permutation_that_the_key_chooses(n: int) -> None:
    a = np.asarray(ppo.permutation(jax.random.PRNGKey(1), n))
    b = np.asarray(ppo.permutation(jax.random.PRNGKey(2), n))
    assert sorted(a.tolist()) == list(range(n)) and sorted(b.tolist()) == list(range(n))
    if n > 2:
        assert not np.array_equal(a, b)


@pytest.mark.parametrize(
    "options, says",
    [
        (["--seed", "-5"], "--seed: expected [0,"),
        (["--seed", str(10**14)], "--seed: expected [0,"),
        (["--seed", "999999"], "would reach the benchmark's test seeds"),
        (["--envs", "64", "--rollout", "128", "--minibatches", "7"], "must divide the rollout's 8,192 rows"),
        (["--gamma", "1.5"], "--gamma: expected (0, 1]"),
        (["--select-seeds", "1000000000000-1000000000009"], "test seeds choose nothing"),
        (["--obs-type", "grey", "--grey-size", "6x6"], "too small for the convolutions"),
        (["--steps", "0"], "--steps: expected a number above 0"),
        (["--resume", "/nonexistent/run"], "no checkpoint there"),
        (["--resume", "runs/x", "--lr", "0.1"], "--lr cannot change them"),
        (["--frame-skip", "3"], "no id plays so"),
        (["--out", "/dev/null/run"], "--out /dev/null/run:"),
        (["--train-sticky", "-0.5"], "a probability in [0, 1], or -1"),
    ],
)
def test_bad_values_are_usage_errors_naming_the_flag(options, says, capsys) -> None:
    with pytest.raises(SystemExit) as stopped:
        cli.parse(options)
    assert stopped.value.code == 2
    assert says in capsys.readouterr().err


def test_old_protocol_flags_name_their_id(tmp_path: Path) -> None:
    _, settings = cli.parse(["--frame-skip", "4", "--repeat-action-probability", "0.1", "--out", str(tmp_path)])
    assert settings.env_id == "Gapbird-v1"
    _, grey = cli.parse(["--obs", "pixels", "--out", str(tmp_path)])
    assert grey.obs_type == "grey"


def test_help_lists_every_setting_of_the_kind() -> None:
    for kind, extra in ((StateSettings, "--hidden"), (GreySettings, "--grey-size")):
        text = cli.parser(kind).format_help()
        assert extra in text and "--gae-lambda" in text and "--resume" in text

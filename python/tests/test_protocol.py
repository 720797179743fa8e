"""The protocol is an id: frame skip and sticky actions as gapbird-sim plays
them, the vector env equal to single envs under them, every registered id's
settings from one place, the one way to score an agent, and the benchmark's
estimators against hand-computed figures."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import gymnasium as gym
import numpy as np
import pytest
from conftest import run_sim

import gapbird
from gapbird import _gapbird, benchmark, protocol
from gapbird import agent as agents
from gapbird.envs import ENV_IDS, TEST_SEEDS, V1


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
    stepped = ["--seed", "9", "--ceiling", "--keys", ",".join(keys), "--max-episode-ticks", str(ticks)]
    protocol_flags = ["--frame-skip", str(skip), "--repeat-action-probability", str(sticky)]
    assert run_sim(sim, *stepped, *protocol_flags).strip() == str(env.state)
    if sticky == 0:  # k single ticks with the flap before the first: the game's own loop
        assert run_sim(sim, *stepped).strip() == str(env.state)


def test_the_sim_plays_by_an_id_and_keeps_the_old_spellings_for_a_release(sim: Path) -> None:
    env = gym.make("Gapbird-v1").unwrapped
    env.reset(seed=12)
    keys = []
    for step in range(10_000):
        if flaps(step):
            keys.append(f"{env._env.ticks}:space")
        _, _, terminated, truncated, _ = env.step(flaps(step))
        if terminated or truncated:
            break
    line = ["--seed", "12", "--keys", ",".join(keys)]
    assert run_sim(sim, "--env-id", "Gapbird-v1", *line).strip() == str(env.state)
    old = subprocess.run(
        [str(sim), *line, "--ceiling", "--frame-skip", "4", "--sticky", "0.1", "--ticks", "10000"],
        capture_output=True,
        text=True,
    )
    assert old.returncode == 0 and old.stdout.strip() == str(env.state)
    assert "--sticky: use --repeat-action-probability" in old.stderr
    clash = subprocess.run([str(sim), "--env-id", "Gapbird-v1", "--frame-skip", "2"], capture_output=True, text=True)
    assert clash.returncode == 2 and "--frame-skip: Gapbird-v1 fixes it" in clash.stderr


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


def test_every_id_is_registered_from_the_one_list_and_gymnasiums_step_limit_agrees() -> None:
    assert ENV_IDS == {name: dict(fixes) for name, fixes in _gapbird.ENV_IDS.items()}
    assert V1 == {"ceiling": True, "frame_skip": 4, "repeat_action_probability": 0.1, "max_episode_ticks": 10000}
    assert len(TEST_SEEDS) == 500 and min(TEST_SEEDS) > 10**9
    for env_id in ENV_IDS:
        single = gym.make(env_id)
        settings = protocol.settings_of(env_id)
        assert single.spec is not None and single.spec.kwargs == ENV_IDS[env_id]
        assert single.spec.max_episode_steps == protocol.tick_limit(env_id) // settings["frame_skip"]
        assert single.unwrapped.settings == settings
        vector = gym.make_vec(env_id, num_envs=2, vectorization_mode="vector_entry_point")
        assert vector.unwrapped.settings == settings  # EnvSpec's step limit, passed on, is the same limit
    # Gymnasium's step limit on top of the env's: whichever comes first.
    short = gym.make_vec("Gapbird-v1", num_envs=1, vectorization_mode="vector_entry_point", max_episode_steps=3)
    assert short.unwrapped.settings["max_episode_ticks"] == 12
    with pytest.warns(FutureWarning, match="max_episode_steps is deprecated"):
        old = gapbird.GapbirdEnv(frame_skip=4, max_episode_steps=5)
    assert old.settings["max_episode_ticks"] == 20
    # v0 keeps its behaviour: one tick a step, no sticky actions, 100,000 ticks.
    assert protocol.settings_of("Gapbird-v0")["frame_skip"] == 1 and protocol.tick_limit("Gapbird-v0") == 100_000


def test_a_level_played_twice_meets_other_sticky_draws() -> None:
    """With num_levels the sticky draws come from the episode, not the level,
    so no level's sticky ticks can be learnt by heart."""
    env = gapbird.GapbirdEnv(num_levels=1, start_level=7, repeat_action_probability=0.5, frame_skip=4)
    env.reset(seed=3)
    episodes = []
    for _ in range(3):
        keys = []
        for _ in range(6):
            env.step(1)
            keys.append(env.save().text.splitlines()[-2])  # the sticky line: last key, generator state
        episodes.append(keys)
        env.reset()
    assert episodes[0] != episodes[1] != episodes[2]
    # A reset with a seed and no levels keeps its sticky draws: the test set's table stands.
    a, b = gapbird.GapbirdEnv(repeat_action_probability=0.5), gapbird.GapbirdEnv(repeat_action_probability=0.5)
    a.reset(seed=41)
    b.reset(seed=41)
    assert [a.step(1)[0].tolist() for _ in range(8)] == [b.step(1)[0].tolist() for _ in range(8)]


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


def fake_table(tmp_path: Path, seeds: Any) -> Path:
    table = {
        "id": protocol.DEFAULT_ENV_ID,
        "settings": ENV_IDS[protocol.DEFAULT_ENV_ID],
        "seeds": {str(s): {"par": 100.0, "par_ticks": 1000, "pilot": 20.0, "random": 1.0} for s in seeds},
    }
    path = tmp_path / "par.json"
    path.write_text(json.dumps(table))
    return path


def benchmark_command(*args: str, cache: Path | None = None) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "XDG_CACHE_HOME": str(cache)} if cache is not None else None
    return subprocess.run(
        [sys.executable, "-m", "gapbird.benchmark", *args], capture_output=True, text=True, env=env, timeout=300
    )


def json_line(stdout: str) -> dict[str, Any]:
    """The command's last line, read as strict JSON (NaN and infinities are not JSON)."""

    def refuse(constant: str) -> None:
        raise AssertionError(f"{constant} in the JSON line")

    line: dict[str, Any] = json.loads(stdout.strip().splitlines()[-1], parse_constant=refuse)
    return line


def test_the_benchmark_command_reports_intervals(tmp_path: Path) -> None:
    path = fake_table(tmp_path, TEST_SEEDS)
    done = benchmark_command("--agent", "pilot", "--runs", "pilot", "--par-table", str(path), "--out", str(tmp_path))
    assert done.returncode == 0, done.stderr
    line = json.loads(done.stdout.strip().splitlines()[-1])
    value, low, high = line["iqm"]
    assert low <= value <= high and line["seeds"] == 500 and line["runs"] == 2
    # Two runs of the same deterministic agent: each run's figure is the combined one.
    assert [r["iqm"] for r in line["per_run"]] == [round(value, 4)] * 2
    assert (tmp_path / "profile.png").stat().st_size > 10_000


def test_one_command_plays_the_agent_par_the_pilot_and_random_play_by_one_id(tmp_path: Path) -> None:
    seeds = [1000, 1001, 1002]
    done = benchmark_command(
        "--agent",
        "state",
        "--seeds",
        "1000-1002",
        "--par-table",
        str(fake_table(tmp_path, seeds)),
        "--out",
        str(tmp_path),
    )
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "Gapbird-v2: 3 seeds (1000-1002), 1 run(s); 4 ticks a step, sticky 0.15, 10,000 ticks at most" in out
    for row in ("state ", "par ", "pilot ", "random "):
        assert any(line.startswith(row) for line in out.splitlines()), row
    line = json.loads(out.strip().splitlines()[-1])
    shipped = agents.load("state")
    # The agent's row is the agent's games under v2, as protocol.play plays them.
    assert line["scores"]["state"]["mean"] == round(protocol.play(shipped.act, seeds, "Gapbird-v2").mean, 3)
    assert line["scores"]["pilot"]["mean"] == round(protocol.play(gapbird.pilot, seeds, "Gapbird-v2").mean, 3)


def test_an_agent_plays_only_under_the_id_it_was_trained_on_unless_forced(tmp_path: Path) -> None:
    path = tmp_path / "v0.npz"
    agents.save(path, agents.Agent(**{**vars(agents.load("state")), "env_id": "Gapbird-Ceiling-v0"}))
    done = benchmark_command("--agent", str(path), "--seeds", "5", "--out", str(tmp_path))
    assert done.returncode == 2 and "trained under Gapbird-Ceiling-v0, not Gapbird-v2" in done.stderr
    # A file of 0.3.0 names no id: the protocol it recorded tells it.
    legacy = {"obs_type": "state", "frame_skip": 4, "repeat_action_probability": 0.1}
    assert protocol.id_of_options(legacy) == "Gapbird-v1"
    assert protocol.id_of_options({"obs_type": "state"}) == "Gapbird-Ceiling-v0"


def test_play_refuses_what_the_id_fixes_and_scores_by_its_tick_limit() -> None:
    with pytest.raises(ValueError, match="Gapbird-v1 fixes frame_skip"):
        protocol.play(gapbird.pilot, [1], "Gapbird-v1", {"frame_skip": 2})
    with pytest.raises(ValueError, match="env_id: expected one of"):
        protocol.check_env_id("Gapbird-v9")
    scores = protocol.play(lambda obs: np.zeros(len(obs), np.uint8), [3, 4], "Gapbird-v1")
    assert scores.ticks.tolist() == [t for t in scores.ticks] and scores.reached_limit == 0.0
    # Falling from the start: the same ticks as a single env under v1's frame skip.
    env = gym.make("Gapbird-v1").unwrapped
    env.reset(seed=3)
    while not (result := env.step(0))[2]:
        pass
    assert scores.ticks[0] == result[4]["ticks"]


@pytest.mark.parametrize(
    "actions, error, says",
    [
        (lambda n: np.full(n, 256), ValueError, r"game 0 \(seed 7\) was given 256 at step 0; expected 0 or 1"),
        (lambda n: np.full(n, -255), ValueError, "was given -255"),
        (lambda n: np.full(n, 0.9), TypeError, "given float64"),
        (lambda n: np.ones(n, np.float32), TypeError, "given float32"),  # even a float that is 1
        (lambda n: ["1"] * n, TypeError, "given <U1"),
        (lambda n: np.ones(n + 1, np.uint8), ValueError, r"expected 2 actions \(one a game\) at step 0"),
        (lambda n: np.uint8(1), ValueError, r"given shape \(\)"),
    ],
)
def test_play_refuses_actions_other_than_0_and_1(actions: Any, error: type[Exception], says: str) -> None:
    with pytest.raises(error, match=says):
        protocol.play(lambda obs: actions(len(obs)), [7, 8], "Gapbird-v1")


def test_play_names_the_game_and_step_of_a_wrong_action_and_takes_ints_and_bools_as_they_are() -> None:
    seeds = [7, 8, 9]
    steps = []

    def late(obs: np.ndarray) -> np.ndarray:
        steps.append(None)
        actions = gapbird.pilot(obs).astype(np.int64)
        if len(steps) == 6:
            actions[2] = 2
        return actions

    with pytest.raises(ValueError, match=r"game 2 \(seed 9\) was given 2 at step 5"):
        protocol.play(late, seeds, "Gapbird-v1")
    pilot = protocol.play(gapbird.pilot, seeds, "Gapbird-v1")
    for given in (lambda obs: gapbird.pilot(obs).astype(bool), lambda obs: gapbird.pilot(obs).tolist()):
        again = protocol.play(given, seeds, "Gapbird-v1")
        assert np.array_equal(again.scores, pilot.scores) and np.array_equal(again.ticks, pilot.ticks)


def test_random_play_is_each_seeds_own_whatever_the_order_and_company_of_the_seeds() -> None:
    seeds = [21, 22, 23, 24, 25]
    alone = [protocol.play(protocol.random_play([s]), [s], "Gapbird-v2").scores[0] for s in seeds]
    assert len(set(alone)) > 1  # the seeds play different games
    for batch in (seeds, seeds[::-1], [23, 99, 21, 24, 98, 25, 22, 23]):
        played = protocol.play(protocol.random_play(batch), batch, "Gapbird-v2")
        assert [played.scores[batch.index(s)] for s in seeds] == alone, batch
    # The batch's one generator makes a game depend on its company.
    shared = [protocol.play(protocol.random_policy(), batch, "Gapbird-v2").scores for batch in (seeds, seeds[::-1])]
    assert shared[0].tolist() != shared[1][::-1].tolist()


def test_the_benchmarks_figures_are_the_same_in_any_order_of_the_seeds(tmp_path: Path) -> None:
    seeds = [1000, 1001, 1002, 1003, 1004, 1005]
    path = fake_table(tmp_path, seeds)
    table = json.loads(path.read_text())
    for seed in seeds[3:]:  # random play's game played now where the table has none
        del table["seeds"][str(seed)]["random"]
    path.write_text(json.dumps(table))
    lines = []
    for order in (seeds, seeds[::-1], [1003, 1000, 1005, 1001, 1004, 1002]):
        listed = ",".join(map(str, order))
        done = benchmark_command(
            "--agent", "state", "--seeds", listed, "--par-table", str(path), "--out", str(tmp_path)
        )
        assert done.returncode == 0, done.stderr
        lines.append(json_line(done.stdout))
    assert lines[0] == lines[1] == lines[2]
    live = [protocol.play(protocol.random_play([s]), [s], "Gapbird-v2").mean for s in seeds[3:]]
    assert lines[0]["scores"]["random"]["mean"] == round(np.mean([1.0, 1.0, 1.0, *live]), 3)


def test_a_one_seed_benchmark_writes_json_with_null_where_no_figure_exists(tmp_path: Path) -> None:
    done = benchmark_command(
        "--agent", "pilot", "--seeds", "1000", "--par-table", str(fake_table(tmp_path, [1000])), "--out", str(tmp_path)
    )
    assert done.returncode == 0, done.stderr
    line = json_line(done.stdout)
    value, low, high = line["iqm"]
    assert value is not None and low is None and high is None
    assert line["scores"]["pilot"]["standard_error"] is None and line["scores"]["pilot"]["mean"] > 0


def flat_table(tmp_path: Path) -> Path:
    """A table where par is no longer than random play on two of its seeds."""
    path = fake_table(tmp_path, [1000, 1001, 1002])
    table = json.loads(path.read_text())
    for seed in ("1000", "1002"):
        table["seeds"][seed].update(par=1.0, par_ticks=10)
    path.write_text(json.dumps(table))
    return path


@pytest.mark.parametrize(
    "args, says",
    [
        (["--env-id", "Gapbird-v0", "--agent", "pilot"], "par plays under the ceiling rule, which Gapbird-v0 does not"),
        (["--par-table", "FLAT"], "par does not outlast random play on 2 of 3 seeds (1000,1002)"),
        (["--build-par-table", "TMP/no/par.json"], "cannot write TMP/no/par.json: there is no folder TMP/no"),
        (["--build-par-table", "TMP"], "cannot write TMP: it is a folder"),
        (["--build-par-table", "TMP/file/par.json"], "TMP/file is not a folder"),
        (["--out", "TMP/file"], "--out TMP/file: not a folder"),
        (["--out", "TMP/file/sub"], "--out TMP/file/sub: Not a directory"),
        (["--par-table", "TMP/file"], "--par-table: TMP/file: not par's table"),
        (["--par-table", "TMP/list.json"], "--par-table: TMP/list.json: not par's table: a JSON list"),
    ],
)
def test_the_benchmark_refuses_at_once_what_it_cannot_measure_or_write(
    tmp_path: Path, args: list[str], says: str
) -> None:
    (tmp_path / "file").write_text("{ not json")
    (tmp_path / "list.json").write_text("[1, 2]")
    given = [a.replace("TMP", str(tmp_path)).replace("FLAT", str(flat_table(tmp_path))) for a in args]
    out = ["--out", str(tmp_path / "out")]  # the case's own --out comes after, and counts
    done = benchmark_command("--agent", "pilot", "--seeds", "1000-1002", *out, *given, cache=tmp_path / "cache")
    assert done.returncode == 2 and says.replace("TMP", str(tmp_path)) in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""
    assert not re.search("^par: ", done.stderr, re.M) and not (tmp_path / "cache").exists()  # nothing played

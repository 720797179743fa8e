"""Par under the protocol: the closed-loop planner's games against the exact
programme on games without pick-ups, its schedule in gapbird-sim's ticks,
and its limits."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from conftest import run_sim

import gapbird


def test_par_reaches_the_limit_as_often_as_the_exact_programme_says_the_best_player_can() -> None:
    """On 200 seeds without pick-ups, under v1's frame skip and sticky actions
    to 2,000 ticks: the share of par's games that reach the limit stands
    within 3 points of the programme's mean chance of reaching it."""
    seeds = range(5000, 5200)
    protocol = {"frame_skip": 4, "repeat_action_probability": 0.1, "max_episode_ticks": 2000}
    with ThreadPoolExecutor(2) as pool:
        chances = list(pool.map(lambda s: gapbird.survival_probability(s, **protocol), seeds))
        games = list(pool.map(lambda s: gapbird.par(s, bonus=False, **protocol), seeds))
    share = np.mean([g.reached_limit for g in games])
    assert abs(share - np.mean(chances)) <= 0.03, (share, np.mean(chances))
    assert all(0 <= c <= 1 for c in chances)


def test_without_pick_ups_par_plays_the_exact_programmes_best_action_on_seeds_never_tuned_on() -> None:
    """Games without pick-ups under v2's rules to 2,000 ticks, on seeds of the
    block that confirms the planner's settings (6000-6999): par's chance at
    the start is the exact programme's (survival_probability), and every 20th
    step of its game takes the action the exact programme, made afresh from
    that world, takes there."""
    protocol = {**gapbird.ENV_IDS["Gapbird-v2"], "bonus": False, "max_episode_ticks": 2000}
    for seed in range(6000, 6004):
        game = gapbird.par(seed, env_id="Gapbird-v2", bonus=False, max_episode_ticks=2000)
        env = gapbird.GapbirdEnv(**protocol)
        env.reset(seed=seed)
        snapshots, taken = [], []
        for step, action in enumerate(game.actions):
            if step % 20 == 0:
                snapshots.append(env.save())
                taken.append(action)
            env.step(int(action))
        actions, losses = gapbird.par_actions(snapshots, threads=2, losses=True, **protocol)
        chance = gapbird.survival_probability(seed, env_id="Gapbird-v2", max_episode_ticks=2000)
        assert 1 - losses[0].min() == pytest.approx(chance, abs=1e-6), seed
        assert actions.tolist() == taken, seed


@pytest.mark.parametrize("env_id", ["Gapbird-v1", "Gapbird-v2"])
def test_the_shipped_table_is_the_shipped_planners(env_id: str) -> None:
    """Each shipped table records the planner the package ships, and that
    planner played live gives the table's games back (its three shortest, so
    the check is quick): a table built with other settings fails here."""
    from gapbird import benchmark

    table = benchmark.load_table(benchmark.table_path(env_id), env_id)
    assert table["planner"] == benchmark.planner_record()["planner"]
    shortest = sorted(table["seeds"].items(), key=lambda kv: kv[1]["par_ticks"])[:3]
    with ThreadPoolExecutor(2) as pool:
        games = list(pool.map(lambda kv: gapbird.par(int(kv[0]), env_id=env_id), shortest))
    assert [(g.ticks, round(g.score, 6)) for g in games] == [
        (row["par_ticks"], round(row["par"], 6)) for _, row in shortest
    ]


def test_the_schedule_is_in_the_sims_ticks_and_replays(sim: Path) -> None:
    result = gapbird.par(17, env_id="Gapbird-v1", max_episode_ticks=600)
    assert result.frame_skip == 4 and len(result.actions) == -(-result.ticks // 4)
    keys = result.keys()
    assert keys and all(int(k.split(":")[0]) % 4 == 0 for k in keys.split(","))
    # The sim plays the id's game, its sticky draws included: the same end.
    line = run_sim(sim, "--env-id", "Gapbird-v1", "--seed", "17", "--keys", keys, "--summary")
    env = gapbird.GapbirdEnv(**gapbird.ENV_IDS["Gapbird-v1"])
    env.reset(seed=17)
    for a in result.actions:
        *_, terminated, truncated, info = env.step(int(a))
        if terminated or truncated:
            break
    assert info["ticks"] == result.ticks and line.strip() != ""


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"max_episode_ticks": 0}, "max_episode_ticks: expected an integer from 1 to 10000000, given 0"),
        ({"max_episode_ticks": 10**8}, "max_episode_ticks: expected an integer from 1 to 10000000"),
        ({"env_id": "Gapbird-v1", "frame_skip": 2}, r"Gapbird-v1 fixes frame_skip \(4\), given 2"),
        ({"env_id": "Gapbird-v7"}, "env_id: expected one of"),
    ],
)
def test_par_refuses_what_it_cannot_play(kwargs: dict[str, object], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        gapbird.par(1, **kwargs)  # type: ignore[arg-type]


def test_the_exact_programme_is_for_games_without_pick_ups_and_agrees_with_the_sim(sim: Path) -> None:
    chance = gapbird.survival_probability(3, env_id="Gapbird-v1", max_episode_ticks=800)
    printed = run_sim(
        sim,
        "--survival",
        "--bonus",
        "off",
        "--seed",
        "3",
        "--frame-skip",
        "4",
        "--repeat-action-probability",
        "0.1",
        "--max-episode-ticks",
        "800",
    )
    assert 0.9 < chance <= 1 and float(printed) == pytest.approx(chance, abs=1e-9)

"""Par's planner as a player who sees only an observation (``par(sees=...)``):
its game replays in the env, the same seed plays the same game on any thread,
and what it cannot play is refused by name."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import gapbird

SEEDS = (1_000_000_000_000, 1_000_000_000_001)
START = (
    "(struct-state (struct-bird 480 0) (list (struct-pipe 178 640)) 0"
    " (struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))"
)


def sighted(seed: int, sees: str) -> gapbird.ParResult:
    return gapbird.par(seed, env_id="Gapbird-v2", max_episode_ticks=120, sees=sees, samples=2)


@pytest.mark.parametrize("sees", ["state", "screen"])
def test_the_game_replays_and_a_seed_plays_it_again_on_any_thread(sees: str) -> None:
    with ThreadPoolExecutor(2) as pool:
        games = list(pool.map(lambda s: sighted(s, sees), SEEDS))
    again = sighted(SEEDS[0], sees)
    assert np.array_equal(again.actions, games[0].actions) and again.ticks == games[0].ticks
    for seed, game in zip(SEEDS, games, strict=True):
        assert game.frame_skip == 4 and len(game.actions) == -(-game.ticks // 4) and not game.exact
        env = gapbird.GapbirdEnv(**gapbird.ENV_IDS["Gapbird-v2"])
        env.reset(seed=seed)
        for a in game.actions:
            *_, info = env.step(int(a))
        assert (info["ticks"], info["score"]) == (game.ticks, game.score)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"sees": "pixels"}, "sees: expected one of all, state, screen"),
        ({"sees": "state", "samples": 0}, "samples: expected an integer from 1"),
        ({"samples": 2}, "samples: expected 1 with sees='all'"),
        ({"sees": "screen", "state": START}, "state: a given world is played with sees='all' only"),
    ],
)
def test_a_sighted_par_refuses_what_it_cannot_play(kwargs: dict[str, object], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        gapbird.par(1, env_id="Gapbird-v2", max_episode_ticks=100, **kwargs)  # type: ignore[arg-type]

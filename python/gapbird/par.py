"""Par: how long a game can be survived by a player who sees the whole game
(the world, the pick-ups to come, the random draws) but not, under sticky
actions, the sticky draws; under the ceiling rule. Without sticky actions
par is an open-loop search's key schedule; with them the closed-loop
planner's game, played step by step by the programme over the bird's states
(docs/env.md explains both, and when an answer is exact)."""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from gapbird import _gapbird
from gapbird.envs import DEFAULTS, ENV_IDS, EVALUATION_TICKS, MAX_SEED, TEACHER_HORIZON, EnvSnapshot, check_int

MAX_PAR_TICKS = 10_000_000
"""The longest game par plays (a tick limit above it is refused)."""


@dataclass(frozen=True)
class ParResult:
    """The best game the planner found.

    ``ticks``: ticks survived (the last one the game-over one when ``over``);
    ``score``: that game's final score; ``actions``: one a step (uint8, 1 =
    a flap), so replaying them in an env of the same settings with the
    ceiling rule, reset with the same seed, plays the same game (sticky
    draws included); ``reached_limit``: all ``max_episode_ticks`` played;
    ``exact``: the survival is the longest possible (else a lower bound;
    never exact with sticky actions); ``frame_skip``: the ticks of a step."""

    ticks: int
    score: float
    actions: npt.NDArray[np.uint8]
    over: bool
    reached_limit: bool
    exact: bool
    frame_skip: int = 1

    def keys(self) -> str:
        """The schedule in ``gapbird-sim --keys`` syntax, at the ticks where
        the steps that flap start (empty: no key)."""
        return ",".join(f"{t * self.frame_skip}:space" for t in np.flatnonzero(self.actions))


def par_settings(env_id: str | None, where: str, **given: Any) -> dict[str, Any]:
    """The settings par plays by: the id's (or, without one, the plain game at
    one tick a step to 10,000 ticks), and of the keywords given (None: not
    given) those the id leaves free, and a shorter or longer limit; a rule the
    id fixes (its frame skip, sticky actions) given otherwise is an error."""
    if env_id is None:
        base: dict[str, Any] = {"max_episode_ticks": EVALUATION_TICKS}
    else:
        if env_id not in ENV_IDS:
            raise ValueError(f"{where}: env_id: expected one of {', '.join(ENV_IDS)}, given {env_id!r}")
        base = dict(ENV_IDS[env_id])
    settings = {**DEFAULTS, **base}
    for name, value in given.items():
        if value is None:
            continue
        fixes = ENV_IDS[env_id] if env_id is not None else {}
        if name in fixes and name != "max_episode_ticks" and value != fixes[name]:
            raise ValueError(f"{where}: {env_id} fixes {name} ({fixes[name]!r}), given {value!r}")
        settings[name] = value
    settings["max_episode_ticks"] = check_int("max_episode_ticks", settings["max_episode_ticks"], 1, MAX_PAR_TICKS)
    settings["ceiling"] = True
    return settings


def par(
    seed: int = 0,
    max_episode_ticks: int | None = None,
    bonus: bool | None = None,
    script: Sequence[int | float] | None = None,
    state: _gapbird.State | str | None = None,
    frame_skip: int | None = None,
    repeat_action_probability: float | None = None,
    *,
    env_id: str | None = None,
    max_episode_steps: int | None = None,
    sees: str = "all",
    samples: int = 1,
) -> ParResult:
    """Par of the game an env under ``env_id`` plays after ``reset(seed=seed)``
    (or, given ``state``, of that world with the draws of ``seed``).

    Args:
        seed: the game's seed (unused for its draws under ``script``).
        max_episode_ticks: the ticks par plays at most (1 to 10,000,000).
        bonus: the game setting of the same name.
        script: the game setting of the same name.
        state: a world (or its printed form) to start from instead of a new one.
        frame_skip: par flaps only where a step of this many ticks starts.
        repeat_action_probability: with sticky actions, par is the closed-loop
            planner's game: it sees the world and the game's draws but not the
            sticky draws (a lower bound of the best such player's).
        env_id: a registered id whose protocol par plays by (its frame skip,
            sticky actions and limit, unless ``max_episode_ticks`` says
            another); without one, the plain game at one tick a step, to
            10,000 ticks. A rule above that the id fixes must agree with it.
        max_episode_steps: 0.2.0's name of ``max_episode_ticks``; deprecated.
        sees: what the player sees: ``"all"`` (par), or only what the state
            vector (``"state"``) or the 640-wide screen (``"screen"``) shows; at
            every step the rest is drawn anew and the closed-loop planner chooses
            in the worlds pictured so (the ceiling of that observation; docs/env.md).
        samples: worlds pictured a step under ``sees``: the action with the
            smaller mean chance of losing over them is taken.

    Returns:
        The best game found. The interpreter lock is released while the
        planner runs, so threads can plan several seeds at once.
    """
    if max_episode_steps is not None:
        warnings.warn("par: max_episode_steps is deprecated; use max_episode_ticks", FutureWarning, stacklevel=2)
        max_episode_ticks = max_episode_steps
    seed = check_int("seed", seed, 0, MAX_SEED)
    settings = par_settings(
        env_id,
        "par",
        max_episode_ticks=max_episode_ticks,
        bonus=bonus,
        script=script,
        frame_skip=frame_skip,
        repeat_action_probability=repeat_action_probability,
    )
    start = _gapbird.read_state(state) if isinstance(state, str) else state
    if sees != "all" or samples != 1:
        return _sighted_par(seed, settings, sees, samples, start)
    kwargs = {
        k: settings[k] for k in ("max_episode_ticks", "bonus", "script", "frame_skip", "repeat_action_probability")
    }
    ticks, score, actions, over, reached_limit, exact = _gapbird.par(seed, start, **kwargs)
    # From a given world without sticky actions the schedule is one action a tick.
    per_step = settings["frame_skip"] if start is None or settings["repeat_action_probability"] > 0 else 1
    return ParResult(int(ticks), float(score), actions, bool(over), bool(reached_limit), bool(exact), per_step)


def _sighted_par(
    seed: int, settings: dict[str, Any], sees: str, samples: int, start: _gapbird.State | None
) -> ParResult:
    """Par's planner as a player who sees only ``sees`` of the game (``par``'s
    ``sees`` and ``samples``)."""
    if sees == "all":
        raise ValueError("par: samples: expected 1 with sees='all' (par sees the whole game)")
    if start is not None:
        raise ValueError("par: state: a given world is played with sees='all' only")
    keep = ("max_episode_ticks", "bonus", "script", "frame_skip", "repeat_action_probability")
    ticks, score, actions, over, reached_limit, _ = _gapbird.sighted_par(
        seed, sees, samples, **{k: settings[k] for k in keep}
    )
    return ParResult(int(ticks), float(score), actions, bool(over), bool(reached_limit), False, settings["frame_skip"])


def par_actions(
    snapshots: Sequence[EnvSnapshot | str],
    *,
    threads: int = 1,
    horizon: int = TEACHER_HORIZON,
    losses: bool = False,
    env_id: str | None = None,
    **settings: Any,
) -> npt.NDArray[np.uint8] | tuple[npt.NDArray[np.uint8], npt.NDArray[np.float32]]:
    """Par as a teacher: the action the closed-loop planner would take in each
    snapshot's world, for a student to imitate (``GapbirdVectorEnv.par_actions``
    labels a vector env's games where they stand). It reads the world and its
    draws, never the sticky draws.

    Args:
        snapshots: games saved by ``save()`` of an env with these settings.
        threads: threads that plan (the interpreter lock is released).
        horizon: without sticky actions, the ticks each open-loop plan looks ahead.
        losses: also return what each action risks, (N, 2) float32.
        env_id: the registered id of the env the snapshots came from (its
            settings under the ones given; a setting it fixes must agree).
        settings: the game settings of the env the snapshots came from (its
            frame skip, sticky actions and tick limit decide the plan).

    Returns:
        One action a snapshot (uint8); 0 for a game whose episode is over.
    """
    if env_id is not None:
        if env_id not in ENV_IDS:
            raise ValueError(f"par_actions: env_id: expected one of {', '.join(ENV_IDS)}, given {env_id!r}")
        fixes = ENV_IDS[env_id]
        for name, value in settings.items():
            if name in fixes and value != fixes[name]:
                raise ValueError(f"par_actions: {env_id} fixes {name} ({fixes[name]!r}), given {value!r}")
        settings = {**fixes, **settings}
    texts = [s.text if isinstance(s, EnvSnapshot) else s for s in snapshots]
    return _gapbird.par_actions(texts, threads, horizon, losses, **settings)


def survival_probability(
    seed: int = 0,
    env_id: str | None = None,
    *,
    max_episode_ticks: int | None = None,
    frame_skip: int | None = None,
    repeat_action_probability: float | None = None,
    script: Sequence[int | float] | None = None,
) -> float:
    """The best chance of reaching the tick limit in the game without pick-ups
    (``bonus=False``) that ``reset(seed=seed)`` plays, under the protocol of
    ``env_id`` (or the keywords), for a player who sees the world but not the
    sticky draws: the exact programme over the bird's states (on its lattice
    of tenths of a pixel; a bird exactly on a pipe's edge, where the rounding
    of the game's doubles decides, counts as lost). Par without pick-ups plays
    this programme's best action at every step.

    Args:
        seed: the game's seed.
        env_id: a registered id whose frame skip, sticky actions and limit count.
        max_episode_ticks: the limit (1 to 10,000,000).
        frame_skip: the ticks of a step.
        repeat_action_probability: the sticky actions' probability.
        script: scripted draws instead of the seed's.

    Returns:
        A probability from 0 to 1. The interpreter lock is released meanwhile.
    """
    seed = check_int("seed", seed, 0, MAX_SEED)
    settings = par_settings(
        env_id,
        "survival_probability",
        max_episode_ticks=max_episode_ticks,
        frame_skip=frame_skip,
        repeat_action_probability=repeat_action_probability,
        script=script,
    )
    limit = settings.pop("max_episode_ticks")
    settings["bonus"] = False
    keep = ("frame_skip", "repeat_action_probability", "script", "bonus", "ceiling")
    return float(_gapbird.survival_probability(seed, limit, **{k: settings[k] for k in keep}))

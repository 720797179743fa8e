"""An agent against par: its scores on a range of seeds, under the ceiling
rule, beside the scores of par (the planner that sees the whole game) and of
the hand-written pilot on the same games.

    python -m gapbird.evaluate --seeds 1000-1099 [--agent PATH] [--max-episode-steps 10000]

prints a table (mean score with its standard error, median score, the share
of games that reach the tick limit) and the same figures as one line of JSON. Par takes about a
second a seed at 10,000 ticks, so its results are kept in a cache file
(``~/.cache/gapbird/par-STEPS.json``, or ``--par-cache PATH``), kept for one
version of the package and one set of the planner's settings, and computed
only for seeds not in it.

All the games of a run are played at once in one vector env, each seeded
with its own seed, and each counted once: from the reset to its first end.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import gapbird
from gapbird._cli import deprecated_flag
from gapbird.envs import EVALUATION_TICKS, GapbirdVectorEnv

Policy = Callable[[np.ndarray], npt.ArrayLike]
"""Observations of a batch of games to their actions (0 or 1 each)."""


@dataclass(frozen=True)
class Scores:
    """One player's games: a score and a tick count a seed."""

    scores: npt.NDArray[np.float64]
    ticks: npt.NDArray[np.int64]
    max_episode_steps: int

    @property
    def mean(self) -> float:
        return float(np.mean(self.scores))

    @property
    def standard_error(self) -> float:
        """Of the mean: how far another draw of as many seeds may move it."""
        if len(self.scores) < 2:
            return float("nan")
        return float(np.std(self.scores, ddof=1) / np.sqrt(len(self.scores)))

    @property
    def median(self) -> float:
        return float(np.median(self.scores))

    @property
    def reached_limit(self) -> float:
        """The share of games played to the tick limit without a crash."""
        return float(np.mean(self.ticks >= self.max_episode_steps))

    def summary(self) -> dict[str, float]:
        return {
            "mean": round(self.mean, 3),
            "standard_error": round(self.standard_error, 3),
            "median": round(self.median, 3),
            "reached_limit": self.reached_limit,
        }


def parse_seeds(text: str) -> list[int]:
    """``A-B`` (both included), ``A`` or ``A,B,C`` as a list of seeds."""
    seeds: list[int] = []
    for part in text.split(","):
        low, dash, high = part.strip().partition("-")
        try:
            first, last = int(low), int(high) if dash else int(low)
        except ValueError:
            raise argparse.ArgumentTypeError(f"seeds: expected A-B, A or A,B,..., given {text!r}") from None
        if first < 0 or last < first:
            raise argparse.ArgumentTypeError(f"seeds: expected 0 <= A <= B, given {part!r}")
        seeds.extend(range(first, last + 1))
    return seeds


def play(
    policy: Policy,
    seeds: Sequence[int],
    max_episode_steps: int = EVALUATION_TICKS,
    env_options: dict[str, Any] | None = None,
    threads: int = 1,
) -> Scores:
    """Plays game ``seed`` for every seed, all at once, with the ceiling rule,
    each to its first end (a crash or ``max_episode_steps``).

    Args:
        policy: observations of a batch of games to their actions.
        seeds: one game a seed.
        max_episode_steps: the limit of every game.
        env_options: the env settings the policy observes by (``obs_type``...).
        threads: the threads that step the games.
    """
    env = GapbirdVectorEnv(
        len(seeds),
        ceiling=True,
        max_episode_steps=max_episode_steps,
        threads=threads,
        final_states=False,
        **(env_options or {}),
    )
    scores, ticks = first_episodes(policy, env, seeds)
    return Scores(scores, ticks, max_episode_steps)


def first_episodes(
    policy: Policy, games: GapbirdVectorEnv, seeds: Sequence[int]
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """Game i of ``games`` reset with ``seeds[i]`` and played by ``policy``, all at
    once, each to its first end; their scores and tick counts. Closes ``games``."""
    scores = np.zeros(len(seeds))
    ticks = np.zeros(len(seeds), dtype=np.int64)
    done = np.zeros(len(seeds), dtype=bool)
    obs, _ = games.reset(seed=list(seeds))
    while not done.all():
        obs, _, _, _, infos = games.step(np.asarray(policy(obs), dtype=np.uint8))
        if "_episode_score" in infos:
            first = infos["_episode_score"] & ~done
            scores[first] = infos["episode_score"][first]
            ticks[first] = infos["episode_ticks"][first]
            done |= first
    games.close()
    return scores, ticks


def pilot_scores(
    seeds: Sequence[int],
    max_episode_steps: int = EVALUATION_TICKS,
    frame_skip: int = 1,
    repeat_action_probability: float = 0.0,
) -> Scores:
    """The pilot's scores, playing by the protocol given (it acts once a step)."""
    protocol = {"frame_skip": frame_skip, "repeat_action_probability": repeat_action_probability}
    return play(gapbird.pilot, seeds, max_episode_steps, protocol)


def default_par_cache(max_episode_steps: int, frame_skip: int = 1, repeat_action_probability: float = 0.0) -> Path:
    root = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    protocol = (
        "" if (frame_skip, repeat_action_probability) == (1, 0.0) else f"-k{frame_skip}-p{repeat_action_probability}"
    )
    return root / "gapbird" / f"par-{max_episode_steps}{protocol}.json"


def _par_key(max_episode_steps: int, frame_skip: int, repeat_action_probability: float) -> dict[str, Any]:
    # What par's answers depend on: the package (the game and the planner)
    # and the planner's settings. A cache made under another key is redone.
    key: dict[str, Any] = {"package": gapbird.__version__, "max_episode_steps": max_episode_steps, "rules": "ceiling"}
    if (frame_skip, repeat_action_probability) != (1, 0.0):
        key.update(frame_skip=frame_skip, repeat_action_probability=repeat_action_probability)
    return key


def par_scores(
    seeds: Sequence[int],
    max_episode_steps: int = EVALUATION_TICKS,
    cache: Path | None = None,
    quiet: bool = False,
    frame_skip: int = 1,
    repeat_action_probability: float = 0.0,
) -> Scores:
    """Par's score and ticks on each seed, from the cache file where it has
    them; the others are computed (on every core: the planner releases the
    interpreter lock) and added to the file. Under a frame skip par plays
    ``max_episode_steps`` steps (that many times the ticks); with sticky
    actions it is the closed-loop planner's game."""
    path = cache or default_par_cache(max_episode_steps, frame_skip, repeat_action_probability)
    key = _par_key(max_episode_steps, frame_skip, repeat_action_probability)
    ticks = max_episode_steps * frame_skip
    protocol: dict[str, Any] = {"frame_skip": frame_skip, "repeat_action_probability": repeat_action_probability}
    known: dict[str, dict[str, float]] = {}
    if path.exists():
        stored = json.loads(path.read_text())
        if stored.get("key") == key:
            known = stored["seeds"]
    missing = sorted({s for s in seeds if str(s) not in known})
    if missing:
        if not quiet:
            print(
                f"par: computing {len(missing)} seeds at {ticks} ticks (about a second each)...",
                file=sys.stderr,
            )
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            results = list(pool.map(lambda s: gapbird.par(seed=s, max_episode_ticks=ticks, **protocol), missing))
        for seed, result in zip(missing, results, strict=True):
            known[str(seed)] = {"score": result.score, "ticks": result.ticks}
        path.parent.mkdir(parents=True, exist_ok=True)
        temporary = path.with_suffix(f".{os.getpid()}.tmp")
        temporary.write_text(json.dumps({"key": key, "seeds": known}, indent=0))
        temporary.replace(path)
    return Scores(
        np.array([known[str(s)]["score"] for s in seeds], dtype=np.float64),
        np.array([known[str(s)]["ticks"] for s in seeds], dtype=np.int64),
        max_episode_steps,
    )


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m gapbird.evaluate",
        description="An agent's scores on a range of seeds (ceiling rule) beside par's and the pilot's.",
    )
    parser.add_argument("--agent", default="state", help="a policy.npz, or a shipped agent: state or grey (state)")
    parser.add_argument("--seeds", type=parse_seeds, required=True, help="A-B (both included), A, or A,B,...")
    parser.add_argument(
        "--max-episode-steps",
        type=int,
        default=EVALUATION_TICKS,
        help=f"the tick limit of a game ({EVALUATION_TICKS})",
    )
    deprecated_flag(parser, "--max-ticks", "--max-episode-steps", "max_episode_steps", int)
    parser.add_argument("--par-cache", type=Path, default=None, help="par's cache file (~/.cache/gapbird/par-N.json)")
    args = parser.parse_args(argv)

    from gapbird import agent as agents

    player = agents.load(args.agent)
    rows = {
        "agent": play(player.act, args.seeds, args.max_episode_steps, player.env_options),
        "par": par_scores(args.seeds, args.max_episode_steps, args.par_cache),
        "pilot": pilot_scores(args.seeds, args.max_episode_steps),
    }
    seeds = args.seeds
    span = f"{seeds[0]}-{seeds[-1]}" if seeds == list(range(seeds[0], seeds[-1] + 1)) else ",".join(map(str, seeds))
    print(f"{len(seeds)} games, seeds {span}, at most {args.max_episode_steps} ticks, ceiling rule")
    print(f"{'':8}{'mean':>10}{'+/- s.e.':>10}{'median':>10}{'reach limit':>13}")
    for name, s in rows.items():
        print(f"{name:8}{s.mean:10.2f}{s.standard_error:10.2f}{s.median:10.2f}{s.reached_limit:12.0%}")
    ratio = rows["agent"].mean / rows["par"].mean if rows["par"].mean > 0 else float("nan")
    print(f"agent / par (means): {ratio:.3f}")
    line = {
        "seeds": span,
        "games": len(seeds),
        "max_episode_steps": args.max_episode_steps,
        "agent_path": str(args.agent) if args.agent else "shipped",
        **{name: s.summary() for name, s in rows.items()},
        "agent_over_par": round(ratio, 4),
    }
    print(json.dumps(line))


if __name__ == "__main__":
    main()

"""The benchmark, and the one way to score an agent: an agent beside par, the
pilot and random play, all played under one id on the same seeds, with
par-normalised scores and confidence intervals.

    python -m gapbird.benchmark --agent state                      # the test set, Gapbird-v2
    python -m gapbird.benchmark --agent state --seeds 1000-1004    # any seeds
    python -m gapbird.benchmark --agent runs/a/policy.npz --runs runs/b/policy.npz runs/c/policy.npz
    python -m gapbird.benchmark --agent par --seeds 1-10           # par played live

Each seed's score is normalised as (agent - random) / (par - random), so
random play scores 0 and par 1. Over the seeds (and runs) it reports the
interquartile mean (IQM), the mean, the median and the optimality gap (how far
below par the scores fall on average, each counted up to par), each with a 95 %
confidence interval from a stratified bootstrap; as a table, one line of JSON
and a performance profile (the share of games scoring above each level; the
picture needs matplotlib). Par's games on the test set come from the table
shipped for the id; on other seeds par is played (by the closed-loop planner,
seconds a seed) and kept in a cache. docs/benchmarks.md says how each figure is
defined and how par's table is made.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any

import numpy as np

import gapbird
from gapbird import _gapbird
from gapbird.envs import ENV_IDS, TEST_SEEDS
from gapbird.protocol import (
    OBSERVED,
    Policy,
    Scores,
    env_id_argument,
    id_of_options,
    play,
    random_policy,
    settings_of,
    tick_limit,
)

BOOTSTRAP_SAMPLES = 2000
PROFILE_LEVELS = np.linspace(0.0, 1.25, 126)


# ---- par ------------------------------------------------------------------------------


def planner_record() -> dict[str, Any]:
    """What par's games depend on besides the id: the package (the game and
    the planner) and the planner's settings."""
    return {"package": gapbird.__version__, "planner": {"kind": "closed loop", **dict(_gapbird.PAR_PLANNER)}}


def par_games(seeds: Sequence[int], env_id: str, jobs: int, quiet: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """Par's score and ticks on each seed under ``env_id``, played now on
    ``jobs`` threads (the planner releases the interpreter lock)."""
    started = time.perf_counter()
    done = 0

    def one(seed: int) -> tuple[float, int]:
        nonlocal done
        result = gapbird.par(seed, env_id=env_id)
        done += 1
        if not quiet and (done % 10 == 0 or done == len(seeds)):
            rate = done / (time.perf_counter() - started)
            print(f"par: {done}/{len(seeds)} seeds, {rate:.2f} a second", file=sys.stderr, flush=True)
        return result.score, result.ticks

    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        results = list(pool.map(one, seeds))
    return np.array([r[0] for r in results]), np.array([r[1] for r in results], dtype=np.int64)


def table_path(env_id: str) -> Path:
    """Where the package keeps par's table of ``env_id``'s test set."""
    return Path(str(resources.files("gapbird") / "data" / f"par-{env_id}.json"))


def build_table(env_id: str, seeds: Sequence[int], jobs: int, quiet: bool = False) -> dict[str, Any]:
    """Par (the closed-loop planner), the pilot and random play on every seed."""
    started = time.perf_counter()
    par_scores, par_ticks = par_games(seeds, env_id, jobs, quiet)
    pilot = play(gapbird.pilot, seeds, env_id, threads=jobs)
    chance = play(random_policy(), seeds, env_id, threads=jobs)
    return {
        "id": env_id,
        **planner_record(),
        "settings": ENV_IDS[env_id],
        "seconds": round(time.perf_counter() - started, 1),
        "seeds": {
            str(s): {"par": float(p), "par_ticks": int(t), "pilot": float(q), "random": float(r)}
            for s, p, t, q, r in zip(seeds, par_scores, par_ticks, pilot.scores, chance.scores, strict=True)
        },
    }


def load_table(path: Path, env_id: str) -> dict[str, Any]:
    """Par's table at ``path``, checked to be of ``env_id``'s settings."""
    table: dict[str, Any] = json.loads(path.read_text())
    if table.get("id") != env_id or table.get("settings") != ENV_IDS[env_id]:
        raise ValueError(f"{path} holds par under {table.get('id')} {table.get('settings')}, not {env_id}")
    return table


def cache_path(env_id: str) -> Path:
    root = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    return root / "gapbird" / f"par-{env_id}.json"


def par_scores(
    seeds: Sequence[int],
    env_id: str,
    table: Path | None = None,
    cache: Path | None = None,
    jobs: int = 2,
    quiet: bool = False,
) -> Scores:
    """Par's games on ``seeds`` under ``env_id``: from the shipped table (or
    ``table``) where it has them, then from the cache file (one package
    version's and planner's), the rest played now and added to the cache."""
    known: dict[str, dict[str, float]] = {}
    path = table or table_path(env_id)
    if path.exists():
        known.update(load_table(path, env_id)["seeds"])
    cache = cache or cache_path(env_id)
    key = {"id": env_id, **planner_record()}
    cached: dict[str, dict[str, float]] = {}
    if cache.exists():
        stored = json.loads(cache.read_text())
        if stored.get("key") == key:
            cached = stored["seeds"]
    missing = sorted({s for s in seeds if str(s) not in known and str(s) not in cached})
    if missing:
        if not quiet:
            print(f"par: playing {len(missing)} seeds under {env_id} (seconds each)...", file=sys.stderr)
        scores, ticks = par_games(missing, env_id, jobs, quiet)
        for seed, score, t in zip(missing, scores, ticks, strict=True):
            cached[str(seed)] = {"par": float(score), "par_ticks": int(t)}
        cache.parent.mkdir(parents=True, exist_ok=True)
        temporary = cache.with_suffix(f".{os.getpid()}.tmp")
        temporary.write_text(json.dumps({"key": key, "seeds": cached}, indent=0))
        temporary.replace(cache)
    rows = [known.get(str(s)) or cached[str(s)] for s in seeds]
    limit = tick_limit(env_id)
    return Scores(
        env_id,
        tuple(seeds),
        np.array([r["par"] for r in rows], dtype=np.float64),
        # (Tables before 0.4.0 kept no ticks: a score of 0.1 a tick tells them.)
        np.array([r.get("par_ticks", round(r["par"] * 10)) for r in rows], dtype=np.int64).clip(0, limit),
    )


# ---- the estimators ---------------------------------------------------------------------


def normalise(scores: np.ndarray, chance: np.ndarray, par: np.ndarray) -> np.ndarray:
    """(score - random) / (par - random), seed by seed (the last axis)."""
    span = np.maximum(par - chance, 1e-9)
    return (scores - chance) / span


def iqm(x: np.ndarray) -> float:
    """The mean of the middle half of all the scores (the 25 % lowest and the 25 %
    highest left out, as scipy's trim_mean(x, 0.25) counts them)."""
    flat = np.sort(np.ravel(x))
    cut = int(0.25 * len(flat))
    return float(np.mean(flat[cut : len(flat) - cut]))


def optimality_gap(x: np.ndarray, gamma: float = 1.0) -> float:
    """How far below par the scores fall on average, each counted up to par."""
    return float(gamma - np.mean(np.minimum(np.ravel(x), gamma)))


ESTIMATORS: dict[str, Callable[[np.ndarray], float]] = {
    "iqm": iqm,
    "mean": lambda x: float(np.mean(x)),
    "median": lambda x: float(np.median(x)),
    "optimality_gap": optimality_gap,
}


def bootstrap(
    x: np.ndarray, estimator: Callable[[np.ndarray], float], samples: int = BOOTSTRAP_SAMPLES, seed: int = 0
) -> tuple[float, float]:
    """A 95 % percentile interval for ``estimator`` over scores ``x`` (runs, seeds):
    each sample draws the seeds with replacement and, within each seed drawn,
    the runs with replacement (the runs stratified by seed)."""
    rng = np.random.default_rng(seed)
    runs, n = x.shape
    values = np.empty(samples)
    for b in range(samples):
        cols = np.asarray(rng.integers(0, n, size=n))
        rows = np.asarray(rng.integers(0, runs, size=(runs, n)))
        values[b] = estimator(x[rows, cols[None, :]])
    low, high = np.percentile(values, [2.5, 97.5])
    return float(low), float(high)


def profile(x: np.ndarray, levels: np.ndarray = PROFILE_LEVELS) -> np.ndarray:
    """The share of games scoring above each level."""
    flat = np.ravel(x)
    return np.array([np.mean(flat > t) for t in levels])


@dataclass(frozen=True)
class Report:
    name: str
    normalised: np.ndarray  # (runs, seeds)
    figures: dict[str, tuple[float, float, float]]  # estimator: (value, low, high)


def report(name: str, normalised: np.ndarray) -> Report:
    figures = {k: (f(normalised), *bootstrap(normalised, f)) for k, f in ESTIMATORS.items()}
    return Report(name, normalised, figures)


# ---- output -----------------------------------------------------------------------------


def draw_profiles(reports: Sequence[Report], path: Path, title: str) -> bool:
    """The performance profiles as a PNG; False (nothing written) without matplotlib."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=120)
    rng = np.random.default_rng(0)
    for r in reports:
        x = r.normalised
        runs, n = x.shape
        curves = []
        for _ in range(200):
            cols = np.asarray(rng.integers(0, n, size=n))
            rows = np.asarray(rng.integers(0, runs, size=(runs, n)))
            curves.append(profile(x[rows, cols[None, :]]))
        low, high = np.percentile(np.array(curves), [2.5, 97.5], axis=0)
        (line,) = ax.plot(PROFILE_LEVELS, profile(x), linewidth=1.8, label=r.name)
        ax.fill_between(PROFILE_LEVELS, low, high, color=line.get_color(), alpha=0.2)
    ax.set_xlabel("par-normalised score τ (0: random play, 1: par)")
    ax.set_ylabel("share of games scoring above τ")
    ax.set_ylim(0, 1.02)
    ax.set_title(title, fontsize=10)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def print_scores(rows: dict[str, Scores]) -> None:
    print(f"{'':10}{'mean':>10}{'+/- s.e.':>10}{'median':>10}{'reach limit':>13}")
    for name, s in rows.items():
        print(f"{name:10}{s.mean:10.2f}{s.standard_error:10.2f}{s.median:10.2f}{s.reached_limit:12.0%}")


def print_table(reports: Sequence[Report]) -> None:
    print(f"{'':10}" + "".join(f"{k:>24}" for k in ESTIMATORS))
    for r in reports:
        cells = "".join(f"{v:8.3f} [{lo:6.3f}, {hi:6.3f}]" for v, lo, hi in r.figures.values())
        print(f"{r.name:10}{cells}")


# ---- the agents ------------------------------------------------------------------------


@dataclass(frozen=True)
class Player:
    """An agent to score: its policy, what it observes, and the id it was
    trained under (None: not recorded)."""

    name: str
    policy: Policy | None  # None: par, played by the planner
    observe: dict[str, Any]
    env_id: str | None = None


class AgentError(ValueError):
    """An agent named on the command line that cannot be loaded."""


def player_of(choice: str) -> Player:
    """``par``, ``pilot``, ``random``, a shipped agent's name, a policy file, or a
    Stable-Baselines3 model as ``ALGO:PATH``."""
    if choice == "par":
        return Player("par", None, {})
    if choice == "pilot":
        return Player("pilot", gapbird.pilot, {})
    if choice == "random":
        return Player("random", random_policy(), {})
    algo, sep, path = choice.partition(":")
    if sep and not Path(choice).exists():
        policy, observe = sb3_policy(algo, Path(path))
        return Player(algo.lower(), policy, observe)
    from gapbird import agent as agents

    try:
        loaded = agents.load(choice)
    except FileNotFoundError as e:
        raise AgentError(f"--agent {choice}: no such policy file ({e.filename})") from None
    name = choice if choice in agents.SHIPPED else Path(choice).stem
    env_id = loaded.env_id or id_of_options(loaded.env_options)
    return Player(name, loaded.act, {k: v for k, v in loaded.env_options.items() if k in OBSERVED}, env_id)


def sb3_policy(algo: str, path: Path) -> tuple[Policy, dict[str, Any]]:
    """A model saved by a Stable-Baselines3 algorithm (``algo``: ``ppo``, ``dqn``,
    ``a2c``, ... in any case), played greedily; what it observes is read off its
    observation space (a vector: the state; ``(stack, height, width)``: grey frames)."""
    try:
        import stable_baselines3
        from stable_baselines3.common.base_class import BaseAlgorithm
    except ImportError as e:
        raise AgentError(
            f"{algo}:{path}: a Stable-Baselines3 model needs the sb3 extra (pip install 'gapbird[sb3]')"
        ) from e
    algorithms = {
        name.lower(): cls
        for name in stable_baselines3.__all__
        if isinstance(cls := getattr(stable_baselines3, name), type) and issubclass(cls, BaseAlgorithm)
    }
    if algo.lower() not in algorithms:
        raise AgentError(f"{algo}:{path}: {algo!r} is no Stable-Baselines3 algorithm ({', '.join(sorted(algorithms))})")
    if not path.is_file():
        raise AgentError(f"{algo}:{path}: no such file")
    model = algorithms[algo.lower()].load(path, device="cpu")
    shape = model.observation_space.shape or ()
    options: dict[str, Any] = {}
    if len(shape) == 3:
        options = {"obs_type": "grey", "frame_stack": shape[0], "grey_size": (shape[1], shape[2])}
    elif len(shape) != 1:
        raise AgentError(f"{algo}:{path}: observes {shape}, neither a state vector nor a stack of grey frames")

    def act(obs: np.ndarray) -> Any:
        actions, _ = model.predict(obs, deterministic=True)
        return actions

    return act, options


def score(player: Player, seeds: Sequence[int], env_id: str, jobs: int, par: Scores | None = None) -> Scores:
    """A player's games under ``env_id``: par's are par's own."""
    if player.policy is None:
        return par if par is not None else Scores(env_id, tuple(seeds), *par_games(seeds, env_id, jobs))
    return play(player.policy, seeds, env_id, player.observe, threads=jobs)


# ---- the command ----------------------------------------------------------------------


def parse_seeds(text: str) -> list[int]:
    """``A-B`` (both included), ``A`` or ``A,B,C`` as a list of seeds."""
    seeds: list[int] = []
    for part in text.split(","):
        low, dash, high = part.strip().partition("-")
        try:
            first, last = int(low), int(high) if dash else int(low)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected A-B, A or A,B,..., given {text!r}") from None
        if first < 0 or last < first or last > 2**64 - 1:
            raise argparse.ArgumentTypeError(f"expected 0 <= A <= B <= 2**64 - 1, given {part!r}")
        seeds.extend(range(first, last + 1))
    return seeds


def span_of(seeds: Sequence[int]) -> str:
    """Seeds as --seeds writes them: ``A-B`` for a run, ``A`` for one, else listed."""
    seeds = list(seeds)
    if len(seeds) == 1:
        return str(seeds[0])
    return f"{seeds[0]}-{seeds[-1]}" if seeds == list(range(seeds[0], seeds[-1] + 1)) else ",".join(map(str, seeds))


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m gapbird.benchmark",
        description="An agent beside par, the pilot and random play under one id: scores and "
        "par-normalised figures with 95 % intervals.",
        epilog="Writes OUT/profile.png (with matplotlib) and prints the tables and one line of JSON. "
        "docs/benchmarks.md defines every figure.",
    )
    p.add_argument(
        "--agent",
        default="pilot",
        help="a policy.npz, a shipped agent (state, grey; v1's state-v1, grey-v1), par (the planner, "
        "played live), pilot, random, or a Stable-Baselines3 model as ALGO:PATH (ppo:runs/x/model.zip) (pilot)",
    )
    p.add_argument(
        "--runs", nargs="*", default=[], help="more agents, as --agent names them: separate runs of the same algorithm"
    )
    env_id_argument(p)
    p.add_argument(
        "--seeds",
        type=parse_seeds,
        default=None,
        help="A-B (both included), A, or A,B,... (the id's test set: gapbird.envs.TEST_SEEDS)",
    )
    p.add_argument(
        "--force-env-id",
        action="store_true",
        help="play an agent trained under another id by --env-id's rules anyway",
    )
    p.add_argument("--par-table", type=Path, default=None, help="par's table (the one shipped for the id)")
    p.add_argument("--out", type=Path, default=Path("runs/benchmark"), help="where profile.png goes (runs/benchmark)")
    p.add_argument(
        "--build-par-table", type=Path, default=None, metavar="PATH", help="play par on the seeds into PATH instead"
    )
    p.add_argument("--jobs", type=int, default=2, help="threads for the games and par (2)")
    return p


def main(argv: Sequence[str] | None = None) -> None:
    command = parser()
    args = command.parse_args(argv)
    if args.jobs < 1:
        command.error(f"argument --jobs: expected 1 or more, given {args.jobs}")
    env_id = args.env_id
    if "ceiling" not in ENV_IDS[env_id] and (args.agent == "par" or args.build_par_table):
        command.error(f"--env-id {env_id}: par plays under the ceiling rule, which {env_id} does not")
    seeds = args.seeds if args.seeds is not None else list(TEST_SEEDS)
    if args.build_par_table:
        table = build_table(env_id, seeds, args.jobs)
        temporary = args.build_par_table.with_suffix(".tmp")
        temporary.write_text(json.dumps(table, indent=1) + "\n")
        temporary.replace(args.build_par_table)
        rows = table["seeds"].values()
        reached = np.mean([r["par_ticks"] >= tick_limit(env_id) for r in rows])
        print(
            f"par's table for {len(seeds)} seeds in {table['seconds']:.0f} s: mean "
            f"{np.mean([r['par'] for r in rows]):.2f}, {reached:.1%} reach the limit: {args.build_par_table}"
        )
        return
    try:
        players = [player_of(c) for c in [args.agent, *args.runs]]
    except AgentError as e:
        command.error(str(e))
    for choice, player in zip([args.agent, *args.runs], players, strict=True):
        if player.env_id is not None and player.env_id != env_id and not args.force_env_id:
            command.error(
                f"--agent {choice} was trained under {player.env_id}, not {env_id}: give --env-id "
                f"{player.env_id}, or --force-env-id to play it by {env_id}'s rules anyway"
            )
    try:
        par = par_scores(seeds, env_id, args.par_table, jobs=args.jobs)
    except ValueError as e:
        command.error(str(e))
    pilot = play(gapbird.pilot, seeds, env_id, threads=args.jobs)
    chance = play(random_policy(), seeds, env_id, threads=args.jobs)
    runs = [score(p, seeds, env_id, args.jobs, par) for p in players]

    name = players[0].name
    settings = settings_of(env_id)
    print(
        f"{env_id}: {len(seeds)} seeds ({span_of(seeds)}), {len(runs)} run(s); {settings['frame_skip']} ticks a step, "
        f"sticky {settings['repeat_action_probability']:g}, {tick_limit(env_id):,} ticks at most"
    )
    print_scores({name if len(runs) == 1 else f"{name} (1)": runs[0], "par": par, "pilot": pilot, "random": chance})
    agent = report(name, normalise(np.array([r.scores for r in runs]), chance.scores, par.scores))
    reports = [agent, report("pilot", normalise(pilot.scores[None, :], chance.scores, par.scores))]
    if name == "pilot":
        reports = reports[:1]
    above = int(np.sum(runs[0].scores > par.scores))
    print("\npar-normalised (0: random play, 1: par), 95 % stratified bootstrap intervals:")
    print_table(reports)
    print(f"{name} scores above par on {above} of {len(seeds)} seeds")
    per_run = [
        {"agent": choice, "iqm": round(iqm(x), 4), "mean_score": round(r.mean, 3)}
        for choice, x, r in zip([args.agent, *args.runs], agent.normalised, runs, strict=True)
    ]
    if len(per_run) > 1:
        # How far apart the runs are is what the combined interval hides.
        for run in per_run:
            print(f"  run {run['agent']}: IQM {run['iqm']:.3f}, mean score {run['mean_score']:.2f}")
    args.out.mkdir(parents=True, exist_ok=True)
    if not draw_profiles(reports, args.out / "profile.png", f"{env_id}, {len(seeds)} seeds ({span_of(seeds)})"):
        print("(no profile picture: it needs matplotlib, pip install matplotlib)", file=sys.stderr)
    line = {
        "id": env_id,
        "agent": args.agent,
        "runs": len(runs),
        "seeds": len(seeds),
        "seed_span": span_of(seeds),
        "mean_score": round(float(np.mean([r.scores for r in runs])), 3),
        "scores": {name: runs[0].summary(), "par": par.summary(), "pilot": pilot.summary(), "random": chance.summary()},
        "par_mean": round(par.mean, 3),
        "above_par": above,
        **{k: [round(v, 4) for v in agent.figures[k]] for k in ESTIMATORS},
        **({"per_run": per_run} if len(per_run) > 1 else {}),
    }
    print(json.dumps(line))


if __name__ == "__main__":
    main()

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
import math
import os
import sys
import time
import warnings
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any

import numpy as np

import gapbird
from gapbird import _gapbird, files
from gapbird.envs import ENV_IDS, TEST_SEEDS
from gapbird.protocol import (
    OBSERVED,
    Policy,
    Scores,
    env_id_argument,
    id_of_options,
    play,
    random_play,
    settings_of,
    tick_limit,
)

BOOTSTRAP_SAMPLES = 2000
PROFILE_LEVELS = np.linspace(0.0, 1.25, 126)
TICK_SCORE = 0.1
"""The score a tick survived gains: a game's ticks are its score over this."""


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
    chance = play(random_play(seeds), seeds, env_id, threads=jobs)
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


def read_json(path: Path, what: str) -> Any:
    """The JSON text at ``path``; a ValueError naming the file (and ``what`` it
    should hold) when it does not read as JSON. OSError when it cannot be read."""
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except ValueError as e:  # also text that is not UTF-8
        raise ValueError(f"{path}: not {what}: {e}") from e


def checked_rows(rows: Any, where: str) -> dict[str, dict[str, float]]:
    """A table's or cache's games a seed, checked to be what they are read as:
    a seed's decimal digits to a JSON object with par's finite score (``par``)
    and, where kept, par's ticks, the pilot's and random play's scores."""
    if not isinstance(rows, dict):
        raise ValueError(f"{where}: its seeds are not a JSON object of seed to games")
    for seed, row in rows.items():
        if not seed.isdecimal() or not isinstance(row, dict) or "par" not in row:
            raise ValueError(f"{where}: seed {seed!r}: expected a seed's digits and an object with par's score")
        for name, value in row.items():
            whole = name.endswith("_ticks")
            number = isinstance(value, int) if whole else isinstance(value, (int, float))
            if isinstance(value, bool) or not number or not math.isfinite(value) or value < 0:
                kind = "a whole number" if whole else "a finite score"
                raise ValueError(f"{where}: seed {seed}: {name} is {value!r}, not {kind} of 0 or more")
    return rows


def load_table(path: Path, env_id: str) -> dict[str, Any]:
    """Par's table at ``path``, checked to be of ``env_id``'s settings.

    Raises:
        OSError: the file cannot be read.
        ValueError: naming the file, when it is not par's table under ``env_id``.
    """
    table = read_json(path, "par's table")
    if not isinstance(table, dict):
        raise ValueError(f"{path}: not par's table: a JSON {type(table).__name__}, not an object")
    if table.get("id") != env_id or table.get("settings") != ENV_IDS[env_id]:
        raise ValueError(f"{path} holds par under {table.get('id')} {table.get('settings')}, not {env_id}")
    table["seeds"] = checked_rows(table.get("seeds"), str(path))
    return table


def table_rows(env_id: str, table: Path | None = None) -> dict[str, dict[str, float]]:
    """The games of the table at ``table``, or of the one shipped for ``env_id``
    (none shipped: no games). A table asked for must be there."""
    if table is None:
        table = table_path(env_id)
        if not table.exists():
            return {}
    return load_table(table, env_id)["seeds"]


def cache_path(env_id: str) -> Path:
    root = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    return root / "gapbird" / f"par-{env_id}.json"


def read_cache(cache: Path, key: dict[str, Any]) -> dict[str, dict[str, float]]:
    """The games kept in the cache file ``cache`` under ``key`` (the id, the
    package and the planner), if any. A cache that is not one (damaged, cut
    short, of another shape) is ignored with a warning that names it: its seeds
    are played again, and it is replaced when they are kept."""
    if not cache.exists():
        return {}
    try:
        stored = read_json(cache, "par's cache")
        if not isinstance(stored, dict):
            raise ValueError(f"{cache}: not par's cache: a JSON {type(stored).__name__}, not an object")
        if stored.get("key") != key:
            return {}
        return checked_rows(stored.get("seeds"), str(cache))
    except (OSError, ValueError) as e:
        warnings.warn(f"par's cache ignored, its games played again: {e}", RuntimeWarning, stacklevel=3)
        return {}


def write_cache(cache: Path, key: dict[str, Any], rows: dict[str, dict[str, float]]) -> None:
    """Keeps ``rows`` in the cache file, whole or not at all. A cache that cannot
    be written costs only the time to play its games again: a warning, no error."""
    try:
        cache.parent.mkdir(parents=True, exist_ok=True)
        files.write_text(cache, json.dumps({"key": key, "seeds": rows}, indent=0))
    except OSError as e:  # the folder (a file in its way) or the file itself
        warnings.warn(f"par's games not kept in the cache {cache}: {e}", RuntimeWarning, stacklevel=3)


def ticks_of(rows: Sequence[dict[str, float]], player: str, limit: int) -> np.ndarray:
    """Each row's ticks for ``player`` (``par``, ``random``): where a table kept
    none (par's before 0.4.0, random play's always), its score tells them."""
    ticks = [r.get(f"{player}_ticks", round(r[player] / TICK_SCORE)) for r in rows]
    return np.array(ticks, dtype=np.int64).clip(0, limit)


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
    version's and planner's), the rest played now and added to the cache.

    Raises:
        OSError, ValueError: naming the file, when ``table`` cannot be read
            or is not par's table under ``env_id``.
    """
    known = table_rows(env_id, table)
    cache = cache or cache_path(env_id)
    key = {"id": env_id, **planner_record()}
    cached = read_cache(cache, key)
    missing = sorted({s for s in seeds if str(s) not in known and str(s) not in cached})
    if missing:
        if not quiet:
            print(f"par: playing {len(missing)} seeds under {env_id} (seconds each)...", file=sys.stderr)
        scores, ticks = par_games(missing, env_id, jobs, quiet)
        for seed, score, t in zip(missing, scores, ticks, strict=True):
            cached[str(seed)] = {"par": float(score), "par_ticks": int(t)}
        write_cache(cache, key, cached)
    rows = [known.get(str(s)) or cached[str(s)] for s in seeds]
    return Scores(
        env_id,
        tuple(seeds),
        np.array([r["par"] for r in rows], dtype=np.float64),
        ticks_of(rows, "par", tick_limit(env_id)),
    )


def random_scores(seeds: Sequence[int], env_id: str, table: Path | None = None, jobs: int = 2) -> Scores:
    """Random play's games on ``seeds`` under ``env_id``, each its seed's own:
    the table's (the shipped one, or ``table``) where it has the seed, the
    rest played now, each game from its own seed's generator
    (``protocol.random_play``). Neither depends on the other seeds or their order."""
    known = table_rows(env_id, table)
    rows: dict[int, dict[str, float]] = {s: known[str(s)] for s in seeds if "random" in known.get(str(s), {})}
    missing = [s for s in dict.fromkeys(seeds) if s not in rows]
    if missing:
        played = play(random_play(missing), missing, env_id, threads=jobs)
        for seed, value, ticks in zip(missing, played.scores, played.ticks, strict=True):
            rows[seed] = {"random": float(value), "random_ticks": int(ticks)}
    chosen = [rows[s] for s in seeds]
    return Scores(
        env_id,
        tuple(seeds),
        np.array([r["random"] for r in chosen], dtype=np.float64),
        ticks_of(chosen, "random", tick_limit(env_id)),
    )


# ---- the estimators ---------------------------------------------------------------------


def normalise(scores: np.ndarray, chance: np.ndarray, par: np.ndarray) -> np.ndarray:
    """(score - random) / (par - random), seed by seed (the last axis)."""
    span = np.maximum(par - chance, 1e-9)
    return (scores - chance) / span


def without_yardstick(par: Scores, chance: Scores) -> list[int]:
    """The seeds on which par does not outlast random play: there par - random
    is no span to measure in, and no normalised score exists."""
    return [seed for seed, p, r in zip(par.seeds, par.ticks, chance.ticks, strict=True) if p <= r]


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
    the runs with replacement (the runs stratified by seed). One seed makes
    no interval: NaN for both ends."""
    rng = np.random.default_rng(seed)
    runs, n = x.shape
    if n < 2:
        return float("nan"), float("nan")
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
    try:
        with files.replacing(path) as out:
            fig.savefig(out, format=Path(path).suffix.lstrip(".") or "png")
    finally:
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
    policy: Policy | None  # None: par or random play, whose games are the yardstick's
    observe: dict[str, Any]
    env_id: str | None = None


class AgentError(ValueError):
    """An agent named on the command line that cannot be loaded."""


def player_of(choice: str) -> Player:
    """``par``, ``pilot``, ``random``, a shipped agent's name, a policy file, or a
    Stable-Baselines3 model as ``ALGO:PATH``."""
    if choice in ("par", "random"):
        return Player(choice, None, {})
    if choice == "pilot":
        return Player("pilot", gapbird.pilot, {})
    algo, sep, path = choice.partition(":")
    if sep and not Path(choice).exists():
        policy, observe = sb3_policy(algo, Path(path))
        return Player(algo.lower(), policy, observe)
    from gapbird import agent as agents

    try:
        loaded = agents.load(choice)
    except FileNotFoundError as e:
        raise AgentError(f"--agent {choice}: no such policy file ({e.filename})") from None
    except (OSError, ValueError) as e:  # each names the file
        raise AgentError(f"--agent {choice}: {e}") from None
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
    try:
        model = algorithms[algo.lower()].load(path, device="cpu")
    except Exception as e:  # a damaged or foreign file fails in many ways inside the library
        raise AgentError(f"{algo}:{path}: not a {algo} model that loads: {type(e).__name__}: {e}") from None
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


def score(player: Player, seeds: Sequence[int], env_id: str, jobs: int, par: Scores, chance: Scores) -> Scores:
    """A player's games under ``env_id``: par's and random play's are the yardstick's own."""
    if player.policy is None:
        return par if player.name == "par" else chance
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


def jsonable(value: Any) -> Any:
    """``value`` with every figure that does not exist (NaN, an infinity) as
    None, JSON's null: the line stays JSON whatever the seeds."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    return value


def check_outputs(command: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """The run's outputs, found writable before any game is played: the work
    of a run is never lost to an output that could not take it."""
    if args.build_par_table:
        try:
            files.check_writable(args.build_par_table)
        except OSError as e:
            command.error(f"--build-par-table: {e}")
        return
    if args.out.exists() and not args.out.is_dir():
        command.error(f"--out {args.out}: not a folder (profile.png goes into it)")
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        files.check_writable(args.out / "profile.png")
    except OSError as e:
        command.error(f"--out {args.out}: {e.strerror or e}")


def write_table(command: argparse.ArgumentParser, env_id: str, seeds: Sequence[int], path: Path, jobs: int) -> None:
    """``--build-par-table``: par, the pilot and random play on ``seeds`` into ``path``."""
    table = build_table(env_id, seeds, jobs)
    try:
        files.write_text(path, json.dumps(table, indent=1) + "\n")
    except OSError as e:
        command.exit(1, f"{command.prog}: {e}\n")
    rows = table["seeds"].values()
    reached = np.mean([r["par_ticks"] >= tick_limit(env_id) for r in rows])
    print(
        f"par's table for {len(seeds)} seeds in {table['seconds']:.0f} s: mean "
        f"{np.mean([r['par'] for r in rows]):.2f}, {reached:.1%} reach the limit: {path}"
    )


def main(argv: Sequence[str] | None = None) -> None:
    command = parser()
    args = command.parse_args(argv)
    if args.jobs < 1:
        command.error(f"argument --jobs: expected 1 or more, given {args.jobs}")
    env_id = args.env_id
    if not settings_of(env_id)["ceiling"]:
        with_par = ", ".join(i for i in ENV_IDS if settings_of(i)["ceiling"])
        command.error(
            f"--env-id {env_id}: par plays under the ceiling rule, which {env_id} does not: no score is "
            f"measured against par there (ids with par: {with_par})"
        )
    # Sorted, the seeds make the same bootstrap draws, hence the same figures,
    # in any order they were given.
    seeds = sorted(args.seeds if args.seeds is not None else TEST_SEEDS)
    if args.build_par_table:
        check_outputs(command, args)
        write_table(command, env_id, seeds, args.build_par_table, args.jobs)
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
    check_outputs(command, args)
    try:
        par = par_scores(seeds, env_id, args.par_table, jobs=args.jobs)
        chance = random_scores(seeds, env_id, args.par_table, jobs=args.jobs)
    except (OSError, ValueError) as e:
        command.error(f"--par-table: {e}" if args.par_table else str(e))
    flat = without_yardstick(par, chance)
    if flat:
        command.error(
            f"--env-id {env_id}: par does not outlast random play on {len(flat)} of {len(seeds)} seeds "
            f"({span_of(flat[:10])}{', ...' if len(flat) > 10 else ''}): no par-normalised score exists there"
        )
    pilot = play(gapbird.pilot, seeds, env_id, threads=args.jobs)
    runs = [score(p, seeds, env_id, args.jobs, par, chance) for p in players]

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
    print(json.dumps(jsonable(line), allow_nan=False), flush=True)
    try:
        drawn = draw_profiles(reports, args.out / "profile.png", f"{env_id}, {len(seeds)} seeds ({span_of(seeds)})")
    except OSError as e:
        command.exit(1, f"{command.prog}: {e}\n")
    if not drawn:
        print("(no profile picture: it needs matplotlib, pip install matplotlib)", file=sys.stderr)


if __name__ == "__main__":
    main()

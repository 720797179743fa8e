"""The benchmark: an agent on ``Gapbird-v1``'s test set, its scores normalised
between random play and par, with confidence intervals.

    python -m gapbird.benchmark --agent pilot
    python -m gapbird.benchmark --agent runs/a/policy.npz --runs runs/b/policy.npz runs/c/policy.npz

Each test seed's score is normalised as (agent - random) / (par - random), so
random play scores 0 and par 1. Over the seeds (and runs) it reports the
interquartile mean (IQM), the mean, the median and the optimality gap (how far
below par the scores fall on average, each counted up to par), each with a 95 %
confidence interval from a stratified bootstrap; as a table, one line of JSON
and a performance profile (the share of games scoring above each level).
docs/benchmarks.md says how each figure is defined and how par's table is made.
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
import numpy.typing as npt

import gapbird
from gapbird import _gapbird
from gapbird.envs import ENV_IDS, TEST_SEEDS, GapbirdVectorEnv
from gapbird.evaluate import first_episodes

Policy = Callable[[np.ndarray], npt.ArrayLike]

BOOTSTRAP_SAMPLES = 2000
PROFILE_LEVELS = np.linspace(0.0, 1.25, 126)


# ---- playing ------------------------------------------------------------------------


def random_policy(seed: int = 0) -> Policy:
    """Random play: each step flaps with probability one half, from a seeded generator."""
    rng = np.random.default_rng(seed)
    return lambda obs: rng.integers(0, 2, size=len(obs), dtype=np.uint8)


def play(
    policy: Policy,
    seeds: Sequence[int],
    env_id: str = "Gapbird-v1",
    env_options: dict[str, Any] | None = None,
    threads: int = 2,
) -> npt.NDArray[np.float64]:
    """Every seed's game under ``env_id``'s settings, played at once, each to
    its first end; returns the final scores, one a seed. Of an agent's
    ``env_options`` only what it observes is taken: the id sets the rest."""
    seen = {k: v for k, v in (env_options or {}).items() if k in ("obs_type", "grey_size", "frame_stack")}
    games = GapbirdVectorEnv(len(seeds), threads=threads, final_states=False, **seen, **ENV_IDS[env_id])
    return first_episodes(policy, games, seeds)[0]


# ---- par's table ----------------------------------------------------------------------


def table_path(env_id: str) -> Path:
    return Path(str(resources.files("gapbird") / "data" / f"par-{env_id}.json"))


def build_table(env_id: str, seeds: Sequence[int], jobs: int, quiet: bool = False) -> dict[str, Any]:
    """Par (the closed-loop planner), the pilot and random play on every seed."""
    settings = ENV_IDS[env_id]
    limit = settings.get("max_episode_ticks") or gapbird.EVALUATION_TICKS
    started = time.perf_counter()
    done = 0

    def one(seed: int) -> float:
        nonlocal done
        result = gapbird.par(
            seed,
            max_episode_ticks=limit,
            frame_skip=settings.get("frame_skip", 1),
            repeat_action_probability=settings.get("repeat_action_probability", 0.0),
        )
        done += 1
        if not quiet and done % 10 == 0:
            rate = done / (time.perf_counter() - started)
            print(f"par: {done}/{len(seeds)} seeds, {rate:.2f} a second", file=sys.stderr, flush=True)
        return result.score

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        par_scores = list(pool.map(one, seeds))
    pilot = play(gapbird.pilot, seeds, env_id)
    chance = play(random_policy(), seeds, env_id)
    return {
        "id": env_id,
        "package": gapbird.__version__,
        "settings": settings,
        "planner": {"kind": "closed loop", **dict(_gapbird.PAR_PLANNER)},
        "seconds": round(time.perf_counter() - started, 1),
        "seeds": {
            str(s): {"par": p, "pilot": float(q), "random": float(r)}
            for s, p, q, r in zip(seeds, par_scores, pilot, chance, strict=True)
        },
    }


def load_table(path: Path) -> dict[str, Any]:
    table: dict[str, Any] = json.loads(path.read_text())
    return table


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


def draw_profiles(reports: Sequence[Report], path: Path, title: str) -> None:
    import matplotlib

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


def print_table(reports: Sequence[Report]) -> None:
    print(f"{'':10}" + "".join(f"{k:>24}" for k in ESTIMATORS))
    for r in reports:
        cells = "".join(f"{v:8.3f} [{lo:6.3f}, {hi:6.3f}]" for v, lo, hi in r.figures.values())
        print(f"{r.name:10}{cells}")


# ---- the command ----------------------------------------------------------------------


def policy_of(choice: str) -> tuple[Policy, dict[str, Any]]:
    """``pilot``, ``random``, a shipped agent's name, a policy file, or a
    Stable-Baselines3 model as ``ALGO:PATH``: the policy and its env options."""
    if choice == "pilot":
        return gapbird.pilot, {}
    if choice == "random":
        return random_policy(), {}
    algo, sep, path = choice.partition(":")
    if sep and not Path(choice).exists():
        return sb3_policy(algo, Path(path))
    from gapbird import agent as agents

    player = agents.load(choice)
    return player.act, dict(player.env_options)


def agent_name(choice: str) -> str:
    """The name the table gives an agent: ``pilot``, ``random``, a policy file's
    stem, or a Stable-Baselines3 model's algorithm."""
    algo, sep, _ = choice.partition(":")
    if choice in ("pilot", "random") or (sep and not Path(choice).exists()):
        return algo.lower()
    return Path(choice).stem


def sb3_policy(algo: str, path: Path) -> tuple[Policy, dict[str, Any]]:
    """A model saved by a Stable-Baselines3 algorithm (``algo``: ``ppo``, ``dqn``,
    ``a2c``, ... in any case), played greedily; what it observes is read off its
    observation space (a vector: the state; ``(stack, height, width)``: grey frames)."""
    try:
        import stable_baselines3
        from stable_baselines3.common.base_class import BaseAlgorithm
    except ImportError as e:
        raise SystemExit(
            f"{algo}:{path}: a Stable-Baselines3 model needs the sb3 extra (pip install 'gapbird[sb3]')"
        ) from e
    algorithms = {
        name.lower(): cls
        for name in stable_baselines3.__all__
        if isinstance(cls := getattr(stable_baselines3, name), type) and issubclass(cls, BaseAlgorithm)
    }
    if algo.lower() not in algorithms:
        raise SystemExit(f"{algo}:{path}: {algo!r} is no Stable-Baselines3 algorithm ({', '.join(sorted(algorithms))})")
    if not path.is_file():
        raise SystemExit(f"{algo}:{path}: no such file")
    model = algorithms[algo.lower()].load(path, device="cpu")
    shape = model.observation_space.shape or ()
    options: dict[str, Any] = {}
    if len(shape) == 3:
        options = {"obs_type": "grey", "frame_stack": shape[0], "grey_size": (shape[1], shape[2])}
    elif len(shape) != 1:
        raise SystemExit(f"{algo}:{path}: observes {shape}, neither a state vector nor a stack of grey frames")

    def act(obs: np.ndarray) -> npt.ArrayLike:
        actions, _ = model.predict(obs, deterministic=True)
        return actions

    return act, options


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m gapbird.benchmark",
        description="An agent on the benchmark's test set: par-normalised scores with 95 % intervals.",
        epilog="Writes OUT/profile.png and prints a table and one line of JSON.",
    )
    parser.add_argument(
        "--agent",
        default="pilot",
        help="a policy.npz, a shipped agent (state, grey), pilot, random, or a Stable-Baselines3 model as "
        "ALGO:PATH (ppo:runs/x/model.zip) (pilot)",
    )
    parser.add_argument(
        "--runs", nargs="*", default=[], help="more agents, as --agent names them: separate runs of the same algorithm"
    )
    parser.add_argument("--id", default="Gapbird-v1", choices=[k for k in ENV_IDS if k == "Gapbird-v1"])
    parser.add_argument("--par-table", type=Path, default=None, help="par's table (the one shipped)")
    parser.add_argument("--out", type=Path, default=Path("runs/benchmark"), help="where profile.png goes")
    parser.add_argument(
        "--build-par-table", type=Path, default=None, metavar="PATH", help="compute par's table into PATH instead"
    )
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="threads for par's table")
    args = parser.parse_args(argv)

    seeds = list(TEST_SEEDS)
    if args.build_par_table:
        table = build_table(args.id, seeds, args.jobs)
        args.build_par_table.write_text(json.dumps(table, indent=1) + "\n")
        print(f"par's table for {len(seeds)} seeds in {table['seconds']:.0f} s: {args.build_par_table}")
        return
    path = args.par_table or table_path(args.id)
    if not path.exists():
        parser.error(
            f"no par table at {path}: make one with --build-par-table PATH (about an hour on two cores) "
            "and give it with --par-table PATH"
        )
    table = load_table(path)
    if table.get("settings", ENV_IDS[args.id]) != ENV_IDS[args.id]:
        parser.error(f"{path} holds par under other settings than {args.id}'s: {table.get('settings')}")
    rows = [table["seeds"][str(s)] for s in seeds]
    par = np.array([r["par"] for r in rows])
    chance = np.array([r["random"] for r in rows])
    scores = []
    for choice in [args.agent, *args.runs]:
        policy, options = policy_of(choice)
        scores.append(play(policy, seeds, args.id, options))
    agent = report(
        agent_name(args.agent),
        normalise(np.array(scores), chance, par),
    )
    pilot = report("pilot", normalise(np.array([[r["pilot"] for r in rows]]), chance, par))
    reports = [agent] if args.agent == "pilot" else [agent, pilot]
    print(f"{args.id}: {len(seeds)} test seeds, {len(scores)} run(s); 95 % stratified bootstrap intervals")
    print_table(reports)
    per_run = [
        {"agent": choice, "iqm": round(iqm(x), 4), "mean_score": round(float(np.mean(s)), 3)}
        for choice, x, s in zip([args.agent, *args.runs], agent.normalised, scores, strict=True)
    ]
    if len(per_run) > 1:
        # How far apart the runs are is what the combined interval hides.
        for run in per_run:
            print(f"  run {run['agent']}: IQM {run['iqm']:.3f}, mean score {run['mean_score']:.2f}")
    args.out.mkdir(parents=True, exist_ok=True)
    draw_profiles(reports, args.out / "profile.png", f"{args.id}, {len(seeds)} test seeds")
    line = {
        "id": args.id,
        "agent": args.agent,
        "runs": len(scores),
        "seeds": len(seeds),
        "mean_score": round(float(np.mean(scores)), 3),
        "par_mean": round(float(np.mean(par)), 3),
        **{k: [round(v, 4) for v in agent.figures[k]] for k in ESTIMATORS},
        **({"per_run": per_run} if len(per_run) > 1 else {}),
    }
    print(json.dumps(line))


if __name__ == "__main__":
    main()

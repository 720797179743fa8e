#!/usr/bin/env python3
"""The ceiling of each observation: par's closed-loop planner playing as a
player who sees only what the state vector or the screen shows
(``gapbird.par(seed, sees=..., samples=K)``), on test seeds of the id, beside
par's own games from the shipped table (cut at the same tick when the games
are), with the benchmark's par-normalised IQM and 95 % intervals and what the
games cost.

    python bench/ceilings.py --sees state --samples 1 --jobs 6 --out runs/ceilings/state-1.json
    python bench/ceilings.py --sees screen --samples 3 --max-episode-ticks 3000 --out runs/ceilings/screen-3.json
    python bench/ceilings.py --report runs/ceilings/state-1.json runs/ceilings/screen-3.json --agents state grey

Every game is added to --out as it ends (written whole each time), and a
seed already there is not played again, so a long run can be stopped and
taken up again. --report prints the figures of saved runs without playing
(and with --agents, of agents on the same seeds, their games cut the same
way: how far each is from what its observation allows).
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path
from typing import Any

import numpy as np

import gapbird
from gapbird import agent as agents
from gapbird import benchmark, files, protocol
from gapbird.envs import TEST_SEEDS
from gapbird.protocol import env_id_argument, tick_limit

SEES = ("state", "screen")
TEST_SEED_COUNT = 100


def play_one(seed: int, env_id: str, sees: str, samples: int, ticks: int) -> dict[str, Any]:
    """One game, with the CPU seconds of the thread that played it (the
    planner runs there, the interpreter lock released)."""
    start = time.thread_time()
    r = gapbird.par(seed, env_id=env_id, max_episode_ticks=ticks, sees=sees, samples=samples)
    return {
        "score": r.score,
        "ticks": r.ticks,
        "steps": len(r.actions),
        "reached_limit": r.reached_limit,
        "cpu_seconds": round(time.thread_time() - start, 3),
    }


def run_key(args: argparse.Namespace) -> dict[str, Any]:
    """What a run's games depend on: a saved run is taken up only under the same."""
    return {
        "id": args.env_id,
        "sees": args.sees,
        "samples": args.samples,
        "max_episode_ticks": args.max_episode_ticks,
        **benchmark.planner_record(),
    }


def load_run(path: Path) -> dict[str, Any]:
    run = benchmark.read_json(path, "a run of bench/ceilings.py")
    if not isinstance(run, dict) or not isinstance(run.get("key"), dict) or not isinstance(run.get("seeds"), dict):
        raise ValueError(f"{path}: not a run of bench/ceilings.py (expected its key and seeds)")
    return run


def play(args: argparse.Namespace) -> None:
    key = run_key(args)
    run: dict[str, Any] = {"key": key, "seeds": {}}
    if args.out.exists():
        run = load_run(args.out)
        if run["key"] != key:
            sys.exit(f"ceilings: {args.out} holds another run ({run['key']}); give another --out")
    todo = [s for s in args.seeds if str(s) not in run["seeds"]]
    print(f"ceilings: {len(todo)} games to play, {len(args.seeds) - len(todo)} in {args.out}", file=sys.stderr)
    before, started = float(run.get("wall_seconds", 0.0)), time.monotonic()
    with ThreadPoolExecutor(args.jobs) as pool:
        games = {
            pool.submit(play_one, s, args.env_id, args.sees, args.samples, args.max_episode_ticks): s for s in todo
        }
        for done, game in enumerate(as_completed(games), 1):
            seed = games[game]
            row = game.result()
            run["seeds"][str(seed)] = row
            run["wall_seconds"] = round(before + time.monotonic() - started, 1)
            files.write_text(args.out, json.dumps(run, indent=1))
            print(
                f"[{done}/{len(todo)}] seed {seed}: {row['ticks']} ticks, {row['cpu_seconds']:.0f} s",
                file=sys.stderr,
            )
    print_report([args.out], args.seeds, args.agents, args.jobs)


def figures(
    name: str, env_id: str, seeds: Sequence[int], scores: np.ndarray, ticks: np.ndarray, limit: int
) -> dict[str, Any]:
    """Games of ``seeds`` cut at ``limit`` ticks (a game that went on scores its
    ticks to the cut), beside par's from the table cut the same way."""
    scores = np.where(ticks <= limit, scores, limit * benchmark.TICK_SCORE)
    par = benchmark.par_scores(seeds, env_id, quiet=True)
    chance = benchmark.random_scores(seeds, env_id)
    par_cut = np.where(par.ticks <= limit, par.scores, limit * benchmark.TICK_SCORE)
    normalised = benchmark.normalise(scores, chance.scores, par_cut)[None, :]
    rep = benchmark.report(name, normalised)
    return {
        "name": name,
        "env_id": env_id,
        "max_episode_ticks": limit,
        "games": len(seeds),
        "seeds": f"{min(seeds)}-{max(seeds)}",
        "mean_score": round(float(np.mean(scores)), 2),
        "par_mean_score": round(float(np.mean(par_cut)), 2),
        "reached_limit": int(np.sum(ticks >= limit)),
        "par_reached_limit": int(np.sum(par.ticks >= limit)),
        "above_par": int(np.sum(np.minimum(ticks, limit) > np.minimum(par.ticks, limit))),
        **{k: [round(v, 3) for v in value] for k, value in rep.figures.items()},
    }


def run_figures(path: Path, only: Sequence[int] | None) -> dict[str, Any]:
    """A saved run's figures and what its games cost."""
    run = load_run(path)
    key = run["key"]
    seeds = sorted(int(s) for s in run["seeds"] if only is None or int(s) in only)
    if not seeds:
        raise ValueError(f"{path}: no games on the seeds asked for")
    rows = [run["seeds"][str(s)] for s in seeds]
    name = f"sees {key['sees']}, {key['samples']} a step"
    scores, ticks = np.array([r["score"] for r in rows]), np.array([r["ticks"] for r in rows])
    decisions = sum(r["steps"] for r in rows) * key["samples"]
    cpu = sum(r["cpu_seconds"] for r in rows)
    return {
        **figures(name, key["id"], seeds, scores, ticks, int(key["max_episode_ticks"])),
        "run": str(path),
        "decisions": decisions,
        "cpu_seconds_a_decision": round(cpu / max(decisions, 1), 4),
        "cpu_hours": round(cpu / 3600, 2),
        "wall_seconds": run.get("wall_seconds"),
    }


def agent_figures(choice: str, env_id: str, seeds: Sequence[int], limit: int, jobs: int) -> dict[str, Any]:
    """An agent (a shipped one's name or a policy file) on the same seeds, cut the same way."""
    agent = agents.load(choice)
    played = protocol.play(agent.act, seeds, env_id, agent.env_options, jobs)
    return figures(f"agent {choice}", env_id, seeds, played.scores, played.ticks, limit)


def print_report(paths: Sequence[Path], only: Sequence[int] | None, choices: Sequence[str], jobs: int) -> None:
    reports = [run_figures(p, only) for p in paths]
    if choices:
        first = reports[0]
        seeds = sorted(int(s) for s in load_run(paths[0])["seeds"] if only is None or int(s) in only)
        reports += [agent_figures(c, first["env_id"], seeds, first["max_episode_ticks"], jobs) for c in choices]
    print(
        f"{'player':<26} {'games':>5} {'ticks':>6} {'mean':>7} {'par':>7} {'IQM [95 %]':>22}"
        f" {'mean norm. [95 %]':>22} {'limit':>5} {'s/decision':>10} {'CPU h':>6}"
    )
    for r in reports:
        iqm, mean = r["iqm"], r["mean"]
        cost = f"{r['cpu_seconds_a_decision']:10.3f} {r['cpu_hours']:6.2f}" if "cpu_hours" in r else ""
        print(
            f"{r['name']:<26} {r['games']:>5} {r['max_episode_ticks']:>6} {r['mean_score']:7.2f}"
            f" {r['par_mean_score']:7.2f} {iqm[0]:7.3f} [{iqm[1]:.3f}, {iqm[2]:.3f}]"
            f" {mean[0]:7.3f} [{mean[1]:.3f}, {mean[2]:.3f}] {r['reached_limit']:>5} {cost}"
        )
    for r in reports:
        print(json.dumps(r))


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    env_id_argument(p)
    p.add_argument("--sees", choices=SEES, help="what the player sees")
    p.add_argument("--samples", type=int, default=1, help="worlds pictured a step (1)")
    p.add_argument(
        "--seeds",
        type=benchmark.parse_seeds,
        default=None,
        help=f"seeds A-B, A or A,B,... (the first {TEST_SEED_COUNT} test seeds)",
    )
    p.add_argument("--max-episode-ticks", type=int, default=None, help="cut the games here (the id's limit)")
    p.add_argument("--jobs", type=int, default=2, help="games played at once, a thread each (2)")
    p.add_argument("--out", type=Path, help="the run's file (games added as they end)")
    p.add_argument("--report", type=Path, nargs="+", metavar="RUN", help="print the figures of saved runs")
    p.add_argument(
        "--agents",
        nargs="+",
        default=[],
        metavar="AGENT",
        help="agents (state, grey or a policy file) played on the first run's seeds and cut the same way",
    )
    return p


def main(argv: Sequence[str] | None = None) -> None:
    command = parser()
    args = command.parse_args(argv)
    seeds = args.seeds if args.seeds is not None else list(TEST_SEEDS[:TEST_SEED_COUNT])
    if args.report:
        try:
            print_report(args.report, args.seeds, args.agents, args.jobs)
        except (OSError, ValueError) as e:
            command.error(str(e))
        return
    if args.sees is None or args.out is None:
        command.error("--sees and --out are needed to play (or --report RUN ... to read runs)")
    if args.samples < 1 or args.jobs < 1:
        command.error("--samples and --jobs: expected 1 or more")
    args.max_episode_ticks = args.max_episode_ticks or tick_limit(args.env_id)
    if not 1 <= args.max_episode_ticks <= tick_limit(args.env_id):
        command.error(f"--max-episode-ticks: expected 1 to {tick_limit(args.env_id)}")
    args.seeds = seeds
    play(args)


if __name__ == "__main__":
    main()

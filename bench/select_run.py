"""Which of several runs' policies to ship: each plays the selection seeds
(never the test set) under its id, and the best mean wins.

    python bench/select_run.py runs/agents/state-1 runs/agents/state-2 runs/agents/state-3

Prints each run's mean and median score on the seeds and the run chosen;
with --copy PATH, copies the chosen run's policy.npz there.
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import sys
from pathlib import Path

from gapbird import agent as agents
from gapbird.benchmark import parse_seeds
from gapbird.envs import TEST_SEEDS
from gapbird.protocol import play


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("runs", nargs="+", type=Path, help="run folders (each with policy.npz) or policy files")
    p.add_argument("--seeds", type=parse_seeds, default="2000-2499", help="the selection seeds (2000-2499)")
    p.add_argument("--jobs", type=int, default=2, help="threads of the games (2)")
    p.add_argument("--copy", type=Path, default=None, help="copy the chosen policy.npz here")
    args = p.parse_args(argv)
    if overlap := sorted(set(args.seeds) & set(TEST_SEEDS)):
        p.error(f"--seeds includes test seeds ({overlap[0]}...): the choice must not see the test set")
    best: tuple[float, Path] | None = None
    for run in args.runs:
        path = run / "policy.npz" if run.is_dir() else run
        if not path.exists():
            p.error(f"{path}: no such policy file")
        agent = agents.load(path)
        assert agent.env_id is not None, f"{path}: a policy file of 0.3.0 names no id"
        scores = play(agent.act, args.seeds, agent.env_id, agent.env_options, args.jobs)
        values = list(scores.scores)
        mean = statistics.fmean(values)
        print(f"{path}: mean {mean:.2f}, median {statistics.median(values):.2f} on {len(values)} selection seeds")
        if best is None or mean > best[0]:
            best = (mean, path)
    assert best is not None
    print(f"chosen: {best[1]} (mean {best[0]:.2f})")
    if args.copy:
        shutil.copyfile(best[1], args.copy)
        print(f"copied to {args.copy}", file=sys.stderr)


if __name__ == "__main__":
    main()

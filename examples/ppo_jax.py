"""PPO inside one jax.jit on the state vector, called from Python: the
package's trainer (``python -m gapbird.train`` runs the same), on a small budget.

    python examples/ppo_jax.py --steps 50_000_000 --out runs/ppo-jax
    python -m gapbird.benchmark --agent runs/ppo-jax/policy.npz
"""

from __future__ import annotations

import argparse
from pathlib import Path

from gapbird.train import Run, StateSettings, train

p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
p.add_argument("--steps", type=int, default=50_000_000, help="the budget in environment steps (50,000,000)")
p.add_argument("--out", type=Path, default=Path("runs/ppo-jax"), help="the run's folder (runs/ppo-jax)")
args = p.parse_args()
figures = train(StateSettings(steps=args.steps, eval_every=10_000_000), Run(out=args.out))
print(f"{figures['steps']:,} steps at {figures['steps_per_second']:,}/s; kept {figures['kept']}")

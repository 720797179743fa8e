"""PPO for Gapbird inside one ``jax.jit``, on the state vector or grey frames.

The games step in C++ through the vector env's XLA handle, inside the same
compiled program as the network and its update::

    python -m gapbird.train --steps 200_000_000 --out runs/state
    python -m gapbird.train --obs-type grey --steps 20_000_000 --out runs/grey
    python -m gapbird.benchmark --agent runs/state/policy.npz

It reads top to bottom in files of one concern: ``settings`` (one record a
kind of observation, every field a flag), ``networks``, ``ppo`` (a round:
rollout, advantages, update), ``loop`` (the run: evaluations, checkpoints,
Ctrl-C, resuming), ``outputs`` (what a run writes) and ``cli`` (the command).
docs/training.md walks through them and gives each setting's reason.
Needs the ``train`` extra (JAX and optax): ``pip install "gapbird[train]"``.
"""

from __future__ import annotations

from typing import Any

from .settings import KINDS, GreySettings, Settings, StateSettings

__all__ = ["KINDS", "GreySettings", "Run", "Settings", "StateSettings", "train"]


def __getattr__(name: str) -> Any:
    # The loop imports JAX: only when it is asked for, so that --help and the
    # settings need none.
    if name in ("train", "Run"):
        from . import loop

        return getattr(loop, name)
    raise AttributeError(f"module 'gapbird.train' has no attribute {name!r}")

"""What a run writes, each file whole or not at all (``gapbird.files``: a
temporary file in the same folder, then a rename): the policy, the curve, the
figures, the picture and the checkpoint a run resumes from.

``OUT/checkpoint.npz`` holds the training state (weights, the optimiser's
moments, the random key), every game's snapshot, the curve so far and the
run's settings, as arrays and one JSON text; no pickles.
"""

from __future__ import annotations

import csv
import io
import json
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import jax
import numpy as np

from gapbird import agent as agents
from gapbird.files import replacing, write_text

CHECKPOINT_FORMAT = "gapbird-train-checkpoint-1"
CURVE_COLUMNS = (
    "steps",
    "seconds",
    "mean_score",
    "greedy_mean",
    "policy_loss",
    "value_loss",
    "entropy",
    "clipped",
    "guess_loss",
)
"""One row a jitted call: the losses are the call's last update's means."""


def save_policy(path: Path, agent: agents.Agent) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    agents.save(path, agent)


def write_curve(path: Path, rows: Sequence[Sequence[Any]]) -> None:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(CURVE_COLUMNS)
    writer.writerows(["" if v is None else v for v in row] for row in rows)
    write_text(path, out.getvalue())


def write_figures(path: Path, figures: dict[str, Any]) -> None:
    write_text(path, json.dumps(figures, indent=1, allow_nan=False) + "\n")


# ---- the checkpoint -------------------------------------------------------------------


def save_checkpoint(path: Path, state: Any, snapshots: Sequence[str], meta: dict[str, Any]) -> None:
    """The training state (a pytree of arrays: its leaves in order), the
    games' snapshots and ``meta`` (JSON) into ``path``."""
    leaves = jax.tree_util.tree_leaves(state)
    arrays: dict[str, np.ndarray] = {f"leaf{i}": np.asarray(leaf) for i, leaf in enumerate(leaves)}
    arrays["games"] = np.array(list(snapshots))
    arrays["meta"] = np.array(json.dumps({"format": CHECKPOINT_FORMAT, **meta}, allow_nan=False))
    with replacing(path) as out:
        np.savez(out, **arrays)  # type: ignore[arg-type]


def load_checkpoint(path: Path, like: Any) -> tuple[Any, list[str], dict[str, Any]]:
    """A checkpoint's training state (shaped as ``like``, a fresh state of the
    same settings), its games' snapshots and its meta.

    Raises:
        ValueError: the file is not a checkpoint of these settings, or damaged.
    """
    try:
        with np.load(path, allow_pickle=False) as npz:
            meta = json.loads(str(npz["meta"]))
            if meta.get("format") != CHECKPOINT_FORMAT:
                raise ValueError(f"{path}: not a training checkpoint ({CHECKPOINT_FORMAT})")
            treedef = jax.tree_util.tree_structure(like)
            want = jax.tree_util.tree_leaves(like)
            leaves = [npz[f"leaf{i}"] for i in range(len(want))]
            games = [str(s) for s in npz["games"]]
    except (OSError, KeyError, EOFError, ValueError, json.JSONDecodeError) as error:
        if isinstance(error, ValueError) and str(error).startswith(str(path)):
            raise
        raise ValueError(f"{path}: not a readable training checkpoint ({error})") from None
    for i, (got, expected) in enumerate(zip(leaves, want, strict=True)):
        if got.shape != np.shape(expected) or got.dtype != np.asarray(expected).dtype:
            raise ValueError(
                f"{path}: array {i} is {got.dtype}{got.shape}, these settings make {expected.dtype}{expected.shape}"
            )
    return jax.tree_util.tree_unflatten(treedef, leaves), games, meta


# ---- the picture ----------------------------------------------------------------------


def draw_curve(path: Path, rows: Sequence[Sequence[Any]], title: str, references: dict[str, float]) -> bool:
    """``path`` (PNG): the training episodes' mean score and the greedy
    policy's mean on the selection seeds over steps, the references (par's and
    the pilot's means) across. False without matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    steps = np.array([r[0] for r in rows], dtype=float) / 1e6
    fig, ax = plt.subplots(figsize=(7.5, 3.8), dpi=110)
    ax.plot(steps, [np.nan if r[2] is None else r[2] for r in rows], lw=1.0, color="#7a9cc6", label="training episodes")
    greedy = [(s, r[3]) for s, r in zip(steps, rows, strict=True) if r[3] is not None]
    if greedy:
        ax.plot(*zip(*greedy, strict=True), "o-", ms=3, lw=1.4, color="#1f4e8c", label="greedy policy, selection seeds")
    for (name, value), colour in zip(references.items(), ("#2a8c3a", "#b5651d", "#888888"), strict=False):
        ax.axhline(value, ls="--", lw=1.0, color=colour, label=f"{name} {value:.1f}")
    ax.set_xlabel("environment steps (millions)")
    ax.set_ylabel("mean score")
    ax.set_title(title, fontsize=10)
    ax.grid(alpha=0.3)
    ax.legend(loc="best", fontsize=8, framealpha=0.95)
    fig.tight_layout()
    with replacing(path) as out:
        fig.savefig(out, format="png")
    plt.close(fig)
    return True

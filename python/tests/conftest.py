"""Shared fixtures: the gapbird-sim of the build, reading its PNGs, and comparing rollouts."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def sim() -> Path:
    """The headless driver the C++ build made (scripts/test builds it first)."""
    path = Path(os.environ.get("GAPBIRD_SIM", ROOT / "build" / "bin" / "gapbird-sim"))
    if not path.exists():
        pytest.fail(
            f"{path} is missing; build it with: cmake --preset release && "
            "cmake --build --preset release --target gapbird-sim (scripts/test and scripts/test quick do)"
        )
    return path


def run_sim(sim: Path, *args: str) -> str:
    done = subprocess.run([str(sim), *args], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout


def read_png_rgb(path: Path) -> np.ndarray:
    """A PNG as an (h, w, 3) uint8 array."""
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB"))


ROLLOUT_ARRAYS = (
    "observations",
    "actions",
    "rewards",
    "terminated",
    "truncated",
    "episode_game",
    "episode_step",
    "episode_score",
)


def assert_same_rollout(a: object, b: object) -> None:
    """Two rollout results hold the same steps, episodes and final worlds."""
    for key in ROLLOUT_ARRAYS:
        assert np.array_equal(getattr(a, key), getattr(b, key)), key
    assert a.final_states == b.final_states

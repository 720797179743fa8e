"""The hand-written pilot: flap when the bird's middle is below the middle of
the next opening and it is not already rising fast. Its one copy is the C++
``gapbird::env::pilot``, which the tests, benchmarks and examples fly too;
it is the yardstick par is read beside."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from gapbird import _gapbird


def pilot(observations: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    """The pilot's actions.

    Args:
        observations: state vectors, one (18,) or a batch (N, 18).

    Returns:
        0 or 1 as uint8: a 0-d array for one observation, (N,) for a batch.
    """
    return _gapbird.pilot(np.ascontiguousarray(observations, dtype=np.float32))

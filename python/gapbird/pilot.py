"""The hand-written pilot: flap when the bird's middle is below the middle of
the next opening and it is not already rising fast. The one copy the
examples, tests and benchmarks fly, and the yardstick par is read beside."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

# Half the bird's height (57 pixels) on the state vector's scale (/ 960):
# entry 0, the bird's top, plus this is its middle.
_HALF_BIRD = 28 / 960


def pilot(observations: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """Actions for state-vector observations: one (18,) or a batch (N, 18);
    returns 0/1 as uint8, a scalar array for one observation."""
    obs = np.asarray(observations)
    bird_middle = obs[..., 0] + _HALF_BIRD
    opening_middle = (obs[..., 3] + obs[..., 4]) / 2
    return ((bird_middle > opening_middle + 0.02) & (obs[..., 1] > -0.2)).astype(np.uint8)

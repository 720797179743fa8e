"""The exact model in Python: the same worlds, printed forms and frames as the
game and gapbird-sim."""

from __future__ import annotations

import pickle

import numpy as np
import pytest
from conftest import read_png_rgb, run_sim

import gapbird


def test_worlds_print_read_back_and_compare(sim):
    text = run_sim(sim, "--seed", "5", "--ticks", "60", "--keys", "20:space,40:space").strip()
    state = gapbird.read_state(text)
    assert str(state) == text
    assert state == gapbird.read_state(text + "\n") and hash(state) == hash(gapbird.read_state(text))
    assert pickle.loads(pickle.dumps(state)) == state
    y, v_y = state.bird
    assert isinstance(state.score, float) and isinstance(y, float)
    assert all(isinstance(gap_y, int) for gap_y, _ in state.pipes)
    assert state.variables == (1.3, 15.0, 7.0)
    with pytest.raises(AttributeError):
        state.score = 3  # records are immutable
    with pytest.raises(gapbird.StateReadError, match="at character"):
        gapbird.read_state("(struct-state (struct-bird")


def test_seeded_and_scripted_games_are_the_sims(sim):
    gapbird.seed(42)
    state = gapbird.initial_state()
    trace = [str(state)]
    for tick in range(80):
        if tick in (10, 30):
            state = gapbird.change(state, " ")
            trace.append(str(state))
        state = gapbird.next_state(state)
        trace.append(str(state))
        if gapbird.invalid_state(state):
            break
    expected = run_sim(sim, "--seed", "42", "--ticks", "80", "--keys", "10:space,30:space", "--trace")
    assert trace == expected.splitlines()

    with gapbird.scripted([10, 20, 1000, 100, 1100, 110, 1200, 120, 1300, 130]):
        scripted = gapbird.next_state(gapbird.next_state(gapbird.initial_state()))
        restarted = gapbird.change(scripted, "s")  # one more draw: the script's last value
    assert (
        str(scripted) == run_sim(sim, "--script", "10,20,1000,100,1100,110,1200,120,1300,130", "--ticks", "2").strip()
    )
    assert restarted.pipes == ((250, 640),)
    assert gapbird.change(scripted, "up") == scripted


def test_draw_frame_is_the_sims_png(sim, tmp_path):
    png = tmp_path / "frame.png"
    text = run_sim(
        sim, "--seed", "8", "--ticks", "150", "--keys", "20:space,45:space,70:space,95:space", "--png", str(png)
    )
    frame = gapbird.draw_frame(gapbird.read_state(text))
    assert frame.shape == (960, 640, 3) and frame.dtype == np.uint8
    assert np.array_equal(frame, read_png_rgb(png))


def test_rule_failures_raise():
    empty = gapbird.read_state(
        "(struct-state (struct-bird 480 0) '() 0 (struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))"
    )
    with pytest.raises(gapbird.GameError, match="add_more_pipes"):
        gapbird.next_state(empty)


def test_version_is_the_installed_distributions():
    """Read when asked for (not at import), and the installed package's own."""
    import importlib.metadata

    import gapbird

    assert gapbird.__version__ == importlib.metadata.version("gapbird")
    assert "__version__" in gapbird.__all__

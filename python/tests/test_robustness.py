"""The Python surface used as a hostile user would: envs shared by threads,
forked processes, threads that cannot start, and values that are not what
they should be. Each case once crashed, hung, or was taken silently."""

from __future__ import annotations

import multiprocessing
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import gapbird
from gapbird import _gapbird


# A fixed flap pattern: stepping with it in any interleaving of threads gives
# the same games as stepping with it in one thread.
def fixed_actions(n: int) -> np.ndarray:
    return (np.arange(n) % 3 == 0).astype(np.uint8)


def run_threads(*targets, timeout: float = 120.0) -> None:
    """Runs the targets on threads at once; fails on a hang or an exception."""
    errors: list[BaseException] = []

    def guarded(target):
        def run():
            try:
                target()
            except BaseException as e:  # reported below
                errors.append(e)

        return run

    threads = [threading.Thread(target=guarded(t), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    assert not errors, errors


def worlds(env: gapbird.GapbirdVectorEnv) -> list[str]:
    return [str(env.state(i)) for i in range(env.num_envs)]


@pytest.mark.parametrize("num_envs, threads", [(1024, 2), (16, 4)])
def test_two_threads_stepping_one_vector_env_take_turns(num_envs, threads):
    shared = gapbird.GapbirdVectorEnv(num_envs, threads=threads, max_episode_ticks=60)
    serial = gapbird.GapbirdVectorEnv(num_envs, threads=1, max_episode_ticks=60)
    shared.reset(seed=8)
    serial.reset(seed=8)
    actions = fixed_actions(num_envs)
    steps = 150

    def stepper():
        for _ in range(steps):
            shared.step(actions)

    run_threads(stepper, stepper)
    for _ in range(2 * steps):
        serial.step(actions)
    assert worlds(shared) == worlds(serial)


def test_step_against_reset_and_render_against_step():
    env = gapbird.GapbirdVectorEnv(8, threads=2, max_episode_ticks=40, render_mode="rgb_array")
    env.reset(seed=1)
    actions = fixed_actions(8)

    def step():
        for _ in range(300):
            env.step(actions)

    def reset():
        for k in range(100):
            env.reset(seed=k)

    def render():
        for _ in range(10):
            frames = env.render()
            assert frames is not None and len(frames) == 8 and frames[0].shape == (960, 640, 3)

    run_threads(step, reset, render)
    # Afterwards the env is whole: a reset and steps give a fresh env's games.
    fresh = gapbird.GapbirdVectorEnv(8, max_episode_ticks=40)
    env.reset(seed=5)
    fresh.reset(seed=5)
    for _ in range(50):
        a, b = env.step(actions), fresh.step(actions)
        assert np.array_equal(a[0], b[0])


def test_one_single_env_shared_by_threads():
    env = gapbird.GapbirdEnv(render_mode="rgb_array", max_episode_ticks=30)
    env.reset(seed=2)

    def step():
        for k in range(2000):
            try:
                _, _, terminated, truncated, _ = env.step(k % 2)
            except gapbird.GameError as e:  # the other thread ended the episode first
                assert "the episode is over" in str(e)
                terminated = True
            if terminated or truncated:
                env.reset()

    def render():
        for _ in range(20):
            assert env.render().shape == (960, 640, 3)

    run_threads(step, step, render)


def _step_in_child(env, actions, steps, queue):
    for _ in range(steps):
        obs, *_ = env.step(actions)
    queue.put(obs.tobytes())


def _fresh_env_in_child(queue):
    env = gapbird.GapbirdVectorEnv(64, threads=2, max_episode_ticks=50)
    env.reset(seed=3)
    for _ in range(100):
        obs, *_ = env.step(fixed_actions(64))
    queue.put(obs.tobytes())


def expected_after(steps_before: int, steps_after: int) -> bytes:
    env = gapbird.GapbirdVectorEnv(64, threads=1, max_episode_ticks=50)
    env.reset(seed=3)
    for _ in range(steps_before + steps_after):
        obs, *_ = env.step(fixed_actions(64))
    return obs.tobytes()


def test_a_forked_child_steps_a_batch_its_parent_stepped_on_threads():
    env = gapbird.GapbirdVectorEnv(64, threads=2, max_episode_ticks=50)
    env.reset(seed=3)
    for _ in range(20):
        env.step(fixed_actions(64))
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_step_in_child, args=(env, fixed_actions(64), 80, queue))
    child.start()
    child.join(60)
    if child.is_alive():
        child.kill()
        pytest.fail("the forked child hung stepping the batch")
    assert child.exitcode == 0
    assert queue.get(timeout=5) == expected_after(20, 80)


@pytest.mark.parametrize("method", ["forkserver", "spawn"])
def test_a_child_started_afresh_steps_its_own_batch_on_threads(method):
    gapbird.GapbirdVectorEnv(4, threads=2).reset(seed=0)  # the parent has workers running
    context = multiprocessing.get_context(method)
    queue = context.Queue()
    child = context.Process(target=_fresh_env_in_child, args=(queue,))
    child.start()
    child.join(120)
    if child.is_alive():
        child.kill()
        pytest.fail(f"the {method} child hung")
    assert child.exitcode == 0
    assert queue.get(timeout=5) == expected_after(0, 100)


def test_threads_that_cannot_start_are_an_error_not_an_abort():
    script = textwrap.dedent(
        """
        import resource, gapbird
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
        for n, threads in [(2000, 1000), (500, 500), (10**7, 2)]:
            try:
                gapbird.GapbirdVectorEnv(n, threads=threads)
            except (RuntimeError, MemoryError) as e:
                print(type(e).__name__, e)
            else:
                print("made")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3
    for line in lines[:2]:
        assert line == "made" or "could not start worker thread" in line or line.startswith("MemoryError")
    assert any("could not start worker thread" in line for line in lines), lines
    assert lines[2] == "MemoryError Batch: not enough memory for 10000000 games"


# ---- values -------------------------------------------------------------------------


@pytest.mark.parametrize("action", [0, 1, True, False, np.int64(1), np.uint8(0), np.bool_(True), np.array(1)])
def test_a_single_env_takes_integer_and_bool_actions(action):
    env = gapbird.GapbirdEnv()
    env.reset(seed=0)
    env.step(action)


@pytest.mark.parametrize(
    "action, error",
    [
        (1.5, TypeError),
        (0.9, TypeError),
        ("1", TypeError),
        (np.float64(1.0), TypeError),
        (None, TypeError),
        (2, ValueError),
        (-1, ValueError),
        (np.int64(257), ValueError),
        (256, ValueError),
    ],
)
def test_a_single_env_refuses_other_actions(action, error):
    env = gapbird.GapbirdEnv()
    env.reset(seed=0)
    with pytest.raises(error, match="action"):
        env.step(action)
    assert env.unwrapped._env.ticks == 0  # nothing was stepped


@pytest.mark.parametrize(
    "actions, error, message",
    [
        (np.array([0.5, 0, 0, 0]), TypeError, "float64"),
        (np.array([257, 0, 0, 0]), ValueError, "game 0 was given 257"),
        (np.array([0, 0, -1, 0]), ValueError, "game 2 was given -1"),
        (np.array(["1", "0", "0", "0"]), TypeError, "<U1"),
        (np.array([0, 1, 0]), ValueError, r"shape \(4,\)"),
    ],
)
def test_vector_and_batch_steps_refuse_other_actions(actions, error, message):
    env = gapbird.GapbirdVectorEnv(4)
    env.reset(seed=0)
    with pytest.raises(error, match=message):
        env.step(actions)
    batch = _gapbird.Batch(4)
    batch.reset(0)
    if actions.dtype.kind in "iu":
        with pytest.raises(error, match=message.replace(r"shape \(4,\)", "shape")):
            batch.step(actions)


@pytest.mark.parametrize(
    "argument, bad, message",
    [
        ("observations", lambda n: np.zeros((n, 36), np.float32)[:, ::2], "C-contiguous"),
        ("observations", lambda n: np.zeros((n, 18), np.float64), "float32"),
        ("rewards", lambda n: np.zeros(n, np.float32), "float64"),
        ("terminated", lambda n: np.zeros(n, np.int64), "bool"),
        ("truncated", lambda n: np.zeros(2 * n, bool)[::2], "C-contiguous"),
    ],
)
def test_step_into_refuses_buffers_it_would_not_write_into(argument, bad, message):
    n = 4
    batch = _gapbird.Batch(n)
    batch.reset(0)
    buffers = {
        "observations": np.zeros((n, 18), np.float32),
        "rewards": np.zeros(n, np.float64),
        "terminated": np.zeros(n, bool),
        "truncated": np.zeros(n, bool),
    }
    buffers[argument] = bad(n)
    with pytest.raises((TypeError, ValueError), match=f"{argument}: .*{message}"):
        batch.step_into(np.zeros(n, np.uint8), **buffers)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_scripts_with_nan_or_infinity_are_refused(value):
    script = [10, 20, value]
    for make in (lambda: gapbird.GapbirdEnv(script=script), lambda: gapbird.GapbirdVectorEnv(2, script=script)):
        with pytest.raises(ValueError, match="script: value 3 is not a number"):
            make()
    with pytest.raises(ValueError, match="script: value 3 is not a number"):
        gapbird.scripted(script)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: gapbird.GapbirdVectorEnv(2).reset(seed="12"), TypeError, "seed: expected an integer"),
        (lambda: gapbird.GapbirdVectorEnv(2).reset(seed=2**64 - 1), ValueError, "from 0 to 18446744073709551614"),
        (lambda: gapbird.GapbirdVectorEnv(2).reset(seed=2**64), ValueError, "seed: expected an integer from 0"),
        (lambda: gapbird.GapbirdVectorEnv(2).reset(seed=[1, -1]), ValueError, r"seed\[1\]"),
        (lambda: gapbird.GapbirdVectorEnv(2).reset(seed=[1]), ValueError, "expected 2 seeds"),
        (lambda: gapbird.GapbirdEnv().reset(seed=2**64), ValueError, "seed: expected an integer from 0"),
        (lambda: gapbird.GapbirdEnv().reset(seed=1.5), TypeError, "seed: expected an integer"),
        (
            lambda: gapbird.GapbirdVectorEnv(2, max_episode_ticks=2**63),
            ValueError,
            "max_episode_ticks: .* 9223372036854775807",
        ),
        (lambda: gapbird.GapbirdEnv(max_episode_ticks=-1), ValueError, "max_episode_ticks: expected an integer from 0"),
        (lambda: gapbird.GapbirdVectorEnv(2, threads=2**31), ValueError, "threads: expected an integer from 1 to 4096"),
        (lambda: gapbird.GapbirdVectorEnv(0), ValueError, "num_envs: expected an integer from 1"),
        (
            lambda: gapbird.GapbirdVectorEnv(2, grey_size=(10, 0)),
            ValueError,
            r"grey_size: expected \(height, width\) from \(1, 1\)",
        ),
        (lambda: gapbird.GapbirdVectorEnv(2, obs_type="pixel"), ValueError, "obs_type"),
        (lambda: gapbird.GapbirdVectorEnv(2, script="1,2"), TypeError, "script"),
    ],
)
def test_settings_and_seeds_out_of_range_say_what_is_allowed(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_the_largest_seed_that_fits_is_taken():
    env = gapbird.GapbirdVectorEnv(2)
    env.reset(seed=2**64 - 2)  # games seeded 2**64 - 2 and 2**64 - 1
    single = gapbird.GapbirdEnv()
    obs, _ = single.reset(seed=2**64 - 1)
    assert str(env.state(1)) == str(single.state)


@pytest.mark.parametrize("tail", ["ticks 99\n", "over 1 1\n", "garbage", "\n\n"])
def test_a_saved_text_with_lines_appended_is_refused(tail):
    env = gapbird.GapbirdEnv()
    env.reset(seed=4)
    env.step(1)
    saved = env.save()
    env.step(0)
    before = env.save()
    with pytest.raises(gapbird.GameError, match="restore_text"):
        env.restore(gapbird.EnvSnapshot(saved.text + tail))
    assert env.save() == before


@pytest.mark.parametrize("index", [-1, 4])
def test_a_game_out_of_range_is_named(index):
    env = gapbird.GapbirdVectorEnv(4)
    env.reset(seed=0)
    with pytest.raises(IndexError, match=f"game {index}: expected 0 to 3"):
        env.state(index)
    batch = _gapbird.Batch(4)
    for read in (batch.state, batch.ticks, batch.score, batch.ended):
        with pytest.raises(IndexError, match=f"game {index}: expected 0 to 3"):
            read(index)

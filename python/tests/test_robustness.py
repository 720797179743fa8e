"""The Python surface used as a hostile user would: envs shared by threads,
forked processes, threads that cannot start, and values that are not what
they should be. Each case once crashed, hung, or was taken silently."""

from __future__ import annotations

import json
import multiprocessing
import os
import re
import stat
import subprocess
import sys
import textwrap
import threading
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

import gapbird
from gapbird import _gapbird, benchmark, files
from gapbird import agent as agents
from gapbird.envs import TEST_SEEDS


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


# ---- what a demanding RL user meets on the Python surface -------------------------------


@pytest.mark.parametrize(
    "observations, message",
    [
        (np.zeros((), np.float32), r"pilot: expected state vectors, shape \(18,\) or \(N, 18\)"),
        (np.zeros((2, 3, 18), np.float32), r"pilot: expected state vectors"),
        (np.zeros((4,), np.float32), r"pilot: expected state vectors"),
    ],
)
def test_the_pilot_refuses_arrays_of_another_shape(observations, message):
    with pytest.raises(ValueError, match=message):
        gapbird.pilot(observations)


def test_the_pilot_reads_empty_and_strided_batches():
    assert gapbird.pilot(np.zeros((0, 18), np.float32)).shape == (0,)
    obs, _ = gapbird.GapbirdVectorEnv(6).reset(seed=4)
    strided = np.repeat(obs, 2, axis=0)[::2]  # not contiguous: made so for the binding
    assert np.array_equal(gapbird.pilot(strided), gapbird.pilot(obs))


def test_read_only_actions_are_taken_and_one_action_arrays_too():
    env = gapbird.GapbirdVectorEnv(3)
    env.reset(seed=1)
    a = np.array([1, 0, 1])
    a.flags.writeable = False
    env.step(a)
    env.step(np.broadcast_to(np.uint8(0), (3,)))
    single = gapbird.GapbirdEnv()
    single.reset(seed=1)
    assert single.step(np.array([1]))[2:4] == single.step(np.array([[0]]))[2:4]
    with pytest.raises(ValueError, match=r"action: expected one action \(0 or 1\), given an array of shape \(2,\)"):
        single.step(np.array([1, 0]))


def test_a_masked_reset_gives_the_games_not_reset_their_true_observations():
    env = gapbird.GapbirdVectorEnv(3)
    env.reset(seed=5)
    obs, *_ = env.step(np.zeros(3, np.uint8))
    true = obs.copy()
    obs -= 1.0  # the caller's array, edited
    again, _ = env.reset(seed=9, options={"reset_mask": np.array([True, False, False])})
    assert np.array_equal(again[1:], true[1:])
    fresh, _ = gapbird.GapbirdEnv().reset(seed=9)
    assert np.array_equal(again[0], fresh)


NAN_WORLD = (
    "(struct-state (struct-bird +nan.0 0) (list (struct-pipe 300 640)) 0 (struct-variables 1.3 15.0 7.0) "
    "(struct-abilities '() '()))"
)


def test_worlds_of_nan_or_infinity_are_refused_wherever_they_enter():
    with pytest.raises(gapbird.StateReadError, match="expected a world of finite numbers; the bird.s y is"):
        gapbird.read_state(NAN_WORLD)
    with pytest.raises(gapbird.StateReadError, match="finite"):
        gapbird.GapbirdEnv().set_state(NAN_WORLD.replace("+nan.0 0", "300 +inf.0"))
    env = gapbird.GapbirdEnv(frame_skip=4)
    env.reset(seed=2)
    saved = env.save()
    damaged = saved.text.replace(saved.text.splitlines()[1].split(" (list")[0], "(struct-state (struct-bird +nan.0 0)")
    with pytest.raises(gapbird.GameError, match="restore_text: expected a world of finite numbers"):
        env.restore(gapbird.EnvSnapshot(damaged))
    assert env.save() == saved  # nothing changed
    vector = gapbird.GapbirdVectorEnv(2, obs_type="grey", grey_size=(20, 20))
    vector.reset(seed=3)
    before = [str(vector.state(i)) for i in range(2)]
    with pytest.raises(ValueError, match="finite"):
        vector.reset(options={"reset_mask": np.array([True, True]), "states": [before[0], NAN_WORLD]})
    assert [str(vector.state(i)) for i in range(2)] == before
    vector.step(np.zeros(2, np.uint8))  # and the games go on


def damaged(text: str, line: int, new: str) -> str:
    lines = text.splitlines(keepends=True)
    lines[line] = new
    return "".join(lines)


@pytest.mark.parametrize(
    "damage",
    [
        lambda t: damaged(t, 7, "steps 5 junk\n"),
        lambda t: damaged(t, 6, t.splitlines()[6] + " 7\n"),
        lambda t: damaged(t, 9, t.splitlines()[9] + " 1\n"),
        lambda t: damaged(t, 9, "levels -3\n"),
        lambda t: damaged(t, 8, "sticky 0 -1\n"),
        lambda t: damaged(t, 8, "sticky 0 18446744073709551616\n"),
        lambda t: damaged(t, 2, "ticks  5\n"),
        lambda t: damaged(t, 3, "over 0 0 0\n"),
        lambda t: t + "\n",
        lambda t: t + "more\n",
    ],
    ids=[
        "steps junk",
        "generator word",
        "last line word",
        "levels negative",
        "sticky negative",
        "sticky past 64 bits",
        "double space",
        "over extra",
        "empty line after",
        "line after",
    ],
)
def test_a_damaged_snapshot_is_refused_and_changes_nothing(damage):
    env = gapbird.GapbirdEnv(frame_skip=4, repeat_action_probability=0.1)
    env.reset(seed=8)
    env.step(1)
    saved = env.save()
    with pytest.raises((ValueError, gapbird.GameError)):
        env.restore(gapbird.EnvSnapshot(damage(saved.text)))
    assert env.save() == saved


@pytest.mark.parametrize(
    "command, says",
    [
        (["gapbird.watch", "--seed", "-1"], "argument --seed: expected a seed from 0 to 18446744073709551615"),
        (["gapbird.watch", "--seed", str(2**64)], "expected a seed from 0 to 18446744073709551615"),
        (["gapbird.watch", "--agent", "/nowhere/policy.npz"], "argument --agent:"),
        (["gapbird.benchmark", "--seeds", f"1-{2**64}"], "expected 0 <= A <= B <= 2**64 - 1"),
        (["gapbird.benchmark", "--agent", "/nowhere/policy.npz", "--seeds", "3"], "no such policy file"),
    ],
)
def test_bad_values_on_the_command_line_are_usage_errors(command, says):
    done = subprocess.run([sys.executable, "-m", *command], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and says in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def test_par_stops_at_ctrl_c_and_its_memory_stays_bounded():
    script = textwrap.dedent(
        """
        import sys, gapbird
        if sys.argv[1] == "interrupt":
            import faulthandler, os, signal, threading, time
            # Should it hang, every thread's stack goes to stderr (and the test's message).
            faulthandler.dump_traceback_later(45, exit=True)
            # Ctrl-C as a terminal sends it, whatever the suite's process left to its children.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
            sent = []
            threading.Timer(1.0, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
            try:
                gapbird.par(3, max_episode_ticks=10_000_000)
            finally:
                print(time.monotonic() - sent[0] if sent else "never", flush=True)
        else:
            result = gapbird.par(3, max_episode_ticks=100_000)
            # This process's own peak (ru_maxrss would count the parent's,
            # from before the exec).
            peak = next(line for line in open("/proc/self/status") if line.startswith("VmHWM:")).split()[1]
            print(result.ticks, peak)
        """
    )
    stopped = subprocess.run([sys.executable, "-c", script, "interrupt"], capture_output=True, text=True, timeout=60)
    assert stopped.returncode != 0 and "KeyboardInterrupt" in stopped.stderr, stopped.stderr[-3000:]
    assert float(stopped.stdout) < 2, stopped.stdout  # seconds from Ctrl-C to the exception
    done = subprocess.run([sys.executable, "-c", script, "memory"], capture_output=True, text=True, timeout=300)
    ticks, peak_kb = (int(v) for v in done.stdout.split())
    assert ticks == 100_000 and peak_kb < 150_000, peak_kb  # 0.3.0: 176 MB of history alone


def test_copies_and_pickles_of_the_envs_go_on_with_the_same_game():
    import copy
    import pickle

    single = gapbird.GapbirdEnv(frame_skip=4, repeat_action_probability=0.2)
    single.reset(seed=6)
    single.step(1)
    for copy_of in (copy.deepcopy, lambda env: pickle.loads(pickle.dumps(env))):
        other = copy_of(single)
        assert [other.step(a)[0].tolist() for a in (0, 1, 0)] == [single.step(a)[0].tolist() for a in (0, 1, 0)]
    vector = gapbird.GapbirdVectorEnv(4, repeat_action_probability=0.2)
    vector.reset(seed=6)
    for _ in range(30):
        vector.step(np.ones(4, np.uint8))  # some games end: autoreset pending
    copied = pickle.loads(pickle.dumps(vector))
    for _ in range(40):
        a, b = vector.step(fixed_actions(4)), copied.step(fixed_actions(4))
        assert all(np.array_equal(x, y) for x, y in zip(a[:4], b[:4], strict=True))


def test_vector_resets_take_none_seeds_as_gymnasium_does():
    env = gapbird.GapbirdVectorEnv(3)
    obs, _ = env.reset(seed=[1, None, 3])
    assert np.array_equal(obs[0], gapbird.GapbirdEnv().reset(seed=1)[0])
    assert np.array_equal(obs[2], gapbird.GapbirdEnv().reset(seed=3)[0])
    env.step(np.zeros(3, np.uint8))
    again, _ = env.reset(seed=[None, 2, None])  # games 0 and 2 go on with their draws
    assert np.array_equal(again[1], gapbird.GapbirdEnv().reset(seed=2)[0])
    fresh = gapbird.GapbirdVectorEnv(2)
    assert np.array_equal(fresh.reset(seed=[0, None])[0][0], gapbird.GapbirdEnv().reset(seed=0)[0])  # 0 is a seed


# ---- damaged files, and files written whole -------------------------------------------


def shipped_state_agent() -> agents.Agent:
    return agents.load("state")


def with_weight(value: float) -> Callable[[Path], None]:
    def damage(path: Path) -> None:
        agent = shipped_state_agent()
        first = next(iter(agent.weights))
        agent.weights[first] = agent.weights[first].copy()
        agent.weights[first].flat[3] = value
        agents.save(path, agent)

    return damage


def npz_of(**arrays: np.ndarray) -> Callable[[Path], None]:
    def damage(path: Path) -> None:
        with path.open("wb") as file:
            np.savez(file, **arrays)

    return damage


def with_meta(change: Callable[[dict], object]) -> Callable[[Path], None]:
    def damage(path: Path) -> None:
        agent = shipped_state_agent()
        agents.save(path, agent)
        with np.load(path) as npz:
            arrays = {name: npz[name] for name in npz.files}
        arrays["meta"] = np.array(json.dumps(change(json.loads(str(arrays["meta"])))))
        npz_of(**arrays)(path)

    return damage


def cut_short(path: Path) -> None:
    agents.save(path, shipped_state_agent())
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def first_layer_weight_dropped(meta: dict) -> dict:
    # The first layer that has weights: a policy may begin with a features layer, which has none.
    next(layer for layer in meta["layers"] if "weight" in layer)["weight"] = "nowhere"
    return meta


DAMAGED_POLICIES = {
    "cut short": (cut_short, "File is not a zip file"),
    "empty": (lambda path: path.write_bytes(b""), "not an npz archive"),
    "random bytes": (lambda path: path.write_bytes(np.random.default_rng(5).bytes(3000)), "not an npz archive"),
    "an npy array": (lambda path: np.save(path.open("wb"), np.zeros(3)), "not an npz archive"),
    "an npz without metadata": (npz_of(w=np.zeros(3)), "no meta entry"),
    "metadata not JSON": (npz_of(meta=np.array("{layers")), "Expecting property name"),
    "metadata a JSON list": (with_meta(lambda meta: [meta]), "not a JSON object"),
    "another format": (with_meta(lambda meta: {**meta, "format": "other-1"}), "format 'other-1'"),
    "no layers": (with_meta(lambda meta: {k: v for k, v in meta.items() if k != "layers"}), "no 'layers' entry"),
    "a layer's weights missing": (with_meta(first_layer_weight_dropped), "no 'nowhere' entry"),
    "another input shape": (with_meta(lambda meta: {**meta, "obs_shape": [7]}), "make no network of observations (7,)"),
    "two layers swapped": (with_meta(lambda meta: {**meta, "layers": meta["layers"][::-1]}), "make no network"),
    "NaN weights": (with_weight(float("nan")), "hold NaN or infinite values"),
    "infinite weights": (with_weight(float("inf")), "hold NaN or infinite values"),
}


@pytest.mark.parametrize("damage", DAMAGED_POLICIES.values(), ids=DAMAGED_POLICIES.keys())
def test_a_damaged_policy_file_is_refused_at_load_naming_it(tmp_path, damage):
    make, says = damage
    path = tmp_path / "policy.npz"
    make(path)
    with pytest.raises(ValueError, match=re.escape(f"{path}: not a usable policy file")) as refused:
        agents.load(path)
    assert says in str(refused.value)
    for unreadable, error in ((tmp_path, IsADirectoryError), (tmp_path / "none.npz", FileNotFoundError)):
        with pytest.raises(error, match=re.escape(str(unreadable))):
            agents.load(unreadable)


@pytest.mark.parametrize("command", [["gapbird.benchmark", "--seeds", "3"], ["gapbird.watch", "--seed", "3"]])
@pytest.mark.parametrize("damage", ["cut short", "NaN weights"])
def test_a_damaged_policy_on_the_command_line_is_a_usage_error_naming_it(tmp_path, command, damage):
    path = tmp_path / "policy.npz"
    DAMAGED_POLICIES[damage][0](path)
    done = subprocess.run(
        [sys.executable, "-m", *command, "--agent", str(path)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 2 and "--agent" in done.stderr, done.stderr
    assert f"{path}: not a usable policy file" in done.stderr and DAMAGED_POLICIES[damage][1] in done.stderr
    assert len(done.stderr.splitlines()) <= 8 and "Traceback" not in done.stderr


def test_the_watcher_without_a_display_says_so_in_one_line():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    done = subprocess.run(
        [sys.executable, "-m", "gapbird.watch", "--seed", "3"], capture_output=True, text=True, env=env, timeout=120
    )
    assert done.returncode == 2 and done.stdout == ""
    says = "python -m gapbird.watch: cannot open a window: no display (DISPLAY is not set)"
    assert done.stderr.splitlines() == [says]


PAR_CACHE_KEY = {"id": "Gapbird-v2", **benchmark.planner_record()}


@pytest.mark.parametrize(
    "text, says",
    [
        ('{"key": 1, "seeds": {', "not par's cache: Expecting"),
        ("\xff\xfe".encode("latin-1"), "not par's cache: 'utf-8' codec can't decode"),
        ("[1, 2, 3]", "not par's cache: a JSON list"),
        (json.dumps({"key": PAR_CACHE_KEY, "seeds": [1]}), "its seeds are not a JSON object"),
        (json.dumps({"key": PAR_CACHE_KEY, "seeds": {"7": 3.5}}), "seed '7': expected a seed's digits"),
        (json.dumps({"key": PAR_CACHE_KEY, "seeds": {"x": {"par": 1.0}}}), "seed 'x'"),
        (json.dumps({"key": PAR_CACHE_KEY, "seeds": {"7": {"par": "10"}}}), "seed 7: par is '10', not a finite score"),
        (json.dumps({"key": PAR_CACHE_KEY, "seeds": {"7": {"par": 1.0, "par_ticks": 2.5}}}), "not a whole number"),
        ('{"key": KEY, "seeds": {"7": {"par": NaN}}}', "par is nan"),
    ],
)
def test_a_damaged_par_cache_is_ignored_with_a_warning_naming_it_and_then_replaced(tmp_path, monkeypatch, text, says):
    cache = tmp_path / "par-Gapbird-v2.json"
    if isinstance(text, bytes):
        cache.write_bytes(text)
    else:
        cache.write_text(text.replace("KEY", json.dumps(PAR_CACHE_KEY)))
    played: list[int] = []

    def planner(seeds, env_id, jobs, quiet=False):  # par's planner takes seconds a seed; its games are not the point
        played.extend(seeds)
        return np.full(len(seeds), 50.0), np.full(len(seeds), 500)

    monkeypatch.setattr(benchmark, "par_games", planner)
    table = benchmark.load_table(benchmark.table_path("Gapbird-v2"), "Gapbird-v2")["seeds"]
    seeds = [*TEST_SEEDS[:3], 7]
    with pytest.warns(RuntimeWarning, match=re.escape(f"par's cache ignored, its games played again: {cache}")) as seen:
        par = benchmark.par_scores(seeds, "Gapbird-v2", cache=cache, quiet=True)
    assert says in str(seen[0].message)
    assert par.scores.tolist() == [table[str(s)]["par"] for s in TEST_SEEDS[:3]] + [50.0] and played == [7]
    assert json.loads(cache.read_text()) == {"key": PAR_CACHE_KEY, "seeds": {"7": {"par": 50.0, "par_ticks": 500}}}
    # A cache that cannot be written costs only a warning.
    blocked = tmp_path / "file"
    blocked.write_text("")
    with pytest.warns(RuntimeWarning, match=re.escape(f"par's games not kept in the cache {blocked}/cache.json")):
        again = benchmark.par_scores(seeds, "Gapbird-v2", cache=blocked / "cache.json", quiet=True)
    assert again.scores.tolist() == par.scores.tolist()


# Each writer makes a file well over the size limit the child sets before it
# writes, so the write fails midway with "File too large" as on a full disk.
WRITE_WHOLE = textwrap.dedent(
    """
    import resource, signal, sys, warnings
    from pathlib import Path
    import numpy as np
    import matplotlib.pyplot  # its font cache is built before the limit
    from gapbird import agent as agents, benchmark

    site, path = sys.argv[1], sys.argv[2]

    def planner(seeds, env_id, jobs, quiet=False):
        return np.full(len(seeds), 50.0), np.full(len(seeds), 500)

    benchmark.par_games = planner
    benchmark.build_table = lambda env_id, seeds, jobs: {"seeds": {str(s): {"par": 1.0} for s in range(3000)}}
    writers = {
        "policy": lambda: agents.save(path, agents.load("grey")),
        "par table": lambda: benchmark.main(["--build-par-table", path, "--seeds", "1"]),
        "par cache": lambda: benchmark.par_scores(list(range(1, 3000)), "Gapbird-v2", cache=Path(path)),
        "figure": lambda: benchmark.draw_profiles(
            [benchmark.report("a", np.random.default_rng(0).random((1, 50)))], path, "a"
        ),
    }
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead of killing
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            writers[site]()
            print("written")
        except (OSError, SystemExit) as e:
            print(type(e).__name__, e)
    print("\\n".join(str(w.message) for w in seen))
    """
)


@pytest.mark.parametrize(
    "site, name, answer",
    [
        ("policy", "policy.npz", "OSError"),
        ("par table", "par-Gapbird-v2.json", "SystemExit 1"),  # after the line on stderr
        ("par cache", "par-cache.json", "written"),  # a cache not kept costs a warning
        ("figure", "profile.png", "OSError"),
    ],
)
def test_every_file_the_package_writes_is_whole_or_the_one_before(tmp_path, site, name, answer):
    path = tmp_path / name
    before = b"the file before " * 100
    path.write_bytes(before)
    done = subprocess.run(
        [sys.executable, "-c", WRITE_WHOLE, site, str(path)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0 and done.stdout.startswith(answer), done.stdout + done.stderr
    assert f"cannot write {path}: File too large" in done.stdout + done.stderr
    assert path.read_bytes() == before and sorted(tmp_path.iterdir()) == [path]  # nothing left aside


def test_files_written_whole_keep_modes_follow_links_and_go_into_fifos(tmp_path):
    kept = tmp_path / "kept.json"
    kept.write_text("old")
    kept.chmod(0o640)
    link = tmp_path / "link.json"
    link.symlink_to(kept)
    files.write_text(link, "new")
    assert link.is_symlink() and kept.read_text() == "new" and kept.stat().st_mode & 0o777 == 0o640
    umask = os.umask(0o022)
    os.umask(umask)
    files.write_text(tmp_path / "fresh.json", "x")
    assert (tmp_path / "fresh.json").stat().st_mode & 0o777 == 0o666 & ~umask
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    read: list[str] = []
    reader = threading.Thread(target=lambda: read.append(fifo.read_text()))
    reader.start()
    files.write_text(fifo, "through")
    reader.join(10)
    assert read == ["through"] and stat.S_ISFIFO(fifo.stat().st_mode)
    with pytest.raises(FileNotFoundError, match=re.escape(f"cannot write {tmp_path}/no/x: there is no folder")):
        files.check_writable(tmp_path / "no" / "x")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "fresh.json", "kept.json", "link.json"]

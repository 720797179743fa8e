"""The XLA handle (gapbird.jax): the same games inside jit as in the vector
env's Python loop, and errors that name the fault instead of a crash."""

from __future__ import annotations

import subprocess
import sys
from collections.abc import Callable, Iterator
from typing import Any

import gymnasium as gym
import numpy as np
import pytest

import gapbird
from gapbird.protocol import settings_of

jax = pytest.importorskip("jax")
jnp = jax.numpy


def python_loop(envs: gapbird.GapbirdVectorEnv, seed: int, actions: np.ndarray) -> list[tuple[np.ndarray, ...]]:
    envs.reset(seed=seed)
    rows = []
    for a in actions:
        obs, reward, terminated, truncated, info = envs.step(a)
        score = np.where(terminated | truncated, info.get("episode_score", 0.0), 0.0)
        rows.append((obs, reward, terminated, truncated, score))
    return rows


def scanned(envs: gapbird.GapbirdVectorEnv, seed: int, actions: np.ndarray) -> tuple[np.ndarray, ...]:
    envs.reset(seed=seed)
    handle, reset, step = envs.xla()

    @jax.jit
    def rollout(handle: jax.Array, actions: jax.Array) -> tuple[jax.Array, tuple[jax.Array, ...]]:
        handle, _ = reset(handle)

        def body(h: jax.Array, a: jax.Array) -> tuple[jax.Array, tuple[jax.Array, ...]]:
            h, (obs, reward, terminated, truncated, info) = step(h, a)
            return h, (obs, reward, terminated, truncated, info["episode_score"])

        return jax.lax.scan(body, handle, actions)

    _, out = rollout(handle, jnp.asarray(actions))
    return tuple(np.asarray(x) for x in out)


@pytest.mark.parametrize(
    ("num_envs", "steps", "options"),
    [
        (1024, 300, {}),  # the benchmark's games: thousands of ends and next-step resets
        (4, 40, {"obs_type": "grey"}),
    ],
    ids=["state-1024", "grey"],
)
def test_a_scanned_rollout_is_the_python_loop_step_for_step(
    num_envs: int, steps: int, options: dict[str, object]
) -> None:
    envs = gapbird.GapbirdVectorEnv(num_envs, threads=2, **{**settings_of("Gapbird-v1"), **options})
    actions = (np.random.default_rng(3).random((steps, num_envs)) < 0.1).astype(np.int32)
    expected = python_loop(envs, 11, actions)
    obs, rewards, terminated, truncated, scores = scanned(envs, 11, actions)
    assert obs.dtype == expected[0][0].dtype
    ended = 0
    for t, (o, r, te, tr, s) in enumerate(expected):
        assert np.array_equal(obs[t], o), f"observations differ at step {t}"
        assert np.array_equal(rewards[t], r.astype(np.float32)), f"rewards differ at step {t}"
        assert np.array_equal(terminated[t], te) and np.array_equal(truncated[t], tr), f"flags differ at step {t}"
        assert np.allclose(scores[t], s), f"episode scores differ at step {t}"
        ended += int((te | tr).sum())
    assert ended > 0  # the resets were exercised


def test_the_handles_calls_and_pythons_take_turns_on_the_same_games() -> None:
    envs = gapbird.GapbirdVectorEnv(8, **settings_of("Gapbird-v1"))
    envs.reset(seed=4)
    handle, reset, step = envs.xla()
    handle, (first, _) = jax.jit(reset)(handle)
    again, _ = envs.reset(seed=4)
    assert np.array_equal(np.asarray(first), again)
    handle, (obs, *_) = jax.jit(step)(handle, jnp.zeros(8, jnp.int32))
    assert np.array_equal(np.asarray(obs), envs._batch.observations())  # the env sees the handle's step


def test_while_loop_carries_the_handle() -> None:
    envs = gapbird.GapbirdVectorEnv(16, **settings_of("Gapbird-v1"))
    envs.reset(seed=9)
    handle, reset, step = envs.xla()

    @jax.jit
    def until_every_game_ended_once(handle: jax.Array) -> tuple[jax.Array, jax.Array]:
        handle, _ = reset(handle)

        def cond(carry: tuple[jax.Array, jax.Array, jax.Array]) -> jax.Array:
            return ~carry[1].all()

        def body(carry: tuple[jax.Array, jax.Array, jax.Array]) -> tuple[jax.Array, jax.Array, jax.Array]:
            h, seen, n = carry
            h, (_, _, terminated, truncated, _) = step(h, jnp.zeros(16, jnp.int32))
            return h, seen | terminated | truncated, n + 1

        h, _, n = jax.lax.while_loop(cond, body, (handle, jnp.zeros(16, bool), jnp.int32(0)))
        return h, n

    _, n = until_every_game_ended_once(handle)
    assert 0 < int(n) < 200  # never flapping, every bird falls within a few seconds


def test_errors_inside_jit_name_the_fault() -> None:
    envs = gapbird.GapbirdVectorEnv(4, **settings_of("Gapbird-v1"))
    other = gapbird.GapbirdVectorEnv(4, **settings_of("Gapbird-v1"))
    larger = gapbird.GapbirdVectorEnv(8, **settings_of("Gapbird-v1"))
    for e in (envs, other, larger):
        e.reset(seed=1)
    handle, reset, step = envs.xla()
    other_handle, _, other_step = other.xla()
    larger_handle, _, _ = larger.xla()
    jitted = jax.jit(step)
    cases = [
        (jitted, handle, jnp.array([0, 1, 2, 0], jnp.int32), "game 2's action is 2; expected 0 or 1"),
        (jitted, handle, jnp.array([0, -1, 0, 0], jnp.int8), "game 1's action is -1"),
        # A handle names its env: one of an env whose games do not fit the call is refused.
        (jitted, larger_handle, jnp.zeros(4, jnp.int32), r"the handle names env \d+, whose observations are \(8, 18\)"),
        (jitted, jnp.uint32(0), jnp.zeros(4, jnp.int32), "env 0 is closed"),
    ]
    for call, h, actions, message in cases:
        with pytest.raises(jax.errors.JaxRuntimeError, match=message):
            jax.block_until_ready(call(h, actions))
    with pytest.raises(jax.errors.JaxRuntimeError, match=r"the handle names env \d+, whose observations are \(8, 18\)"):
        jax.block_until_ready(jax.jit(reset)(larger_handle))
    with pytest.raises(ValueError, match=r"expected actions of shape \(4,\)"):
        jitted(handle, jnp.zeros(5, jnp.int32))
    with pytest.raises(TypeError, match="integer or bool actions"):
        jitted(handle, jnp.zeros(4, jnp.float32))
    other.close()
    with pytest.raises(jax.errors.JaxRuntimeError, match="is closed"):
        jax.block_until_ready(jax.jit(other_step)(other_handle, jnp.zeros(4, jnp.int32)))
    # The games were left as they were by every refused call.
    before = envs._batch.observations()
    jax.block_until_ready(jitted(handle, jnp.zeros(4, jnp.int32)))  # and a good call still works
    assert not np.array_equal(before, envs._batch.observations())


def closed_after_a_reset() -> gapbird.GapbirdVectorEnv:
    envs = gapbird.GapbirdVectorEnv(2)
    envs.reset(seed=0)
    envs.close()
    return envs


def same_step_autoreset() -> gapbird.GapbirdVectorEnv:
    from gymnasium.vector import AutoresetMode

    envs = gapbird.GapbirdVectorEnv(2, autoreset_mode=AutoresetMode.SAME_STEP)
    envs.reset(seed=0)
    return envs


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (same_step_autoreset, ValueError, "next-step autoreset"),
        (lambda: gapbird.GapbirdVectorEnv(2), gym.error.ResetNeeded, "reset the env once first"),
        (closed_after_a_reset, ValueError, "the env is closed"),
    ],
    ids=["same-step-autoreset", "never-reset", "closed"],
)
def test_xla_is_refused_where_no_handle_can_step_the_games(
    make: Callable[[], gapbird.GapbirdVectorEnv], error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        make().xla()


@pytest.fixture(params=[False, True], ids=["x64-off", "x64-on"])
def x64(request: pytest.FixtureRequest) -> Iterator[bool]:
    """JAX's 64-bit types off (its default) and on, restored after the test."""
    previous = bool(jax.config.jax_enable_x64)
    jax.config.update("jax_enable_x64", request.param)
    try:
        yield request.param
    finally:
        jax.config.update("jax_enable_x64", previous)


def summed_rewards(step: Any) -> Any:
    @jax.jit
    def rollout(handle: jax.Array, actions: jax.Array) -> tuple[jax.Array, jax.Array]:
        def body(h: jax.Array, a: jax.Array) -> tuple[jax.Array, jax.Array]:
            h, (_, reward, *_) = step(h, a)
            return h, reward.sum()

        handle, rewards = jax.lax.scan(body, handle, actions)
        return handle, rewards.sum()

    return rollout


# What a Python call made right after a jitted rollout is dispatched sees of the games.
CALLS_AFTER_A_DISPATCH: dict[str, Callable[[gapbird.GapbirdVectorEnv], Any]] = {
    "step": lambda envs: envs.step(np.ones(envs.num_envs, np.int32))[0],
    "reset": lambda envs: envs.reset(seed=[7] + [None] * (envs.num_envs - 1))[0],
    "save": lambda envs: envs.save(3).text,
    "state": lambda envs: str(envs.state(3)),
    "close": lambda envs: envs.close(),  # and the rollout dispatched before it still runs
}


@pytest.mark.parametrize("call", list(CALLS_AFTER_A_DISPATCH))
def test_a_python_call_waits_for_the_jitted_work_in_flight(call: str) -> None:
    actions = jnp.asarray((np.random.default_rng(2).random((3000, 256)) < 0.1).astype(np.int32))

    def run(wait: bool) -> tuple[float, Any]:
        envs = gapbird.GapbirdVectorEnv(256, threads=2, **settings_of("Gapbird-v1"))
        envs.reset(seed=5)
        handle, _, step = envs.xla()
        out = summed_rewards(step)(handle, actions)  # returns once dispatched: 0.1 s of games to come
        if wait:
            jax.block_until_ready(out)
        seen = CALLS_AFTER_A_DISPATCH[call](envs)
        return float(out[1]), seen

    (waited_total, waited_seen), (total, seen) = run(wait=True), run(wait=False)
    assert total == waited_total  # no Python call landed inside the rollout
    assert np.array_equal(seen, waited_seen) if isinstance(seen, np.ndarray) else seen == waited_seen


def test_a_jitted_program_that_failed_leaves_the_envs_calls_working() -> None:
    envs = gapbird.GapbirdVectorEnv(256, threads=2, **settings_of("Gapbird-v1"))
    envs.reset(seed=5)
    handle, _, step = envs.xla()
    actions = np.zeros((3000, 256), np.int32)
    actions[-1, 7] = 2  # refused at the rollout's last step, after the Python calls were made
    out = summed_rewards(step)(handle, jnp.asarray(actions))
    for _ in range(3):  # each waits for the rollout; none raises its error
        envs.step(np.zeros(256, np.int32))
    with pytest.raises(jax.errors.JaxRuntimeError, match="game 7's action is 2"):
        jax.block_until_ready(out)  # the program's results carry it


def python_resets(envs: gapbird.GapbirdVectorEnv, resets: list[dict[str, Any]]) -> np.ndarray:
    obs = np.empty(0)
    for kwargs in resets:
        obs, _ = envs.reset(**kwargs)
    return obs


MASK = np.array([True, False, True, False])


def starts() -> list[Any]:
    """A snapshot of a game 30 steps in and a world of another, under Gapbird-v1."""
    envs = gapbird.GapbirdVectorEnv(2, **settings_of("Gapbird-v1"))
    envs.reset(seed=77)
    for _ in range(30):
        envs.step(np.zeros(2, np.int32))
    return [envs.save(0), envs.state(1)]


STARTS = starts()
# (the Python resets before, the handle's reset, the Python resets it stands for)
HANDLE_RESETS: dict[str, tuple[list[dict[str, Any]], Callable[[Any, jax.Array], Any], list[dict[str, Any]]]] = {
    "repeats-the-last-reset-with-nones": (
        [{"seed": 1}, {"seed": [100, None, 102, None]}],
        lambda reset, h: reset(h),
        [{"seed": [100, None, 102, None]}],
    ),
    "one-seed": ([{"seed": 1}], lambda reset, h: reset(h, seed=7), [{"seed": 7}]),
    "a-seed-a-game-and-nones": (
        [{"seed": 1}],
        lambda reset, h: reset(h, seed=[7, None, 9, None]),
        [{"seed": [7, None, 9, None]}],
    ),
    "a-seed-beyond-32-bits": ([{"seed": 1}], lambda reset, h: reset(h, seed=2**40 + 3), [{"seed": 2**40 + 3}]),
    "a-mask": (
        [{"seed": 1}],
        lambda reset, h: reset(h, seed=7, mask=MASK),
        [{"seed": 7, "options": {"reset_mask": MASK}}],
    ),
    "traced-seeds-and-mask": (
        [{"seed": 1}],
        lambda reset, h: jax.jit(lambda h, s, m: reset(h, seed=s, mask=m))(
            h, jnp.array([5, 6, 7, 8], jnp.int32), jnp.asarray(MASK)
        ),
        [{"seed": [5, 6, 7, 8], "options": {"reset_mask": MASK}}],
    ),
    "a-traced-seed-for-every-game": (
        [{"seed": 1}],
        lambda reset, h: jax.jit(lambda h, s: reset(h, seed=s))(h, jnp.int32(40)),
        [{"seed": 40}],
    ),
    "a-mask-repeats-the-games-in-it": (
        [{"seed": 1}, {"seed": [100, None, 102, None]}],
        lambda reset, h: reset(h, mask=MASK),
        [{"seed": [100, None, 102, None], "options": {"reset_mask": MASK}}],
    ),
    "repeats-starts-from-a-snapshot-and-a-world": (
        [{"seed": 1}, {"options": {"reset_mask": MASK, "states": STARTS}}],
        lambda reset, h: reset(h),
        # Games 1 and 3 from seeds 2 and 4 (the first reset's 1 + i), 0 and 2 from the starts again.
        [{"seed": [0, 2, 0, 4], "options": {"reset_mask": ~MASK}}, {"options": {"reset_mask": MASK, "states": STARTS}}],
    ),
    "repeats-the-handles-own-seeds": (
        [{"seed": 1}],
        lambda reset, h: reset(reset(h, seed=[7, 8, 9, 10])[0]),
        [{"seed": [7, 8, 9, 10]}],
    ),
}


@pytest.mark.parametrize("case", list(HANDLE_RESETS))
def test_the_handles_reset_is_the_python_reset_it_stands_for(case: str) -> None:
    before, handle_reset, python_reset = HANDLE_RESETS[case]
    envs, twin = (gapbird.GapbirdVectorEnv(4, **settings_of("Gapbird-v1")) for _ in range(2))
    python_resets(envs, before)
    python_resets(twin, before)
    handle, reset, step = envs.xla()
    handle, (obs, _) = handle_reset(reset, handle)
    expected = python_resets(twin, python_reset)
    assert np.array_equal(np.asarray(obs), expected)
    # The games go on alike, their draws included (flapping now and then).
    jitted = jax.jit(step)
    for t in range(60):
        a = np.array([t % 9 == 0, t % 7 == 0, t % 11 == 0, t % 5 == 0], np.int32)
        handle, (obs, *_) = jitted(handle, jnp.asarray(a))
        assert np.array_equal(np.asarray(obs), twin.step(a)[0]), f"step {t}"


def test_the_handles_reset_repeats_a_first_reset_with_the_seeds_it_drew() -> None:
    envs = gapbird.GapbirdVectorEnv(4, **settings_of("Gapbird-v1"))
    first, _ = envs.reset(seed=[100, None, 102, None])  # games 1 and 3 draw their seeds
    envs.step(np.ones(4, np.int32))
    handle, reset, _ = envs.xla()
    _, (obs, _) = reset(handle)
    assert np.array_equal(np.asarray(obs), first)


def test_seeds_and_masks_that_are_no_reset_are_refused() -> None:
    envs = gapbird.GapbirdVectorEnv(4, **settings_of("Gapbird-v1"))
    envs.reset(seed=1)
    handle, reset, _ = envs.xla()
    before = envs._batch.observations()
    traced = jax.jit(lambda h, s: reset(h, seed=s))
    cases: list[tuple[Callable[[], Any], type[Exception], str]] = [
        (lambda: reset(handle, seed=-1), ValueError, "seed: expected an integer from 0"),
        (lambda: reset(handle, seed=2**64 - 2), ValueError, "seed: expected an integer from 0 to 18446744073709551612"),
        (lambda: reset(handle, seed=[1, 2]), ValueError, "expected 4 seeds"),
        (lambda: reset(handle, seed=1.5), TypeError, "seed: expected an integer"),
        (lambda: reset(handle, seed=jnp.zeros(4, jnp.float32)), TypeError, "integer seeds"),
        (lambda: reset(handle, seed=jnp.zeros(3, jnp.int32)), ValueError, "one seed or 4"),
        (lambda: reset(handle, mask=np.ones(4, np.int32)), ValueError, "bool mask of shape"),
        (lambda: reset(handle, mask=np.ones(5, bool)), ValueError, "bool mask of shape"),
        (
            lambda: traced(handle, jnp.array([0, 1, -3, 0], jnp.int32)),
            jax.errors.JaxRuntimeError,
            "game 2's seed is -3",
        ),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            jax.block_until_ready(call())
    assert np.array_equal(envs._batch.observations(), before)  # no game was reset


def test_actions_out_of_0_and_1_are_refused_at_every_integer_width(x64: bool) -> None:
    envs = gapbird.GapbirdVectorEnv(4, **settings_of("Gapbird-v1"))
    envs.reset(seed=1)
    handle, _, step = envs.xla()
    jitted = jax.jit(step)
    before = envs._batch.observations()
    # Each width's value that a narrower cast would turn into a flap (1) or nothing (0).
    values = {8: 255, 16: 2**8 + 1, 32: 2**16 + 1, 64: 2**32 + 1}
    for dtype in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64):
        bits = np.dtype(dtype).itemsize * 8
        value = -1 if dtype == np.int8 else values[bits]
        actions = np.array([0, value, 0, 0], dtype)
        with pytest.raises(ValueError, match=f"game 1 was given {value}"):
            step(handle, actions)  # NumPy's arrays are checked before JAX sees them
        if bits == 64 and not x64:
            continue  # no 64-bit JAX array exists without x64
        for call in (step, jitted):
            with pytest.raises(jax.errors.JaxRuntimeError, match=f"game 1's action is {value}; expected 0 or 1"):
                jax.block_until_ready(call(handle, jnp.asarray(actions)))
    assert np.array_equal(envs._batch.observations(), before)  # no game moved


def test_rewards_are_float32_inside_jit_whatever_x64_says(x64: bool) -> None:
    envs = gapbird.GapbirdVectorEnv(64, **settings_of("Gapbird-v1"))
    actions = (np.random.default_rng(5).random((400, 64)) < 0.1).astype(np.int32)
    expected = python_loop(envs, 3, actions)
    _, rewards, _, _, scores = scanned(envs, 3, actions)
    assert rewards.dtype == np.float32 and scores.dtype == np.float32
    python_rewards = np.array([r for _, r, *_ in expected])
    assert python_rewards.dtype == np.float64  # the Python step's, as Gymnasium's vector envs give
    # The Python step's rewards rounded to float32 (0.4 is not a float32), never more apart.
    assert np.array_equal(rewards, python_rewards.astype(np.float32))
    assert np.array_equal(scores, np.array([s for *_, s in expected]).astype(np.float32))
    assert (python_rewards != python_rewards.astype(np.float32)).any()  # the documented rounding happens


def test_envs_of_one_id_and_shape_share_one_compiled_program() -> None:
    compiled: list[str] = []

    def count(event: str, duration: float, **kwargs: Any) -> None:
        if event == "/jax/core/compile/backend_compile_duration":
            compiled.append(event)

    def play(num_envs: int) -> gapbird.GapbirdVectorEnv:
        envs = gapbird.GapbirdVectorEnv(num_envs, **settings_of("Gapbird-v2"))
        envs.reset(seed=len(compiled))
        handle, reset, step = envs.xla()
        handle, _ = reset(handle)
        handle, _ = jax.jit(reset)(handle)
        jax.block_until_ready(
            jax.jit(step)(step(handle, np.zeros(num_envs, np.int32))[0], jnp.zeros(num_envs, jnp.int32))
        )
        return envs

    kept = [play(4)]  # the first of its shape compiles
    jax.monitoring.register_event_duration_secs_listener(count)
    try:
        kept += [play(4) for _ in range(20)]
        assert compiled == []
        kept.append(play(5))  # another shape is another program
        assert compiled != []
    finally:
        jax.monitoring.unregister_event_duration_listener(count)
    # Each handle still steps its own env's games.
    a, b = kept[1], kept[2]
    ha, _, step = a.xla()
    hb, _, _ = b.xla()
    before = b._batch.observations()
    jax.block_until_ready(step(ha, jnp.ones(4, jnp.int32)))
    assert np.array_equal(b._batch.observations(), before)
    jax.block_until_ready(step(hb, jnp.ones(4, jnp.int32)))
    assert not np.array_equal(b._batch.observations(), before)


def test_import_gapbird_never_imports_jax() -> None:
    code = "import sys, gapbird; gapbird.GapbirdVectorEnv(2).reset(seed=0); print('jax' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"

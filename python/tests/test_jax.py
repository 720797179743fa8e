"""The XLA handle (gapbird.jax): the same games inside jit as in the vector
env's Python loop, and errors that name the fault instead of a crash."""

from __future__ import annotations

import subprocess
import sys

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
    envs.reset(seed=1)
    other.reset(seed=1)
    handle, _, step = envs.xla()
    other_handle, _, other_step = other.xla()
    jitted = jax.jit(step)
    cases = [
        (jitted, handle, jnp.array([0, 1, 2, 0], jnp.int32), "game 2's action is 2; expected 0 or 1"),
        (jitted, handle, jnp.array([0, -1, 0, 0], jnp.int8), "game 1's action is -1"),
        (jitted, other_handle, jnp.zeros(4, jnp.int32), "the handle is env"),
    ]
    for call, h, actions, message in cases:
        with pytest.raises(jax.errors.JaxRuntimeError, match=message):
            jax.block_until_ready(call(h, actions))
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


def test_the_handle_needs_next_step_autoreset_and_a_first_reset() -> None:
    from gymnasium.vector import AutoresetMode

    same = gapbird.GapbirdVectorEnv(2, autoreset_mode=AutoresetMode.SAME_STEP)
    same.reset(seed=0)
    with pytest.raises(ValueError, match="next-step autoreset"):
        same.xla()
    import gymnasium as gym

    with pytest.raises(gym.error.ResetNeeded):
        gapbird.GapbirdVectorEnv(2).xla()


def test_import_gapbird_never_imports_jax() -> None:
    code = "import sys, gapbird; gapbird.GapbirdVectorEnv(2).reset(seed=0); print('jax' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"

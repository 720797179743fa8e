"""The C++ batch inside ``jax.jit``: an XLA handle on a :class:`GapbirdVectorEnv`.

``handle, reset, step = envs.xla()`` gives two functions that JAX traces like
any other::

    handle, (obs, info) = reset(handle)
    handle, (obs, reward, terminated, truncated, info) = step(handle, actions)

Both are XLA FFI calls (CPU) to handlers in the extension: the games step on
the batch's own threads, without the interpreter lock, as one operation of
the jitted program. Each call takes the handle and returns it anew, so that
XLA keeps the calls in the order the program makes them (and never drops
one: they are marked as having side effects). ``jax.lax.scan`` and
``jax.lax.while_loop`` carry the handle like any other value.

The games are the env's: Python's calls and the handle's take turns on the
same batch. ``reset`` restarts every game as the env's last Python ``reset``
seeded it (so ``envs.reset(seed=s)`` then a jitted rollout from ``reset``
replays the same games as a Python loop from ``envs.reset(seed=s)``); ``step``
continues them under next-step autoreset, the vector env's default. ``info``
of a step holds the ended episodes' scores and tick counts
(``episode_score``, ``episode_ticks``, 0 for games that did not end) and the
mask of games that ended (``_episode``).

A call on a closed env, with another env's handle, with actions other than
0 and 1 or of the wrong shape ends the jitted call with an error naming the
fault (``jax.errors.JaxRuntimeError``; shapes and dtypes are checked when
tracing, as ``TypeError`` or ``ValueError``).

This module imports JAX; ``import gapbird`` never imports it. Install the
extra: ``pip install "gapbird[jax]"``.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import jax
import jax.numpy as jnp
import numpy as np

from . import _gapbird

if TYPE_CHECKING:
    from .envs import GapbirdVectorEnv

__all__ = ["xla", "Reset", "Step"]

Reset = Callable[[jax.Array], tuple[jax.Array, tuple[jax.Array, dict[str, jax.Array]]]]
Step = Callable[
    [jax.Array, jax.Array],
    tuple[jax.Array, tuple[jax.Array, jax.Array, jax.Array, jax.Array, dict[str, jax.Array]]],
]

_registered = False
_registering = threading.Lock()


def _register() -> None:
    """The handlers, registered with XLA once a process (for the CPU)."""
    global _registered
    with _registering:
        if not _registered:
            for name, capsule in _gapbird.xla_targets().items():
                jax.ffi.register_ffi_target(name, capsule, platform="cpu")
            _registered = True


def xla(envs: GapbirdVectorEnv) -> tuple[jax.Array, Reset, Step]:
    """``(handle, reset, step)`` on ``envs``'s games: see the module's text.

    Raises:
        ValueError: ``envs`` resets under same-step autoreset (the handle
            steps under next-step autoreset only), or is closed.
    """
    _register()
    batch = envs._batch
    env = batch.xla_id()
    n = envs.num_envs
    space = envs.single_observation_space
    assert space.shape is not None and space.dtype is not None
    obs = jax.ShapeDtypeStruct((n, *space.shape), jnp.dtype(space.dtype))
    handle_type = jax.ShapeDtypeStruct((), jnp.uint32)
    flag = jax.ShapeDtypeStruct((n,), jnp.bool_)
    reset_call = jax.ffi.ffi_call("gapbird_reset", (handle_type, obs), has_side_effect=True)
    step_call = jax.ffi.ffi_call(
        "gapbird_step",
        (
            handle_type,
            obs,
            jax.ShapeDtypeStruct((n,), jnp.float32),  # rewards
            flag,  # terminated
            flag,  # truncated
            jax.ShapeDtypeStruct((n,), jnp.float32),  # episode_score
            jax.ShapeDtypeStruct((n,), jnp.int32),  # episode_ticks
        ),
        has_side_effect=True,
    )
    attribute = np.int64(env)

    def reset(handle: jax.Array) -> tuple[jax.Array, tuple[jax.Array, dict[str, jax.Array]]]:
        new_handle, observations = reset_call(_checked_handle(handle), env=attribute)
        return new_handle, (observations, {})

    def step(
        handle: jax.Array, actions: Any
    ) -> tuple[jax.Array, tuple[jax.Array, jax.Array, jax.Array, jax.Array, dict[str, jax.Array]]]:
        actions = jnp.asarray(actions)
        if actions.shape != (n,):
            raise ValueError(f"step: expected actions of shape ({n},), one a game, given {actions.shape}")
        if not (jnp.issubdtype(actions.dtype, jnp.integer) or actions.dtype == jnp.bool_):
            raise TypeError(f"step: expected integer or bool actions, each 0 or 1, given {actions.dtype}")
        if actions.dtype not in (jnp.bool_, jnp.uint8, jnp.int8, jnp.int32, jnp.uint32, jnp.int64):
            actions = actions.astype(jnp.int32)
        new_handle, observations, rewards, terminated, truncated, scores, ticks = step_call(
            _checked_handle(handle), actions, env=attribute
        )
        info = {"episode_score": scores, "episode_ticks": ticks, "_episode": terminated | truncated}
        return new_handle, (observations, rewards, terminated, truncated, info)

    return jnp.uint32(env), reset, step


def _checked_handle(handle: Any) -> jax.Array:
    handle = jnp.asarray(handle)
    if handle.shape != () or handle.dtype != jnp.uint32:
        raise TypeError(f"expected the handle xla() returned (a uint32 scalar), given {handle.dtype}{handle.shape}")
    return handle

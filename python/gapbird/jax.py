"""The C++ batch inside ``jax.jit``: an XLA handle on a :class:`GapbirdVectorEnv`.

``handle, reset, step = envs.xla()`` gives two functions that JAX traces like
any other::

    handle, (obs, info) = reset(handle)                      # each game as it last started
    handle, (obs, info) = reset(handle, seed=s, mask=m)      # as the vector env's reset takes them
    handle, (obs, reward, terminated, truncated, info) = step(handle, actions)

Both are XLA FFI calls (CPU) to handlers in the extension: the games step on
the batch's own threads, without the interpreter lock, as one operation of
the jitted program. Each call takes the handle and returns it anew, so that
XLA keeps the calls in the order the program makes them (and never drops
one: they are marked as having side effects). ``jax.lax.scan`` and
``jax.lax.while_loop`` carry the handle like any other value.

The handle's value names the env, so the envs of one size and kind of
observation share the same two functions and one compiled program of each.

The games are the env's: Python's calls and the handle's take turns on the
same batch, and a Python call on the env first waits for the jitted work
that its thread dispatched (JAX runs it after the dispatching call returns),
so the games see the calls in the program's order. ``reset(handle)`` alone
restarts every game as its last reset (Python's or the handle's) started it,
so ``envs.reset(seed=s)`` then a jitted rollout from ``reset`` replays the
same games as a Python loop from ``envs.reset(seed=s)``. With ``seed``, as
the vector env's reset takes it: one integer (game i from seed + i) or one a
game, an array (traced too) or a sequence whose None entries leave those
games' draws going on. With ``mask`` (bool, one a game, traced too), only the
games in it restart; the others go on, their observations as their worlds
stand. ``step`` continues the games under next-step autoreset, the vector
env's default. ``info`` of a step holds the ended episodes' scores and tick
counts (``episode_score``, ``episode_ticks``, 0 for games that did not end)
and the mask of games that ended (``_episode``).

A call on a closed env, with the handle of an env whose games do not fit
the call, with actions other than 0 and 1 or seeds out of range ends the
jitted call with an error naming the fault (``jax.errors.JaxRuntimeError``;
shapes and dtypes are checked when tracing, as ``TypeError`` or
``ValueError``, and so are actions and seeds given as NumPy arrays or Python
values).

This module imports JAX; ``import gapbird`` never imports it. Install the
extra: ``pip install "gapbird[jax]"``.
"""

from __future__ import annotations

import functools
import threading
from collections.abc import Callable, Sequence
from typing import Any, Protocol

import jax
import jax.numpy as jnp
import numpy as np

from . import _gapbird
from .seeds import check_seeds

__all__ = ["xla", "Reset", "Step"]

ResetResult = tuple[jax.Array, tuple[jax.Array, dict[str, jax.Array]]]
StepResult = tuple[jax.Array, tuple[jax.Array, jax.Array, jax.Array, jax.Array, dict[str, jax.Array]]]


class Reset(Protocol):
    """``reset(handle, seed=None, mask=None) -> (handle, (obs, info))``."""

    def __call__(self, handle: jax.Array, seed: Any = None, mask: Any = None) -> ResetResult: ...


Step = Callable[[jax.Array, Any], StepResult]


class _Vector(Protocol):
    def xla(self) -> tuple[jax.Array, Reset, Step]: ...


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


def xla(envs: _Vector) -> tuple[jax.Array, Reset, Step]:
    """``envs.xla()``: ``(handle, reset, step)`` on ``envs``'s games (see the module's text).

    Raises:
        ValueError: ``envs`` resets under same-step autoreset (the handle
            steps under next-step autoreset only), or is closed.
    """
    return envs.xla()


def make_handle(
    batch: _gapbird.Batch, observation_shape: Sequence[int], observation_dtype: Any
) -> tuple[jax.Array, Reset, Step]:
    """The handle on ``batch``'s games and the functions of its size and kind
    of observation (what :meth:`GapbirdVectorEnv.xla` gives).

    Raises:
        ValueError: the batch is closed, or resets under same-step autoreset.
    """
    _register()
    env = batch.xla_id(_wait_for_jitted_work)
    reset, step = _functions(batch.size, tuple(int(d) for d in observation_shape), np.dtype(observation_dtype).str)
    return jnp.uint32(env), reset, step


def _wait_for_jitted_work() -> None:
    """What every Python call on an env with a handle does first: wait for
    the programs with effects (the handle's calls among them) that this
    thread dispatched, as ``jax.effects_barrier`` does.

    A program that failed has said so to whoever reads its results; the
    env's caller needs only that it is over. JAX keeps a failed program's
    token, and its barrier would raise that error at every later wait (every
    later call on the env): here each token is waited for, and then let go.
    """
    try:
        jax.effects_barrier()
    except jax.errors.JaxRuntimeError:
        from jax._src import dispatch  # the tokens the barrier waits for (JAX 0.4 to 0.12 at least)

        tokens = getattr(dispatch, "runtime_tokens", None)
        if tokens is None:  # a JAX that keeps them elsewhere: its barrier's error is all there is to say
            raise
        for token in [*tokens.current_tokens.values(), *tokens.output_runtime_tokens.values()]:
            try:
                token.block_until_ready()
            except jax.errors.JaxRuntimeError:
                pass  # that program's results carry its error
        tokens.clear()


@functools.cache
def _functions(n: int, shape: tuple[int, ...], dtype: str) -> tuple[Reset, Step]:
    """``reset`` and ``step`` for batches of ``n`` games of observations
    ``shape`` and ``dtype``: one pair, and one compiled program of each form
    of call, for every env of that size and kind."""
    obs = jax.ShapeDtypeStruct((n, *shape), jnp.dtype(dtype))
    handle_type = jax.ShapeDtypeStruct((), jnp.uint32)
    flags = jax.ShapeDtypeStruct((n,), jnp.bool_)
    reset_call = jax.ffi.ffi_call("gapbird_reset", (handle_type, obs), has_side_effect=True)
    step_call = jax.ffi.ffi_call(
        "gapbird_step",
        (
            handle_type,
            obs,
            jax.ShapeDtypeStruct((n,), jnp.float32),  # rewards
            flags,  # terminated
            flags,  # truncated
            jax.ShapeDtypeStruct((n,), jnp.float32),  # episode_score
            jax.ShapeDtypeStruct((n,), jnp.int32),  # episode_ticks
        ),
        has_side_effect=True,
    )
    every_game = np.ones(n, np.bool_)
    no_seeds = np.zeros((0,), np.uint32)

    @jax.jit
    def reset_program(handle: jax.Array, mask: jax.Array, seeds: jax.Array, seeded: jax.Array) -> ResetResult:
        new_handle, observations = reset_call(handle, mask, seeds, seeded)
        return new_handle, (observations, {})

    @jax.jit
    def step_program(handle: jax.Array, actions: jax.Array) -> StepResult:
        new_handle, observations, rewards, terminated, truncated, scores, ticks = step_call(handle, actions)
        info = {"episode_score": scores, "episode_ticks": ticks, "_episode": terminated | truncated}
        return new_handle, (observations, rewards, terminated, truncated, info)

    def reset(handle: jax.Array, seed: Any = None, mask: Any = None) -> ResetResult:
        if seed is None:
            seeds, seeded = no_seeds, every_game
        else:
            seeds, seeded = _seeds(seed, n)
        return reset_program(_checked_handle(handle), every_game if mask is None else _mask(mask, n), seeds, seeded)

    def step(handle: jax.Array, actions: Any) -> StepResult:
        return step_program(_checked_handle(handle), _actions(actions, n))

    return reset, step


def _checked_handle(handle: Any) -> jax.Array:
    handle = jnp.asarray(handle)
    if handle.shape != () or handle.dtype != jnp.uint32:
        raise TypeError(f"expected the handle xla() returned (a uint32 scalar), given {handle.dtype}{handle.shape}")
    return handle


def _actions(actions: Any, n: int) -> Any:
    """The actions of a step: a JAX array (traced or not) as it is, its values
    checked by the handler; anything else (a NumPy array, a list) checked
    here, values too, before JAX would narrow a 64-bit integer to 32 bits."""
    given = actions if isinstance(actions, jax.Array) else np.asarray(actions)
    if given.shape != (n,):
        raise ValueError(f"step: expected actions of shape ({n},), one a game, given {given.shape}")
    if not (jnp.issubdtype(given.dtype, jnp.integer) or given.dtype == jnp.bool_):
        raise TypeError(f"step: expected integer or bool actions, each 0 or 1, given {given.dtype}")
    if isinstance(given, jax.Array):
        return given
    return _gapbird.as_actions(given, [n], "step")


def _mask(mask: Any, n: int) -> Any:
    given = mask if isinstance(mask, jax.Array) else np.asarray(mask)
    if given.shape != (n,) or given.dtype != jnp.bool_:
        raise ValueError(f"reset: expected a bool mask of shape ({n},), one a game, given {given.dtype}{given.shape}")
    return given


def _seeds(seed: Any, n: int) -> tuple[Any, Any]:
    """A reset's seeds as the handler takes them, and which games have one.

    A JAX array (traced or not; one seed or one a game, any integer type) is
    passed as it is, its values checked by the handler. Python's and NumPy's
    seeds are checked here, as the vector env's reset checks them, and passed
    as uint32 (high, low) words: every seed fits, 64-bit types or not."""
    if isinstance(seed, jax.Array):
        if not jnp.issubdtype(seed.dtype, jnp.integer):
            raise TypeError(f"reset: expected integer seeds, given {seed.dtype}")
        if seed.shape not in ((), (n,)):
            raise ValueError(f"reset: expected one seed or {n}, one a game, given {seed.shape}")
        return seed.reshape(-1), np.ones(n, np.bool_)
    if isinstance(seed, np.ndarray) and seed.ndim == 0:
        seed = seed.item()
    checked = check_seeds(seed, n)
    values = [checked] if isinstance(checked, int) else [0 if s is None else s for s in checked]
    seeded = np.ones(n, np.bool_) if isinstance(checked, int) else np.array([s is not None for s in checked])
    wide = np.array(values, np.uint64)
    words = np.stack([(wide >> np.uint64(32)).astype(np.uint32), (wide & np.uint64(0xFFFFFFFF)).astype(np.uint32)], 1)
    return words, seeded

"""One round of PPO inside jit: collect a rollout, its advantages, the update.

``make_round(settings, step, optimizer)`` returns ``round(state) -> (state,
stats)``, a pure function the loop scans over and jits: the rollout is a
``lax.scan`` over the XLA handle's ``step`` (the C++ games step inside the
same compiled program as the policy), the update a scan over epochs and
minibatches.

The games reset on the step after an episode ends (next-step autoreset): that
step's action is unused and its reward 0, and its row holds the ended
episode's final observation. Such rows are not ``live``: they take no part in
the loss, but their value is what a cut episode bootstraps from (an episode
truncated at the tick limit is not a crash).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, NamedTuple

import jax
import jax.numpy as jnp
import optax

from . import networks
from .settings import Settings


class TrainState(NamedTuple):
    """Everything a run carries from one round to the next."""

    params: networks.Params
    opt_state: Any
    handle: jax.Array  # the games (the XLA handle)
    obs: jax.Array  # the games' current observations
    live: jax.Array  # False where the last step ended an episode: the next only resets the game
    key: jax.Array
    # Where the value (or the trunk's guess) reads the games' state vectors:
    # the same games in a second batch of state observations, stepped with
    # the same actions (the games do not depend on what is observed).
    state_handle: jax.Array | None = None
    state_obs: jax.Array | None = None


class Rows(NamedTuple):
    """A rollout, one row a step and a game (leading axes: step, game)."""

    obs: jax.Array
    action: jax.Array
    logp: jax.Array
    value: jax.Array
    reward: jax.Array
    terminated: jax.Array
    truncated: jax.Array
    live: jax.Array
    score: jax.Array  # the ended episode's score on its last row, else 0
    state_obs: jax.Array | None = None


class Stats(NamedTuple):
    """What a round reports: sums, so that rounds add up."""

    episodes: jax.Array
    score_sum: jax.Array
    policy_loss: jax.Array
    value_loss: jax.Array
    entropy: jax.Array
    clipped: jax.Array  # share of ratios outside the clip
    guess_loss: jax.Array  # the trunk's guess of the state vector, where it makes one (else 0)


def permutation(key: jax.Array, n: int) -> jax.Array:
    """A random order of 0..n-1 without a sort: a four-round Feistel network
    over the bits of the index, walked again for the few values past n.
    ``jax.random.permutation`` sorts, and XLA's CPU sort of a rollout's
    65,536 rows took four tenths of an update."""
    bits = max(2, (n - 1).bit_length())
    half = (bits + 1) // 2
    mask = jnp.uint32((1 << half) - 1)
    round_keys = jax.random.bits(key, (4,), jnp.uint32)

    def encrypt(x: jax.Array) -> jax.Array:
        left, right = x >> half, x & mask
        for k in range(4):
            f = (right * jnp.uint32(0x9E3779B1)) ^ round_keys[k]
            f = (f ^ (f >> 15)) * jnp.uint32(0x2C1B3C6D)
            left, right = right, left ^ ((f ^ (f >> 12)) & mask)
        return (left << half) | right

    order = encrypt(jnp.arange(n, dtype=jnp.uint32))
    order = jax.lax.while_loop(lambda y: jnp.any(y >= n), lambda y: jnp.where(y >= n, encrypt(y), y), order)
    return order.astype(jnp.int32)


def reward_scale(settings: Settings, frame_skip: int) -> float:
    """Rewards in units of a bird that never crashes: 0.1 a tick for ever,
    discounted, is worth 0.1 * frame_skip / (1 - gamma); returns lie in [0, 1]."""
    return (1.0 - settings.gamma) / (0.1 * frame_skip)


def make_collect(
    settings: Settings, step: Callable[..., Any], frame_skip: int, state_step: Callable[..., Any] | None = None
) -> Callable[[TrainState], tuple[TrainState, Rows]]:
    """``collect(state)``: every game steps ``rollout`` times under the policy."""
    n, t_len = settings.envs, settings.rollout
    scale = reward_scale(settings, frame_skip)

    def collect_step(state: TrainState, uniform: jax.Array) -> tuple[TrainState, Rows]:
        # Two actions: flap where the draw falls below the flap's probability.
        logits, value = networks.heads(settings, state.params, state.obs, state.state_obs)
        log_probs = jax.nn.log_softmax(logits)
        action = (uniform < jnp.exp(log_probs[:, 1])).astype(jnp.int32)
        logp = jnp.take_along_axis(log_probs, action[:, None], axis=1)[:, 0]
        handle, (obs, reward, terminated, truncated, info) = step(state.handle, action)
        state_handle, state_obs = state.state_handle, state.state_obs
        if state_step is not None:
            state_handle, (state_obs, *_) = state_step(state_handle, action)
        row = Rows(
            state.obs,
            action,
            logp,
            value,
            reward.astype(jnp.float32) * scale - settings.crash_cost * terminated,
            terminated,
            truncated,
            state.live,
            info["episode_score"].astype(jnp.float32),
            state.state_obs,
        )
        moved = state._replace(handle=handle, obs=obs, live=~(terminated | truncated), state_handle=state_handle)
        return moved._replace(state_obs=state_obs), row

    def collect(state: TrainState) -> tuple[TrainState, Rows]:
        # The rollout's draws at once: one generator call, not one a step.
        key, draws_key = jax.random.split(state.key)
        draws = jax.random.uniform(draws_key, (t_len, n))
        return jax.lax.scan(collect_step, state._replace(key=key), draws)

    return collect


def advantages(settings: Settings, rows: Rows, last_value: jax.Array) -> tuple[jax.Array, jax.Array]:
    """GAE backwards through the rollout: the advantages and the value targets.

    Row t + 1's value is the value of what step t led to; after an end that is
    the episode's final observation: a crash adds nothing more, a cut at the
    tick limit bootstraps from it."""

    def back(carry: tuple[jax.Array, jax.Array], row: tuple[jax.Array, ...]) -> tuple[Any, jax.Array]:
        advantage, next_value = carry
        reward, value, terminated, done = row
        delta = reward + settings.gamma * next_value * (1.0 - terminated) - value
        advantage = delta + settings.gamma * settings.gae_lambda * (1.0 - done) * advantage
        return (advantage, value), advantage

    ended = rows.terminated | rows.truncated
    _, adv = jax.lax.scan(
        back,
        (jnp.zeros_like(last_value), last_value),
        (rows.reward, rows.value, rows.terminated.astype(jnp.float32), ended.astype(jnp.float32)),
        reverse=True,
    )
    return adv, adv + rows.value


def clipped_loss(
    settings: Settings, params: networks.Params, batch: tuple[Any, ...]
) -> tuple[jax.Array, tuple[jax.Array, ...]]:
    """One minibatch's loss: the clipped policy objective on normalised
    advantages, the value's squared error and the entropy bonus, over the
    rows where the agent acted (``weight``)."""
    obs, action, old_logp, advantage, target, weight, state_obs = batch
    logits, value, guess = networks.heads_and_guess(settings, params, obs, state_obs)
    log_probs = jax.nn.log_softmax(logits)
    logp = jnp.take_along_axis(log_probs, action[:, None], axis=1)[:, 0]
    count = jnp.maximum(weight.sum(), 1.0)

    def mean_of(x: jax.Array) -> jax.Array:
        return (x * weight).sum() / count

    mean = mean_of(advantage)
    advantage = (advantage - mean) / (jnp.sqrt(mean_of((advantage - mean) ** 2)) + 1e-8)
    ratio = jnp.exp(logp - old_logp)
    clipped = jnp.clip(ratio, 1.0 - settings.clip, 1.0 + settings.clip)
    policy_loss = mean_of(-jnp.minimum(ratio * advantage, clipped * advantage))
    value_loss = mean_of(0.5 * (value - target) ** 2)
    entropy = mean_of(-(jnp.exp(log_probs) * log_probs).sum(-1))
    outside = mean_of((jnp.abs(ratio - 1.0) > settings.clip).astype(jnp.float32))
    total = policy_loss + settings.value_coef * value_loss - settings.entropy * entropy
    guess_loss = jnp.zeros(())
    if guess is not None:
        assert state_obs is not None
        guess_loss = mean_of(((guess - state_obs) ** 2).mean(-1))
        total = total + getattr(settings, "aux_coef", 0.0) * guess_loss
    return total, (policy_loss, value_loss, entropy, outside, guess_loss)


def make_update(
    settings: Settings, optimizer: optax.GradientTransformation
) -> Callable[[TrainState, Rows, jax.Array, jax.Array], tuple[TrainState, jax.Array]]:
    """``update(state, rows, advantages, targets)``: ``epochs`` passes over the
    rollout, each in a new order cut into ``minibatches``."""
    rows_count = settings.envs * settings.rollout
    per_minibatch = rows_count // settings.minibatches

    def update(state: TrainState, rows: Rows, adv: jax.Array, targets: jax.Array) -> tuple[TrainState, jax.Array]:
        flat = (
            rows.obs.reshape(rows_count, *rows.obs.shape[2:]),
            rows.action.reshape(-1),
            rows.logp.reshape(-1),
            adv.reshape(-1),
            targets.reshape(-1),
            rows.live.reshape(-1).astype(jnp.float32),
            None if rows.state_obs is None else rows.state_obs.reshape(rows_count, -1),
        )

        def minibatch(carry: tuple[Any, Any], batch: tuple[Any, ...]) -> tuple[Any, jax.Array]:
            params, opt_state = carry
            grads, parts = jax.grad(lambda p: clipped_loss(settings, p, batch), has_aux=True)(params)
            updates, opt_state = optimizer.update(grads, opt_state, params)
            return (optax.apply_updates(params, updates), opt_state), jnp.stack(parts)

        def epoch(carry: tuple[Any, Any, jax.Array], _: None) -> tuple[tuple[Any, Any, jax.Array], jax.Array]:
            params, opt_state, key = carry
            key, order_key = jax.random.split(key)
            order = permutation(order_key, rows_count)
            batches = tuple(
                None if x is None else x[order].reshape(settings.minibatches, per_minibatch, *x.shape[1:]) for x in flat
            )
            (params, opt_state), parts = jax.lax.scan(minibatch, (params, opt_state), batches)
            return (params, opt_state, key), parts.mean(0)

        (params, opt_state, key), parts = jax.lax.scan(
            epoch, (state.params, state.opt_state, state.key), None, settings.epochs
        )
        return state._replace(params=params, opt_state=opt_state, key=key), parts.mean(0)

    return update


def make_round(
    settings: Settings,
    step: Callable[..., Any],
    optimizer: optax.GradientTransformation,
    frame_skip: int,
    state_step: Callable[..., Any] | None = None,
) -> Callable[[TrainState, Any], tuple[TrainState, Stats]]:
    """``round(state, _)``: collect, advantages, update; what the loop scans."""
    collect = make_collect(settings, step, frame_skip, state_step)
    update = make_update(settings, optimizer)

    def one_round(state: TrainState, _: Any = None) -> tuple[TrainState, Stats]:
        state, rows = collect(state)
        last_value = networks.heads(settings, state.params, state.obs, state.state_obs)[1]
        adv, targets = advantages(settings, rows, last_value)
        state, parts = update(state, rows, adv, targets)
        ended = (rows.terminated | rows.truncated) & rows.live
        stats = Stats(ended.sum(), (rows.score * ended).sum(), *(parts[i] for i in range(5)))
        return state, stats

    return one_round


def optimizer(settings: Settings) -> optax.GradientTransformation:
    """Adam with the gradients' norm clipped; its rate falls linearly to 0 at
    the step budget (the schedule counts the optimiser's own steps)."""
    per_update = settings.epochs * settings.minibatches
    rate: float | optax.Schedule = settings.lr
    if settings.anneal_lr:
        rate = optax.linear_schedule(settings.lr, 0.0, settings.updates * per_update)
    return optax.chain(optax.clip_by_global_norm(settings.max_grad_norm), optax.adam(rate, eps=1e-5))

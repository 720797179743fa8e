"""The policy and value networks, as pure JAX functions over a dict of arrays.

State vector: actor and critic apart, each ``n -> hidden -> hidden -> out``
with ReLU. Grey frames: two convolutions and a dense layer, then the policy's
head; the value is, by ``critic``, a head on the same trunk or an MLP of the
games' state vectors, which training has beside the frames (the value is
not part of the agent: the actor alone plays). Weights start
orthogonal with zero biases (gain sqrt(2); 0.01 for the policy's head, 1 for
the value's), the usual start for PPO.

``export`` turns the actor into the layers of a ``gapbird.agent.Agent``,
which plays it with NumPy alone: the benchmark plays exactly that.
"""

from __future__ import annotations

import math
from typing import Any

import jax
import jax.numpy as jnp
import numpy as np

from gapbird import _gapbird, features
from gapbird import agent as agents
from gapbird.envs import observation_space

from .settings import CONVOLUTIONS, GreySettings, Settings, StateSettings

Params = dict[str, Any]
STATE_SIZE = len(_gapbird.OBSERVATION_NAMES)


def _dense(key: jax.Array, n_in: int, n_out: int, gain: float) -> dict[str, jax.Array]:
    w = jax.nn.initializers.orthogonal(gain)(key, (n_in, n_out), jnp.float32)
    return {"w": w, "b": jnp.zeros(n_out, jnp.float32)}


def _conv(key: jax.Array, c_in: int, c_out: int, k: int) -> dict[str, jax.Array]:
    # Orthogonal over the flattened window, as for a dense layer of k * k * c_in inputs.
    w = jax.nn.initializers.orthogonal(math.sqrt(2))(key, (k * k * c_in, c_out), jnp.float32)
    return {"w": w.reshape(k, k, c_in, c_out), "b": jnp.zeros(c_out, jnp.float32)}


def _mlp(key: jax.Array, sizes: list[int], last_gain: float) -> list[dict[str, jax.Array]]:
    keys = jax.random.split(key, len(sizes) - 1)
    return [
        _dense(k, n_in, n_out, last_gain if i == len(sizes) - 2 else math.sqrt(2))
        for i, (k, n_in, n_out) in enumerate(zip(keys, sizes[:-1], sizes[1:], strict=True))
    ]


def _run_mlp(layers: list[dict[str, jax.Array]], x: jax.Array) -> jax.Array:
    for layer in layers[:-1]:
        x = jax.nn.relu(x @ layer["w"] + layer["b"])
    return x @ layers[-1]["w"] + layers[-1]["b"]


def obs_shape(settings: Settings) -> tuple[int, ...]:
    """One game's observation shape under the settings."""
    space = observation_space(
        settings.obs_type, getattr(settings, "grey_size", (84, 84)), getattr(settings, "frame_stack", 1)
    )
    assert space.shape is not None
    return tuple(space.shape)


def init(key: jax.Array, settings: Settings) -> Params:
    """New weights for the settings' network."""
    shape = obs_shape(settings)
    if isinstance(settings, StateSettings):
        actor_key, critic_key = jax.random.split(key)
        n, h = shape[0] + features.added(settings.features), settings.hidden
        return {"actor": _mlp(actor_key, [n, h, h, 2], 0.01), "critic": _mlp(critic_key, [n, h, h, 1], 1.0)}
    assert isinstance(settings, GreySettings)
    keys = jax.random.split(key, 5)
    c_in = shape[0]
    convs = []
    for i, ((k, _), c_out) in enumerate(zip(CONVOLUTIONS, settings.channels, strict=True)):
        convs.append(_conv(keys[i], c_in, c_out, k))
        c_in = c_out
    flat = math.prod(settings.conv_output())
    params: Params = {"convs": convs, "dense": _dense(keys[2], flat, settings.hidden, math.sqrt(2))}
    if settings.actor == "guess":
        n, h = STATE_SIZE + features.added(settings.actor_features), settings.actor_hidden
        params["actor"] = _mlp(keys[3], [n, h, h, 2], 0.01)
    else:
        params["actor"] = _dense(keys[3], settings.hidden, 2, 0.01)
    critic_key, aux_key = jax.random.split(keys[4])
    if settings.critic == "state":
        n, h = STATE_SIZE + features.added(settings.critic_features), settings.critic_hidden
        params["critic"] = _mlp(critic_key, [n, h, h, 1], 1.0)
    else:
        params["critic"] = _dense(critic_key, settings.hidden, 1, 1.0)
    if settings.aux_coef > 0 or settings.actor == "guess":
        params["aux"] = _dense(aux_key, settings.hidden, STATE_SIZE, 1.0)
    return params


def _patches(x: jax.Array, k: int) -> jax.Array:
    """(N, H, W, C) to (N, H // k, W // k, k * k * C): the windows of a
    convolution whose stride is its kernel, which do not overlap, so they are
    a reshape, not a gather (the remainder is dropped, as a convolution drops it)."""
    n, h, w, c = x.shape
    h, w = h // k * k, w // k * k
    x = x[:, :h, :w].reshape(n, h // k, k, w // k, k, c).transpose(0, 1, 3, 2, 4, 5)
    return x.reshape(n, h // k, w // k, k * k * c)


def _trunk(params: Params, frames: jax.Array) -> jax.Array:
    # A convolution whose stride is its kernel is a matrix product over its
    # windows: channels last, one product a layer. XLA's CPU convolutions, and
    # their gradients inside a loop most of all, ran many times slower.
    x = frames.transpose(0, 2, 3, 1).astype(jnp.float32) * (1.0 / 255.0)
    for layer, (k, _) in zip(params["convs"], CONVOLUTIONS, strict=True):
        w = layer["w"]
        x = jax.nn.relu(_patches(x, k) @ w.reshape(-1, w.shape[-1]) + layer["b"])
    x = x.reshape(x.shape[0], -1)  # (height, width, channel) order
    return jax.nn.relu(x @ params["dense"]["w"] + params["dense"]["b"])


def heads(
    settings: Settings, params: Params, obs: jax.Array, critic_obs: jax.Array | None = None
) -> tuple[jax.Array, jax.Array]:
    """The policy's two logits and the value, for a batch of observations
    (and, where the value reads the state vector, the games' state vectors)."""
    logits, value, _ = heads_and_guess(settings, params, obs, critic_obs)
    return logits, value


def heads_and_guess(
    settings: Settings, params: Params, obs: jax.Array, critic_obs: jax.Array | None = None
) -> tuple[jax.Array, jax.Array, jax.Array | None]:
    """``heads``, and the trunk's guess of the state vector where it makes one."""
    if isinstance(settings, StateSettings):
        obs = features.apply(settings.features, obs, jnp)
        return _run_mlp(params["actor"], obs), _run_mlp(params["critic"], obs)[..., 0], None
    assert isinstance(settings, GreySettings)
    x = _trunk(params, obs)
    guess = x @ params["aux"]["w"] + params["aux"]["b"] if "aux" in params else None
    if settings.actor == "guess":
        assert guess is not None
        logits = _run_mlp(params["actor"], features.apply(settings.actor_features, guess, jnp))
    else:
        logits = x @ params["actor"]["w"] + params["actor"]["b"]
    if settings.critic == "state":
        assert critic_obs is not None, "a value of the state vector needs the games' state vectors"
        value = _run_mlp(params["critic"], features.apply(settings.critic_features, critic_obs, jnp))[..., 0]
    else:
        value = (x @ params["critic"]["w"] + params["critic"]["b"])[..., 0]
    return logits, value, guess


def export(params: Params, settings: Settings) -> agents.Agent:
    """The actor as the NumPy agent the benchmark plays (dense weights (out, in))."""
    weights: dict[str, np.ndarray] = {}
    layers: list[dict[str, Any]] = []

    def dense(name: str, layer: dict[str, Any], relu: bool, w: np.ndarray | None = None) -> None:
        weights[f"{name}_w"] = (np.asarray(layer["w"]) if w is None else w).T.copy()
        weights[f"{name}_b"] = np.asarray(layer["b"]).copy()
        layers.append({"type": "linear", "weight": f"{name}_w", "bias": f"{name}_b"})
        if relu:
            layers.append({"type": "relu"})

    if "convs" in params:
        for i, (layer, (_, stride)) in enumerate(zip(params["convs"], CONVOLUTIONS, strict=True)):
            weights[f"conv{i}_w"] = np.asarray(layer["w"]).transpose(3, 2, 0, 1).copy()  # HWIO -> OIHW
            weights[f"conv{i}_b"] = np.asarray(layer["b"]).copy()
            layers += [
                {"type": "conv", "weight": f"conv{i}_w", "bias": f"conv{i}_b", "stride": stride},
                {"type": "relu"},
            ]
        layers.append({"type": "flatten"})
        # The dense layer's inputs from (height, width, channel) to the agent's (channel, height, width).
        assert isinstance(settings, GreySettings)
        c, h, w = settings.conv_output()
        dense_w = np.asarray(params["dense"]["w"]).reshape(h, w, c, -1).transpose(2, 0, 1, 3).reshape(c * h * w, -1)
        dense("dense", params["dense"], True, dense_w)
        if settings.actor == "guess":
            # The trunk's guess of the state vector, then the state agent's MLP on it.
            dense("guess", params["aux"], False)
            if settings.actor_features != "none":
                layers.append({"type": "features", "name": settings.actor_features})
            for i, layer in enumerate(params["actor"]):
                dense(f"actor{i}", layer, i < len(params["actor"]) - 1)
        else:
            dense("actor", params["actor"], False)
        input_scale = 1.0 / 255.0
    else:
        if isinstance(settings, StateSettings) and settings.features != "none":
            layers.append({"type": "features", "name": settings.features})
        actor = params["actor"]
        for i, layer in enumerate(actor):
            dense(f"actor{i}", layer, i < len(actor) - 1)
        input_scale = 1.0
    return agents.Agent(
        layers=layers,
        weights=weights,
        obs_type=settings.obs_type,
        obs_shape=obs_shape(settings),
        input_scale=input_scale,
        env_options=settings.env_options(),
        env_id=settings.env_id,
    )

"""A trained agent, run with NumPy alone.

``policy.npz`` (written by ``python -m gapbird.train``) holds the policy
network's weights and, as JSON text, its layers in order; no code is pickled.
``load()`` gives the agent shipped with the package that reads the state
vector, ``load("grey")`` the one that reads grey frames (its convolutions
run in NumPy too); ``load(path)`` one of yours::

    import gymnasium as gym
    import gapbird, gapbird.agent
    agent = gapbird.agent.load()
    env = gym.make_vec(agent.env_id, num_envs=64, vectorization_mode="vector_entry_point",
                       **agent.env_options)
    obs, _ = env.reset(seed=1000)
    obs, *_ = env.step(agent.act(obs))

``act`` takes the greedy action, the argmax of the network's two logits
(ties to 0), so it decides as the trained network does, with NumPy alone.
"""

from __future__ import annotations

import json
import zipfile
import zlib
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

from gapbird import features, files

FORMAT = "gapbird-policy-1"
SHIPPED = {"state": "agent.npz", "grey": "grey.npz", "state-v1": "agent-v1.npz", "grey-v1": "grey-v1.npz"}
"""The agents shipped in the package's data, by the observations they read:
the benchmark's (``Gapbird-v2``), and ``Gapbird-v1``'s as ``-v1``, whose
baselines they are."""


def _conv2d(x: np.ndarray, weight: np.ndarray, bias: np.ndarray, stride: int) -> np.ndarray:
    # x (N, C, H, W), weight (O, C, K, K), no padding: each output pixel is the
    # dot product of the weights with the window under it.
    k = weight.shape[-1]
    windows = np.lib.stride_tricks.sliding_window_view(x, (k, k), axis=(2, 3))[:, :, ::stride, ::stride]
    out = np.tensordot(windows, weight, axes=([1, 4, 5], [1, 2, 3]))  # (N, H', W', O)
    return np.ascontiguousarray(out.transpose(0, 3, 1, 2)) + bias[None, :, None, None]


@dataclass
class Agent:
    """A policy network's layers with their weights (float32)."""

    layers: list[dict[str, Any]]
    weights: dict[str, np.ndarray]
    obs_type: str = "state"
    obs_shape: tuple[int, ...] = (18,)
    input_scale: float = 1.0
    env_options: dict[str, Any] = field(default_factory=dict)
    """What to give an env so that its observations are the ones this agent
    reads, e.g. ``{"obs_type": "state"}``: what an agent observes, no rule."""
    env_id: str | None = None
    """The id it was trained under (``Gapbird-v2``, ...): the rules it plays by.
    None for a file of 0.3.0, which recorded the protocol's settings instead."""

    def logits(self, observations: npt.ArrayLike) -> np.ndarray:
        """The network's two logits for a batch (N, *obs_shape) of observations."""
        x = np.asarray(observations, dtype=np.float32)
        if self.input_scale != 1.0:
            x = x * np.float32(self.input_scale)
        for layer in self.layers:
            kind = layer["type"]
            if kind == "linear":
                x = x @ self.weights[layer["weight"]].T + self.weights[layer["bias"]]
            elif kind == "conv":
                x = _conv2d(x, self.weights[layer["weight"]], self.weights[layer["bias"]], int(layer["stride"]))
            elif kind == "tanh":
                x = np.tanh(x)
            elif kind == "relu":
                x = np.maximum(x, np.float32(0))
            elif kind == "avgpool":
                k = int(layer["size"])
                n, c, h, w = x.shape
                x = x[:, :, : h // k * k, : w // k * k].reshape(n, c, h // k, k, w // k, k).mean(axis=(3, 5))
            elif kind == "flatten":
                x = x.reshape(len(x), -1)
            elif kind == "features":
                x = features.apply(str(layer["name"]), x, np)
            else:
                raise ValueError(f"policy: unknown layer type {kind!r}")
        return x

    def act(self, observations: npt.ArrayLike) -> npt.NDArray[np.uint8]:
        """Actions (uint8 0/1) for a batch of observations; for one
        observation, a 0-d array."""
        x = np.asarray(observations)
        one = x.shape == self.obs_shape
        logits = self.logits(x[None] if one else x)
        actions = (logits[:, 1] > logits[:, 0]).astype(np.uint8)
        return actions[0] if one else actions

    __call__ = act


def save(path: str | Path, agent: Agent) -> None:
    """Writes ``agent`` as an npz of arrays and one JSON text (no pickles),
    whole or not at all: a file at ``path`` before stays intact if the write
    fails. As with ``numpy.savez``, ``.npz`` is added to a name without it."""
    meta = {
        "format": FORMAT,
        "obs_type": agent.obs_type,
        "obs_shape": list(agent.obs_shape),
        "input_scale": agent.input_scale,
        "env_options": agent.env_options,
        "env_id": agent.env_id,
        "layers": agent.layers,
    }
    arrays: dict[str, Any] = {name: np.asarray(w, dtype=np.float32) for name, w in agent.weights.items()}
    arrays["meta"] = np.array(json.dumps(meta))
    target = Path(path)
    if not str(target).endswith(".npz"):
        target = Path(f"{target}.npz")
    with files.replacing(target) as out:
        np.savez_compressed(out, **arrays)


def load(path: str | Path | None = None) -> Agent:
    """The agent in the policy file ``path``; or a shipped agent: ``"state"``
    (also without ``path``) or ``"grey"``, or v1's ``"state-v1"`` and
    ``"grey-v1"`` (a file of such a name is read as ``./state``, ...)."""
    if path is None or (isinstance(path, str) and path in SHIPPED):
        with resources.as_file(resources.files("gapbird") / "data" / SHIPPED[path or "state"]) as shipped:
            return _read(shipped)
    return _read(Path(path))


def _read(path: Path) -> Agent:
    # A file that cannot be opened is the system's OSError, which names it; a
    # file that opens but holds no usable policy is a ValueError naming it.
    with open(path, "rb") as file:
        try:
            return _parse(file)
        except (ValueError, KeyError, IndexError, TypeError, EOFError, zipfile.BadZipFile, zlib.error) as e:
            reason = f"no {e} entry" if isinstance(e, KeyError) else str(e)
            raise ValueError(f"{path}: not a usable policy file ({FORMAT}): {reason}") from e


def _parse(file: BinaryIO) -> Agent:
    if file.read(4) != b"PK\x03\x04":
        raise ValueError("not an npz archive")
    file.seek(0)
    with np.load(file, allow_pickle=False) as npz:
        if "meta" not in npz.files:
            raise ValueError("no meta entry (its layers as JSON text)")
        meta = json.loads(str(npz["meta"]))
        if not isinstance(meta, dict):
            raise ValueError("its meta entry is not a JSON object")
        if meta.get("format") != FORMAT:
            raise ValueError(f"format {meta.get('format')!r}")
        weights = {name: npz[name].astype(np.float32) for name in npz.files if name != "meta"}
    for name, weight in weights.items():
        if not np.all(np.isfinite(weight)):
            raise ValueError(f"its weights {name!r} hold NaN or infinite values")
    obs_type = meta.get("obs_type", meta.get("obs"))  # "obs" in the files of 0.2.0
    if not isinstance(obs_type, str):
        raise ValueError(f"obs_type {obs_type!r}, not a name")
    env_options = dict(meta.get("env_options", {}))
    for key, value in env_options.items():
        if isinstance(value, list):
            env_options[key] = tuple(value)
    env_id = meta.get("env_id")
    if "env_id" not in meta:
        # A file of 0.3.0 recorded its protocol's settings beside what it
        # observes: the id they make, and only what it observes kept.
        from gapbird.protocol import OBSERVED, id_of_options

        env_id = id_of_options(env_options)
        env_options = {k: v for k, v in env_options.items() if k in OBSERVED}
    agent = Agent(
        layers=list(meta["layers"]),
        weights=weights,
        obs_type=obs_type,
        obs_shape=tuple(int(n) for n in meta["obs_shape"]),
        input_scale=float(meta.get("input_scale", 1.0)),
        env_options=env_options,
        env_id=env_id,
    )
    # The layers and weights make a network only if one observation goes
    # through them to two finite logits: found now, not in the first game.
    if not all(n > 0 for n in agent.obs_shape) or not np.isfinite(agent.input_scale):
        raise ValueError(f"obs_shape {agent.obs_shape} and input_scale {agent.input_scale} make no input")
    try:
        logits = agent.logits(np.zeros((1, *agent.obs_shape), dtype=np.float32))
    except (ValueError, IndexError, TypeError) as e:
        raise ValueError(f"its layers and weights make no network of observations {agent.obs_shape}: {e}") from e
    if logits.shape != (1, 2) or not np.all(np.isfinite(logits)):
        raise ValueError(f"its layers map an observation {agent.obs_shape} to {logits.shape[1:]}, not two logits")
    return agent

"""Gapbird on a Ray cluster: rollouts spread over actors, each owning one C++
batch of games, and the environment registered for RLlib.

    pip install ".[ray]"

    import ray, gapbird.ray
    ray.init()                      # one machine; or ray.init(address="auto") on a cluster
    result = gapbird.ray.rollout(policy=my_policy, steps=1000, envs_per_shard=256, shards=8, seed=0)

Nodes that do not have the package get it with the job: the wheel
(scripts/wheel, manylinux: no compiler needed) in the job's runtime
environment (the driver has the same wheel installed). Ray installs it on
each node once, with numpy and Gymnasium, and runs the job's workers there::

    wheel = "/shared/gapbird-0.1.0-cp311-cp311-manylinux_2_36_x86_64.whl"
    ray.init(address="auto", runtime_env={"pip": [wheel]})        # a path (or URL) every node reads
    ray.init(address="auto", runtime_env={"py_modules": [wheel]}) # or uploaded with the job

The nodes need Ray with its runtime environments (``pip install
"ray[default]"``) of the driver's version, under the same Python version as
the wheel's; with "py_modules" each node installs the wheel with the ``pip``
on its PATH, which must be that Python's.

The work is cut into shards: shard j is one batch of `envs_per_shard` games
seeded with seed + j * envs_per_shard (game g of the whole rollout is seeded
with seed + g, as in one big batch), stepped `steps` times. Shards go to
actors (one per CPU of the cluster by default, spread over the nodes); each
result is kept by its shard's number, so where a shard ran changes nothing:
the same seeds give the same episodes in the driver's process, in a local
actor or on another node. An actor or node that dies mid-shard is replaced
and the shard run again, a bounded number of times; the result says what was
redone.
"""

from __future__ import annotations

import time
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import ray

from gapbird import _gapbird
from gapbird.envs import MAX_SEED, GapbirdEnv, check_actions, check_int, new_batch
from gapbird.envs import SETTINGS as GAME_SETTINGS

Policy = Callable[[np.ndarray], np.ndarray]
"""Observations of a shard's games, shape (envs, ...), to their actions (0 or 1)."""


@dataclass(frozen=True)
class Shard:
    index: int
    seed: int
    envs: int
    steps: int


@dataclass
class RolloutResult:
    """Everything the games did, shards side by side along the games' axis.

    ``observations[t]`` is what the games saw before step t (so t = 0 is the
    first observation after the reset, and ``observations[steps]`` what they
    see after the last step), ``actions[t]`` what they did, and
    ``rewards``, ``terminated``, ``truncated`` what step t gave. Games reset on
    the step after an end (next-step autoreset: that step's action is unused,
    its reward 0). ``episodes`` lists every episode that ended: the game's
    number, the step at which it ended, its score and its final printed world.
    """

    observations: np.ndarray
    actions: np.ndarray
    rewards: np.ndarray
    terminated: np.ndarray
    truncated: np.ndarray
    episode_game: np.ndarray
    episode_step: np.ndarray
    episode_score: np.ndarray
    final_states: list[str]
    redone: list[tuple[int, str]] = field(default_factory=list)
    """(shard, why) for every shard that had to be run again."""
    shard_nodes: list[str] = field(default_factory=list)
    """The Ray node each shard's kept result came from ("local" in-process)."""


# The settings a rollout passes to every batch: exactly the vector env's
# game settings, and the batch's threads.
SETTINGS = ("threads", *GAME_SETTINGS)


def check_settings(settings: dict[str, Any], where: str) -> dict[str, Any]:
    """The batch settings, every name known and every value checked now (a
    batch of one game is made and dropped), not in an actor later."""
    unknown = sorted(set(settings) - set(SETTINGS))
    if unknown:
        raise TypeError(f"{where}: unknown setting {unknown[0]!r}; the settings are {', '.join(SETTINGS)}")
    new_batch(1, **settings)
    return dict(settings)


def make_batch(envs: int, settings: dict[str, Any]) -> _gapbird.Batch:
    return new_batch(envs, **settings)


def run_shard(
    shard: Shard,
    settings: dict[str, Any],
    policy: Policy | None,
    actions: np.ndarray | None,
    batch: _gapbird.Batch | None = None,
) -> dict[str, Any]:
    """One shard, in this process: the same code an actor runs."""
    if batch is None or batch.size != shard.envs:
        batch = make_batch(shard.envs, settings)
    first = batch.reset(shard.seed)
    # C++ writes every step straight into these arrays: no array per step.
    observations = np.empty((shard.steps + 1,) + first.shape, dtype=first.dtype)
    observations[0] = first
    taken = np.zeros((shard.steps, shard.envs), dtype=np.uint8)
    rewards = np.empty((shard.steps, shard.envs), dtype=np.float64)
    terminated = np.empty((shard.steps, shard.envs), dtype=bool)
    truncated = np.empty((shard.steps, shard.envs), dtype=bool)
    episode_game: list[int] = []
    episode_step: list[int] = []
    episode_score: list[float] = []
    final_states: list[str] = []
    for t in range(shard.steps):
        if actions is not None:
            taken[t] = actions[t]  # checked whole before the rollout began
        elif policy is not None:
            taken[t] = check_actions(
                policy(observations[t]), shard.envs, f"shard {shard.index}, step {t}: the policy's actions"
            )
        batch.step_into(taken[t], observations[t + 1], rewards[t], terminated[t], truncated[t])
        ended = np.flatnonzero(terminated[t] | truncated[t])
        if ended.size:
            scores, _ = batch.scores_and_ticks()
            for i in ended:
                episode_game.append(int(i))
                episode_step.append(t)
                episode_score.append(float(scores[i]))
                final_states.append(str(batch.state(int(i))))
    return {
        "observations": observations,
        "actions": taken,
        "rewards": rewards,
        "terminated": terminated,
        "truncated": truncated,
        "episode_game": np.asarray(episode_game, dtype=np.int64),
        "episode_step": np.asarray(episode_step, dtype=np.int64),
        "episode_score": np.asarray(episode_score, dtype=np.float64),
        "final_states": final_states,
    }


@ray.remote(num_cpus=1)
class RolloutActor:
    """One C++ batch of games on a Ray worker; runs shards on it."""

    def __init__(self, settings: dict[str, Any]) -> None:
        self._settings = settings
        self._batch: _gapbird.Batch | None = None

    def run(self, shard: Shard, policy: Policy | None, actions: np.ndarray | None) -> dict[str, Any]:
        if self._batch is None or self._batch.size != shard.envs:
            self._batch = make_batch(shard.envs, self._settings)
        result = run_shard(shard, self._settings, policy, actions, self._batch)
        result["node"] = ray.get_runtime_context().get_node_id()
        return result

    def node(self) -> str:
        return ray.get_runtime_context().get_node_id()

    def pid(self) -> int:
        import os

        return os.getpid()


def shards_of(seed: int, shards: int, envs_per_shard: int, steps: int) -> list[Shard]:
    return [Shard(j, seed + j * envs_per_shard, envs_per_shard, steps) for j in range(shards)]


def _check_plan(steps: Any, envs_per_shard: Any, shards: Any, seed: Any) -> tuple[int, int, int, int]:
    steps = check_int("steps", steps, 0, 2**31 - 1)
    envs_per_shard = check_int("envs_per_shard", envs_per_shard, 1, 2**31 - 1)
    shards = check_int("shards", shards, 1, 2**31 - 1)
    # Game g of the rollout is seeded with seed + g.
    seed = check_int("seed", seed, 0, MAX_SEED - (shards * envs_per_shard - 1))
    return steps, envs_per_shard, shards, seed


def _check_given_actions(actions: Any, steps: int, games: int) -> np.ndarray:
    """Given actions: an array (steps, games) of integers or bools 0 and 1."""
    a = np.asarray(actions)
    if a.ndim != 2 or a.shape[0] < steps or a.shape[1] != games:
        raise ValueError(f"actions: expected an array of shape ({steps}, {games}) (steps, games), given {a.shape}")
    a = a[:steps]
    if a.dtype.kind not in "biu":
        raise TypeError(f"actions: expected integers or bools 0 and 1, given an array of {a.dtype}")
    bad = np.argwhere((a != 0) & (a != 1))
    if bad.size:
        t, g = bad[0]
        raise ValueError(f"actions: expected 0 (nothing) or 1 (flap); step {t}, game {g} was given {a[t, g]}")
    return a.astype(np.uint8)


def _slice_actions(actions: np.ndarray | None, shard: Shard) -> np.ndarray | None:
    if actions is None:
        return None
    start = shard.index * shard.envs
    return np.ascontiguousarray(actions[: shard.steps, start : start + shard.envs])


def _gather(results: Sequence[dict[str, Any]], shards: Sequence[Shard], redone: list[tuple[int, str]]) -> RolloutResult:
    cat = lambda key: np.concatenate([r[key] for r in results], axis=1)  # noqa: E731
    game = np.concatenate([r["episode_game"] + s.index * s.envs for r, s in zip(results, shards, strict=True)])
    step = np.concatenate([r["episode_step"] for r in results])
    score = np.concatenate([r["episode_score"] for r in results])
    states = [text for r in results for text in r["final_states"]]
    order = np.lexsort((game, step))  # by the step they ended at, then by game
    return RolloutResult(
        observations=cat("observations"),
        actions=cat("actions"),
        rewards=cat("rewards"),
        terminated=cat("terminated"),
        truncated=cat("truncated"),
        episode_game=game[order],
        episode_step=step[order],
        episode_score=score[order],
        final_states=[states[i] for i in order],
        redone=redone,
        shard_nodes=[r.get("node", "local") for r in results],
    )


def rollout_local(
    *,
    steps: int,
    envs_per_shard: int,
    shards: int = 1,
    seed: int = 0,
    policy: Policy | None = None,
    actions: np.ndarray | None = None,
    **settings: Any,
) -> RolloutResult:
    """The same rollout in this process, shard after shard (no Ray)."""
    if policy is not None and actions is not None:
        raise ValueError("rollout_local: give a policy or actions, not both")
    steps, envs_per_shard, shards, seed = _check_plan(steps, envs_per_shard, shards, seed)
    settings = check_settings(settings, "rollout_local")
    if actions is not None:
        actions = _check_given_actions(actions, steps, shards * envs_per_shard)
    plan = shards_of(seed, shards, envs_per_shard, steps)
    results = [run_shard(s, settings, policy, _slice_actions(actions, s)) for s in plan]
    return _gather(results, plan, [])


# Failures that mean "the place this ran is gone": the shard is run again
# elsewhere. Anything else (a policy that raises, bad actions) is the
# caller's and is raised at once.
_LOST = (
    ray.exceptions.RayActorError,
    ray.exceptions.WorkerCrashedError,
    ray.exceptions.NodeDiedError,
    ray.exceptions.ObjectLostError,
    ray.exceptions.OwnerDiedError,
)


def _cluster_cpus() -> int:
    return int(ray.cluster_resources().get("CPU", 0))


def _free_cpus() -> int:
    return int(ray.available_resources().get("CPU", 0))


def rollout(
    *,
    steps: int,
    envs_per_shard: int,
    shards: int | None = None,
    seed: int = 0,
    policy: Policy | None = None,
    actions: np.ndarray | None = None,
    num_actors: int | None = None,
    max_retries: int = 3,
    shard_timeout_s: float = 300.0,
    placement_timeout_s: float = 60.0,
    timeout_s: float = 3600.0,
    **settings: Any,
) -> RolloutResult:
    """Runs the rollout on the cluster Ray is connected to (``ray.init`` first).

    ``num_actors`` defaults to one per free CPU of the cluster; more than the
    cluster can place now are not started (a warning says so), since an
    actor that can never be placed would only sit idle. The actors are
    spread over the nodes (scheduling strategy SPREAD) and each holds one C++
    batch of ``envs_per_shard`` games on one thread. ``shards`` defaults to
    one per actor. ``policy`` (run inside the actors, so it must pickle) or
    ``actions`` (an array (steps, shards * envs_per_shard) of 0 and 1) give
    the actions; neither: no flaps. ``settings`` go to every batch and are
    those of the vector env: ``obs_type``, ``bonus``, ``max_episode_steps``,
    ``script``, ``grey_size``, ``frame_stack``, ``ceiling`` (an unknown name is a TypeError).

    A shard is handed only to an actor that has been placed and started, so
    waiting for a place counts against no shard's time; if no actor starts
    within ``placement_timeout_s``, a RuntimeError says so. A shard whose
    actor or node is lost (or that gives no result within
    ``shard_timeout_s``) is run again on another actor, at most
    ``max_retries`` times; a lost actor is replaced while the cluster has a
    CPU for it. Then, or when the whole rollout takes longer than
    ``timeout_s``, or when no CPU is left, a RuntimeError says what could not
    be done and why.
    """
    if not ray.is_initialized():
        raise RuntimeError("rollout: Ray is not initialised (call ray.init() first)")
    if policy is not None and actions is not None:
        raise ValueError("rollout: give a policy or actions, not both")
    # The cluster's free CPUs are reported a moment late (actors of a
    # previous call still going): wait for one a while before giving up.
    free = _free_cpus()
    waited_until = time.monotonic() + min(placement_timeout_s, 10.0)
    while free < 1 and time.monotonic() < waited_until:
        time.sleep(0.1)
        free = _free_cpus()
    if free < 1:
        raise RuntimeError(
            f"rollout: no CPU of the cluster is free for an actor (each takes one; "
            f"the cluster has {_cluster_cpus()}, all in use)"
        )
    if num_actors is None:
        num_actors = free
    else:
        num_actors = check_int("num_actors", num_actors, 1, 2**31 - 1)
        if num_actors > free:
            warnings.warn(
                f"rollout: {num_actors} actors asked for, but the cluster can place {free} now; running {free}",
                RuntimeWarning,
                stacklevel=2,
            )
            num_actors = free
    shards = shards if shards is not None else num_actors
    steps, envs_per_shard, shards, seed = _check_plan(steps, envs_per_shard, shards, seed)
    plan = shards_of(seed, shards, envs_per_shard, steps)
    if actions is not None:
        actions = _check_given_actions(actions, steps, shards * envs_per_shard)
    settings = check_settings(settings, "rollout")
    settings.setdefault("threads", 1)

    actors: list[Any] = []
    starting: dict[Any, Any] = {}  # an actor's first call (answered once placed) -> the actor
    placement_deadline = 0.0

    def new_actor() -> None:
        nonlocal placement_deadline
        actor = RolloutActor.options(scheduling_strategy="SPREAD").remote(settings)  # type: ignore[attr-defined]
        actors.append(actor)
        starting[actor.node.remote()] = actor
        placement_deadline = time.monotonic() + placement_timeout_s

    for _ in range(min(num_actors, shards)):
        new_actor()
    idle: list[Any] = []
    pending = list(plan)
    running: dict[Any, tuple[Shard, Any, float]] = {}
    results: dict[int, dict[str, Any]] = {}
    tries = {s.index: 0 for s in plan}
    redone: list[tuple[int, str]] = []
    policy_ref = ray.put(policy) if policy is not None else None
    deadline = time.monotonic() + timeout_s

    def drop(actor: Any) -> None:
        ray.kill(actor, no_restart=True)
        actors.remove(actor)
        if actor in idle:
            idle.remove(actor)
        for ref, a in list(starting.items()):
            if a is actor:
                del starting[ref]

    def lost(shard: Shard, actor: Any, why: str, cause: BaseException | None = None) -> None:
        tries[shard.index] += 1
        if tries[shard.index] > max_retries:
            raise RuntimeError(
                f"rollout: shard {shard.index} failed {tries[shard.index]} times; "
                f"the cluster cannot do it (last: {why})"
            ) from cause
        redone.append((shard.index, why))
        pending.insert(0, shard)
        drop(actor)
        # A new actor only where the cluster still has a CPU for it: one that
        # can never be placed would hold its shard for ever.
        if len(actors) < min(num_actors, _cluster_cpus()):
            new_actor()
        if not actors:
            raise RuntimeError(
                f"rollout: no CPU is left in the cluster to run shard {shard.index} (last failure: {why})"
            ) from cause

    try:
        while len(results) < len(plan):
            while pending and idle:
                shard = pending.pop(0)
                actor = idle.pop()
                ref = actor.run.remote(shard, policy_ref, _slice_actions(actions, shard))
                running[ref] = (shard, actor, time.monotonic() + shard_timeout_s)
            now = time.monotonic()
            if now >= deadline:
                raise RuntimeError(
                    f"rollout: not done within {timeout_s} s; "
                    f"shards still running: {sorted(s.index for s, _, _ in running.values())}"
                )
            if not running and not idle and now >= placement_deadline:
                raise RuntimeError(
                    f"rollout: none of {len(actors)} actors could be placed within "
                    f"{placement_timeout_s} s (the cluster has {_cluster_cpus()} CPUs, "
                    f"{_free_cpus()} free)"
                )
            waits = [deadline] + [d for _, _, d in running.values()]
            if starting and not running and not idle:
                waits.append(placement_deadline)
            wait_for = min(waits) - now
            done, _ = ray.wait(list(running) + list(starting), num_returns=1, timeout=max(wait_for, 0.0))
            for ref in done:
                if ref in starting:
                    actor = starting.pop(ref)
                    try:
                        ray.get(ref)
                    except _LOST:
                        drop(actor)
                        if len(actors) < min(num_actors, _cluster_cpus()):
                            new_actor()
                        continue
                    idle.append(actor)
                    continue
                shard, actor, _ = running.pop(ref)
                try:
                    result = ray.get(ref)
                except _LOST as failure:
                    first_line = str(failure).splitlines()[0] if str(failure) else ""
                    lost(shard, actor, f"{type(failure).__name__}: {first_line}", failure)
                    continue
                if shard.index not in results:  # never twice
                    results[shard.index] = result
                idle.append(actor)
            if not actors:
                raise RuntimeError("rollout: no CPU is left in the cluster for an actor")
            now = time.monotonic()
            for ref, (shard, actor, shard_deadline) in list(running.items()):
                if now >= shard_deadline:
                    del running[ref]
                    lost(shard, actor, f"no result within {shard_timeout_s} s")
    finally:
        for actor in actors:
            ray.kill(actor, no_restart=True)
    return _gather([results[s.index] for s in plan], plan, redone)


def register_rllib(name: str = "Gapbird-v0", **defaults: Any) -> str:
    """Registers the environment with Ray Tune under ``name``, so an RLlib
    config can name it (``config.environment("Gapbird-v0", env_config={...})``)
    and its env runners make it on any node; returns the name. ``defaults``
    are GapbirdEnv settings that an ``env_config`` may override, e.g.
    ``register_rllib("Gapbird-Ceiling-v0", ceiling=True)``."""
    from ray.tune.registry import register_env

    register_env(name, lambda env_config: GapbirdEnv(**(defaults | dict(env_config))))
    return name

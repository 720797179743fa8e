"""Gapbird on a Ray cluster: rollouts spread over actors, each owning one C++
batch of games, and the environment registered for RLlib.

    pip install ".[ray]"

    import ray, gapbird.ray
    ray.init()                      # one machine; or ray.init(address="auto") on a cluster
    result = gapbird.ray.rollout(policy=my_policy, steps=1000, envs_per_shard=256, shards=8, seed=0)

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
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Sequence

import numpy as np

import ray

from gapbird import _gapbird
from gapbird.envs import GapbirdEnv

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


def make_batch(envs: int, settings: dict[str, Any]) -> _gapbird.Batch:
    return _gapbird.Batch(envs, threads=settings.get("threads", 1),
                          obs_type=settings.get("obs_type", "state"),
                          bonus=settings.get("bonus", True),
                          tick_limit=settings.get("max_ticks", 100_000),
                          script=settings.get("script"))


def run_shard(shard: Shard, settings: dict[str, Any], policy: Optional[Policy],
              actions: Optional[np.ndarray], batch: Optional[_gapbird.Batch] = None) -> dict[str, Any]:
    """One shard, in this process: the same code an actor runs."""
    if batch is None or batch.size != shard.envs:
        batch = make_batch(shard.envs, settings)
    first = batch.reset(shard.seed)
    # C++ writes every step straight into these arrays: no array per step.
    observations = np.empty((shard.steps + 1,) + first.shape, dtype=first.dtype)
    observations[0] = first
    taken = np.zeros((shard.steps, shard.envs), dtype=np.uint8)
    rewards = np.empty((shard.steps, shard.envs), dtype=np.float32)
    terminated = np.empty((shard.steps, shard.envs), dtype=bool)
    truncated = np.empty((shard.steps, shard.envs), dtype=bool)
    episode_game: list[int] = []
    episode_step: list[int] = []
    episode_score: list[float] = []
    final_states: list[str] = []
    for t in range(shard.steps):
        if actions is not None:
            taken[t] = actions[t]
        elif policy is not None:
            taken[t] = policy(observations[t])
        if taken[t].max(initial=0) > 1:
            raise ValueError(f"shard {shard.index}, step {t}: expected actions of 0 or 1")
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
        "observations": observations, "actions": taken, "rewards": rewards,
        "terminated": terminated, "truncated": truncated,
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
        self._batch: Optional[_gapbird.Batch] = None

    def run(self, shard: Shard, policy: Optional[Policy], actions: Optional[np.ndarray]) -> dict[str, Any]:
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


def _slice_actions(actions: Optional[np.ndarray], shard: Shard) -> Optional[np.ndarray]:
    if actions is None:
        return None
    start = shard.index * shard.envs
    return np.ascontiguousarray(actions[: shard.steps, start : start + shard.envs])


def _gather(results: Sequence[dict[str, Any]], shards: Sequence[Shard], redone: list[tuple[int, str]]) -> RolloutResult:
    cat = lambda key: np.concatenate([r[key] for r in results], axis=1)  # noqa: E731
    game = np.concatenate([r["episode_game"] + s.index * s.envs for r, s in zip(results, shards)])
    step = np.concatenate([r["episode_step"] for r in results])
    score = np.concatenate([r["episode_score"] for r in results])
    states = [text for r in results for text in r["final_states"]]
    order = np.lexsort((game, step))  # by the step they ended at, then by game
    return RolloutResult(
        observations=cat("observations"), actions=cat("actions"), rewards=cat("rewards"),
        terminated=cat("terminated"), truncated=cat("truncated"),
        episode_game=game[order], episode_step=step[order], episode_score=score[order],
        final_states=[states[i] for i in order], redone=redone,
        shard_nodes=[r.get("node", "local") for r in results])


def rollout_local(*, steps: int, envs_per_shard: int, shards: int = 1, seed: int = 0,
                  policy: Optional[Policy] = None, actions: Optional[np.ndarray] = None,
                  **settings: Any) -> RolloutResult:
    """The same rollout in this process, shard after shard (no Ray)."""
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


def rollout(*, steps: int, envs_per_shard: int, shards: Optional[int] = None, seed: int = 0,
            policy: Optional[Policy] = None, actions: Optional[np.ndarray] = None,
            num_actors: Optional[int] = None, max_retries: int = 3, shard_timeout_s: float = 300.0,
            timeout_s: float = 3600.0, **settings: Any) -> RolloutResult:
    """Runs the rollout on the cluster Ray is connected to (``ray.init`` first).

    ``num_actors`` defaults to one per CPU of the cluster; the actors are
    spread over the nodes (scheduling strategy SPREAD) and each holds one C++
    batch of ``envs_per_shard`` games on one thread. ``shards`` defaults to
    one per actor. ``policy`` (run inside the actors, so it must pickle) or
    ``actions`` (an array (steps, shards * envs_per_shard) of 0 and 1) give
    the actions; neither: no flaps. ``settings`` go to every batch:
    ``obs_type``, ``bonus``, ``max_ticks``, ``script``.

    A shard whose actor or node is lost (or that gives no result within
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
    num_actors = num_actors or max(1, _cluster_cpus())
    shards = shards or num_actors
    plan = shards_of(seed, shards, envs_per_shard, steps)
    if actions is not None:
        actions = np.asarray(actions)
        if actions.shape[0] < steps or actions.shape[1] != shards * envs_per_shard:
            raise ValueError(f"rollout: expected actions of shape ({steps}, {shards * envs_per_shard}), "
                             f"given {actions.shape}")
    settings = dict(settings)
    settings.setdefault("threads", 1)

    def new_actor():
        return RolloutActor.options(scheduling_strategy="SPREAD").remote(settings)

    actors = [new_actor() for _ in range(min(num_actors, shards))]
    idle = list(actors)
    pending = list(plan)
    running: dict[Any, tuple[Shard, Any, float]] = {}
    results: dict[int, dict[str, Any]] = {}
    tries = {s.index: 0 for s in plan}
    redone: list[tuple[int, str]] = []
    policy_ref = ray.put(policy) if policy is not None else None
    deadline = time.monotonic() + timeout_s

    def lost(shard: Shard, actor: Any, why: str, cause: Optional[BaseException] = None) -> None:
        tries[shard.index] += 1
        if tries[shard.index] > max_retries:
            raise RuntimeError(f"rollout: shard {shard.index} failed {tries[shard.index]} times; "
                               f"the cluster cannot do it (last: {why})") from cause
        redone.append((shard.index, why))
        pending.insert(0, shard)
        ray.kill(actor, no_restart=True)
        actors.remove(actor)
        if actor in idle:
            idle.remove(actor)
        # A new actor only where the cluster still has a CPU for it: one that
        # can never be placed would hold its shard for ever.
        if len(actors) < min(num_actors, _cluster_cpus()):
            replacement = new_actor()
            actors.append(replacement)
            idle.append(replacement)
        if not actors:
            raise RuntimeError(f"rollout: no CPU is left in the cluster to run shard {shard.index} "
                               f"(last failure: {why})") from cause

    try:
        while len(results) < len(plan):
            while pending and idle:
                shard = pending.pop(0)
                actor = idle.pop()
                ref = actor.run.remote(shard, policy_ref, _slice_actions(actions, shard))
                running[ref] = (shard, actor, time.monotonic() + shard_timeout_s)
            now = time.monotonic()
            if now >= deadline:
                raise RuntimeError(f"rollout: not done within {timeout_s} s; "
                                   f"shards still running: {sorted(s.index for s, _, _ in running.values())}")
            wait_for = min([deadline] + [d for _, _, d in running.values()]) - now
            done, _ = ray.wait(list(running), num_returns=1, timeout=max(wait_for, 0.0))
            for ref in done:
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
            now = time.monotonic()
            for ref, (shard, actor, shard_deadline) in list(running.items()):
                if now >= shard_deadline:
                    del running[ref]
                    lost(shard, actor, f"no result within {shard_timeout_s} s")
    finally:
        for actor in actors:
            ray.kill(actor, no_restart=True)
    return _gather([results[s.index] for s in plan], plan, redone)


def register_rllib(name: str = "Gapbird-v0") -> str:
    """Registers the environment with Ray Tune under ``name``, so an RLlib
    config can name it (``config.environment("Gapbird-v0", env_config={...})``)
    and its env runners make it on any node; returns the name."""
    from ray.tune.registry import register_env

    register_env(name, lambda env_config: GapbirdEnv(**dict(env_config)))
    return name

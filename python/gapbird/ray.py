"""Gapbird on a Ray cluster: rollouts spread over actors, each owning one C++
batch of games, and the environment registered for RLlib.

    import ray, gapbird.ray
    ray.init()                      # one machine; or ray.init(address="auto") on a cluster
    result = gapbird.ray.rollout(policy=my_policy, steps=1000, envs_per_shard=256, shards=8, seed=0)

Shard j is one batch of ``envs_per_shard`` games seeded from
seed + j * envs_per_shard, so where a shard ran changes nothing; an actor or
node lost mid-shard is replaced and the shard run again. docs/ray.md says how
to ship the package to nodes that do not have it, and what the nodes need.
"""

from __future__ import annotations

import time
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import ray

from gapbird import _gapbird
from gapbird.envs import ENV_IDS, MAX_SEED, GapbirdEnv, as_actions, check_int, new_batch
from gapbird.envs import SETTINGS as GAME_SETTINGS
from gapbird.protocol import DEFAULT_ENV_ID, OBSERVED, Policy, check_env_id, settings_of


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
    batch of one game is made and dropped), not in an actor later. An
    ``env_id`` among them stands for its protocol's settings; with one, only
    what the agent observes (and the threads) may be given beside it."""
    settings = dict(settings)
    if "env_id" in settings:
        env_id = check_env_id(settings.pop("env_id"))
        fixed = sorted(set(settings) - {*OBSERVED, "threads"})
        if fixed:
            raise ValueError(f"{where}: {env_id} fixes the rules; given {', '.join(fixed)}")
        settings = {**settings_of(env_id), **settings}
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
        outputs = (observations[t + 1], rewards[t], terminated[t], truncated[t])
        if actions is None and policy is not None:
            chosen = np.ascontiguousarray(policy(observations[t]))
            try:  # the batch checks the actions, as it does every step's
                batch.step_into(chosen, *outputs)
            except (TypeError, ValueError) as error:
                what = str(error).removeprefix("actions: ")
                raise type(error)(f"shard {shard.index}, step {t}: the policy's actions: {what}") from error
            taken[t] = chosen
        else:
            if actions is not None:
                taken[t] = actions[t]  # checked whole before the rollout began
            batch.step_into(taken[t], *outputs)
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
    """Given actions: an array (steps, games) of integers or bools 0 and 1, as
    uint8; rows past ``steps`` are left out."""
    a = np.asarray(actions)
    if a.ndim == 2 and a.shape[0] >= steps:
        a = a[:steps]
    return as_actions(a, (steps, games), "actions")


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


def _actors_to_start(num_actors: int | None, placement_timeout_s: float) -> int:
    """As many actors as asked for (one per free CPU by default), but no more
    than the cluster can place now: one that can never be placed would sit idle."""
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
        return free
    num_actors = check_int("num_actors", num_actors, 1, 2**31 - 1)
    if num_actors > free:
        warnings.warn(
            f"rollout: {num_actors} actors asked for, but the cluster can place {free} now; running {free}",
            RuntimeWarning,
            stacklevel=3,
        )
        return free
    return num_actors


class _Fleet:
    """One rollout's actors and shards: places actors, hands shards to the
    actors that have started, collects results and runs lost shards again."""

    def __init__(
        self,
        plan: list[Shard],
        settings: dict[str, Any],
        policy: Policy | None,
        actions: np.ndarray | None,
        num_actors: int,
        max_retries: int,
        shard_timeout_s: float,
        placement_timeout_s: float,
        timeout_s: float,
    ) -> None:
        self.plan, self.settings, self.policy, self.actions = plan, settings, policy, actions
        self.num_actors, self.max_retries = num_actors, max_retries
        self.shard_timeout_s = shard_timeout_s
        self.placement_timeout_s = placement_timeout_s
        self.timeout_s = timeout_s
        self.actors: list[Any] = []
        self.starting: dict[Any, Any] = {}  # an actor's first call (answered once placed) -> the actor
        self.placement_deadline = 0.0
        self.idle: list[Any] = []
        self.pending = list(plan)
        self.running: dict[Any, tuple[Shard, Any, float]] = {}  # a shard's call -> (shard, actor, deadline)
        self.results: dict[int, dict[str, Any]] = {}
        self.tries = {s.index: 0 for s in plan}
        self.redone: list[tuple[int, str]] = []
        self.policy_ref: Any = None
        self.deadline = 0.0

    def run(self) -> RolloutResult:
        try:
            self.place()
            self.policy_ref = ray.put(self.policy) if self.policy is not None else None
            self.deadline = time.monotonic() + self.timeout_s
            while len(self.results) < len(self.plan):
                self.start_shards()
                now = time.monotonic()
                self.check_time(now)
                self.collect(now)
                if not self.actors:
                    raise RuntimeError("rollout: no CPU is left in the cluster for an actor")
                self.expire()
        finally:
            for actor in self.actors:
                ray.kill(actor, no_restart=True)
        return _gather([self.results[s.index] for s in self.plan], self.plan, self.redone)

    def place(self) -> None:
        for _ in range(min(self.num_actors, len(self.plan))):
            self.new_actor()

    def new_actor(self) -> None:
        actor = RolloutActor.options(scheduling_strategy="SPREAD").remote(self.settings)  # type: ignore[attr-defined]
        self.actors.append(actor)
        self.starting[actor.node.remote()] = actor
        self.placement_deadline = time.monotonic() + self.placement_timeout_s

    def start_shards(self) -> None:
        """A shard only to an actor that has started: waiting for a place counts against no shard's time."""
        while self.pending and self.idle:
            shard = self.pending.pop(0)
            actor = self.idle.pop()
            ref = actor.run.remote(shard, self.policy_ref, _slice_actions(self.actions, shard))
            self.running[ref] = (shard, actor, time.monotonic() + self.shard_timeout_s)

    def check_time(self, now: float) -> None:
        if now >= self.deadline:
            raise RuntimeError(
                f"rollout: not done within {self.timeout_s} s; "
                f"shards still running: {sorted(s.index for s, _, _ in self.running.values())}"
            )
        if not self.running and not self.idle and now >= self.placement_deadline:
            raise RuntimeError(
                f"rollout: none of {len(self.actors)} actors could be placed within "
                f"{self.placement_timeout_s} s (the cluster has {_cluster_cpus()} CPUs, "
                f"{_free_cpus()} free)"
            )

    def collect(self, now: float) -> None:
        """Waits for the next answer (an actor placed, a shard done) or the nearest deadline."""
        waits = [self.deadline] + [d for _, _, d in self.running.values()]
        if self.starting and not self.running and not self.idle:
            waits.append(self.placement_deadline)
        wait_for = min(waits) - now
        done, _ = ray.wait(list(self.running) + list(self.starting), num_returns=1, timeout=max(wait_for, 0.0))
        for ref in done:
            if ref in self.starting:
                self.started(ref)
            else:
                self.finished(ref)

    def started(self, ref: Any) -> None:
        actor = self.starting.pop(ref)
        try:
            ray.get(ref)
        except _LOST:
            self.replace(actor)
            return
        self.idle.append(actor)

    def finished(self, ref: Any) -> None:
        shard, actor, _ = self.running.pop(ref)
        try:
            result = ray.get(ref)
        except _LOST as failure:
            first_line = str(failure).splitlines()[0] if str(failure) else ""
            self.retry(shard, actor, f"{type(failure).__name__}: {first_line}", failure)
            return
        if shard.index not in self.results:  # never twice
            self.results[shard.index] = result
        self.idle.append(actor)

    def expire(self) -> None:
        now = time.monotonic()
        for ref, (shard, actor, shard_deadline) in list(self.running.items()):
            if now >= shard_deadline:
                del self.running[ref]
                self.retry(shard, actor, f"no result within {self.shard_timeout_s} s")

    def retry(self, shard: Shard, actor: Any, why: str, cause: BaseException | None = None) -> None:
        """The shard goes back to the front of the queue, at most max_retries times; its actor is replaced."""
        self.tries[shard.index] += 1
        if self.tries[shard.index] > self.max_retries:
            raise RuntimeError(
                f"rollout: shard {shard.index} failed {self.tries[shard.index]} times; "
                f"the cluster cannot do it (last: {why})"
            ) from cause
        self.redone.append((shard.index, why))
        self.pending.insert(0, shard)
        self.replace(actor)
        if not self.actors:
            raise RuntimeError(
                f"rollout: no CPU is left in the cluster to run shard {shard.index} (last failure: {why})"
            ) from cause

    def replace(self, actor: Any) -> None:
        """Drops a lost actor, and starts another while the cluster has a CPU for it:
        one that can never be placed would hold its shard for ever."""
        ray.kill(actor, no_restart=True)
        self.actors.remove(actor)
        if actor in self.idle:
            self.idle.remove(actor)
        for ref, a in list(self.starting.items()):
            if a is actor:
                del self.starting[ref]
        if len(self.actors) < min(self.num_actors, _cluster_cpus()):
            self.new_actor()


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
    the actions; neither: no flaps. ``settings`` go to every batch: an
    ``env_id`` (a registered id, its protocol's settings) and what the agent
    observes, or any of the vector env's game settings (``obs_type``,
    ``bonus``, ``script``, ``max_episode_ticks``, ...; an unknown name is a TypeError).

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
    num_actors = _actors_to_start(num_actors, placement_timeout_s)
    shards = shards if shards is not None else num_actors
    steps, envs_per_shard, shards, seed = _check_plan(steps, envs_per_shard, shards, seed)
    plan = shards_of(seed, shards, envs_per_shard, steps)
    if actions is not None:
        actions = _check_given_actions(actions, steps, shards * envs_per_shard)
    settings = check_settings(settings, "rollout")
    settings.setdefault("threads", 1)
    fleet = _Fleet(
        plan, settings, policy, actions, num_actors, max_retries, shard_timeout_s, placement_timeout_s, timeout_s
    )
    return fleet.run()


def register_rllib(name: str = DEFAULT_ENV_ID, **defaults: Any) -> str:
    """Registers the environment with Ray Tune under ``name``, so an RLlib
    config can name it (``config.environment("Gapbird-v2", env_config={...})``)
    and its env runners make it on any node; returns the name. A registered
    id's name brings its protocol's settings; ``defaults`` are further
    GapbirdEnv settings (what the agent observes, for an id) that an
    ``env_config`` may override, e.g. ``register_rllib("Gapbird-v2", obs_type="grey")``."""
    from ray.tune.registry import register_env

    base = settings_of(name) if name in ENV_IDS else {}
    register_env(name, lambda env_config: GapbirdEnv(**(base | defaults | dict(env_config))))
    return name

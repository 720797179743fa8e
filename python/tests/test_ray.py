"""gapbird.ray on a two-node Ray cluster on this machine (Ray's own test
cluster, loopback only): actors on both nodes, the same episodes as a run in
this process, a killed actor and a removed node with nothing lost or
duplicated, and one RLlib training iteration. Every test shuts Ray and its
processes down, whatever happens."""

from __future__ import annotations

import os
import signal
import threading
import time
from pathlib import Path

import numpy as np
import pytest

# Everything on loopback: with this Ray takes 127.0.0.1 as every node's
# address (and the driver's), instead of the machine's network address.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

# scripts/test installs the Ray extra and sets GAPBIRD_REQUIRE_RAY: there a
# missing Ray is a failure, not a skip.
if os.environ.get("GAPBIRD_REQUIRE_RAY"):
    import ray
else:
    ray = pytest.importorskip("ray", reason="the Ray extra is not installed (pip install '.[ray]')")
from conftest import assert_same_rollout  # noqa: E402
from ray.cluster_utils import Cluster  # noqa: E402

pytestmark = pytest.mark.slow  # clusters of two nodes: scripts/test quick leaves them out

import gapbird.ray as gray  # noqa: E402
from gapbird import pilot  # noqa: E402

# The policies below travel to the actors by value: the workers cannot import
# this test module.
ray.cloudpickle.register_pickle_by_value(__import__(__name__))
LOOPBACK = "127.0.0.1"
SECOND_LOOPBACK = "127.0.0.2"  # the worker node: loopback too, but not the driver's


def marking_pilot(marks: Path, delay: float = 0.004):
    """The pilot, slowed down (a shard of 300 steps takes 300 x `delay`: time
    to lose it on the way), leaving the number of the process it runs in under
    `marks`."""

    def policy(obs: np.ndarray) -> np.ndarray:
        (marks / str(os.getpid())).touch()
        time.sleep(delay)
        return pilot(obs)

    return policy


PLAN = dict(steps=300, envs_per_shard=16, shards=6, seed=900, max_episode_ticks=250)


@pytest.fixture
def two_nodes():
    cluster = Cluster(
        initialize_head=True, head_node_args={"num_cpus": 1, "include_dashboard": False, "node_ip_address": LOOPBACK}
    )
    worker = cluster.add_node(num_cpus=1, node_ip_address=SECOND_LOOPBACK)
    try:
        ray.init(address=cluster.address, log_to_driver=False)
        cluster.wait_for_nodes()
        yield cluster, worker
    finally:
        ray.shutdown()
        cluster.shutdown()


def test_actors_on_both_nodes_give_the_local_runs_episodes(two_nodes, tmp_path):
    # The slowed pilot: a shard takes long enough (6 s) that the second actor
    # has started, even on a busy machine, before the first could run them all.
    result = gray.rollout(policy=marking_pilot(tmp_path, delay=0.02), num_actors=2, **PLAN)
    assert len(set(result.shard_nodes)) == 2, "the shards should have run on both nodes"
    local = gray.rollout_local(policy=pilot, **PLAN)
    assert_same_rollout(result, local)
    assert len(local.final_states) > 20 and result.redone == []
    # Given actions instead of a policy: the same again.
    again = gray.rollout(actions=result.actions, num_actors=2, **PLAN)
    assert_same_rollout(again, local)


def test_a_killed_actor_and_a_removed_node_lose_and_repeat_nothing(two_nodes, tmp_path):
    cluster, worker = two_nodes
    local = gray.rollout_local(policy=pilot, **PLAN)
    outcome: dict[str, object] = {}

    def run():
        try:
            outcome["result"] = gray.rollout(policy=marking_pilot(tmp_path), num_actors=2, **PLAN)
        except BaseException as e:  # reported below
            outcome["error"] = e

    driver = threading.Thread(target=run)
    driver.start()
    deadline = time.monotonic() + 120
    while len(list(tmp_path.iterdir())) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    os.kill(int(next(tmp_path.iterdir()).name), signal.SIGKILL)  # an actor, mid-shard
    time.sleep(1.0)
    # Then the worker node goes, with whatever runs on it.
    cluster.remove_node(worker)
    driver.join(timeout=300)
    assert not driver.is_alive()
    assert "error" not in outcome, outcome.get("error")
    result = outcome["result"]
    # The killed actor's shard at least; the removed node's actor may have been between
    # shards or still starting (no shard is handed to an actor before it is placed).
    assert len(result.redone) >= 1, result.redone
    assert_same_rollout(result, local)


def test_more_actors_than_the_cluster_can_place_run_on_what_it_can(two_nodes):
    plan = dict(steps=20, envs_per_shard=16, shards=4, seed=5, max_episode_ticks=250)
    with pytest.warns(RuntimeWarning, match="4 actors asked for, but the cluster can place 2"):
        result = gray.rollout(policy=pilot, num_actors=4, **plan)
    assert_same_rollout(result, gray.rollout_local(policy=pilot, **plan))


def constant(value):
    return lambda obs: np.full(obs.shape[0], value)


@pytest.mark.parametrize(
    "policy, error",
    [
        (constant(0.7), TypeError),
        (constant(1.9), TypeError),
        (constant(257), ValueError),
        (constant(256), ValueError),
        (constant(np.nan), TypeError),
        (constant("1"), TypeError),
    ],
)
def test_a_policy_giving_other_actions_is_named_with_its_shard_and_step(policy, error):
    with pytest.raises(error, match="shard 0, step 0: the policy's actions"):
        gray.rollout_local(policy=policy, steps=3, envs_per_shard=4)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (dict(actions=np.full((3, 4), 0.5)), TypeError, "actions: expected an integer or bool array"),
        (dict(actions=np.full((3, 4), 257)), ValueError, "step 0, game 0 was given 257"),
        (dict(actions=np.zeros(4, np.uint8)), ValueError, r"actions: expected shape \(3, 4\), given \(4,\)"),
        (dict(steps=-1), ValueError, "steps: expected an integer from 0"),
        (dict(shards=0), ValueError, "shards: expected an integer from 1"),
        (dict(obs_typ="grey"), TypeError, "unknown setting 'obs_typ'"),
        (dict(max_episode_ticks=-1), ValueError, "max_episode_ticks"),
    ],
)
def test_rollout_arguments_are_checked_before_anything_runs(call, error, message):
    args = dict(steps=3, envs_per_shard=4) | call
    with pytest.raises(error, match=message):
        gray.rollout_local(**args)


def test_every_setting_reaches_the_rollouts_batches():
    result = gray.rollout_local(steps=2, envs_per_shard=3, obs_type="grey", grey_size=(12, 10))
    assert result.observations.shape == (3, 3, 1, 12, 10)


def test_a_clear_error_when_the_cluster_cannot_do_the_work():
    with pytest.raises(RuntimeError, match="ray.init"):
        gray.rollout(policy=pilot, **PLAN)


def test_one_rllib_training_iteration():
    from ray.rllib.algorithms.ppo import PPOConfig

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, _node_ip_address=LOOPBACK)
    try:
        name = gray.register_rllib()
        config = (
            PPOConfig()
            .environment(name, env_config={"max_episode_ticks": 500})
            .env_runners(num_env_runners=1, num_envs_per_env_runner=2, rollout_fragment_length=100)
            .training(train_batch_size=400, minibatch_size=100, num_epochs=1)
        )
        algo = config.build_algo()
        try:
            result = algo.train()
        finally:
            algo.stop()
        assert result["num_env_steps_sampled_lifetime"] >= 400
    finally:
        ray.shutdown()

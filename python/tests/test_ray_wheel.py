"""gapbird.ray on a cluster whose nodes do not have the package: a two-node
loopback cluster started from a Python with Ray but without gapbird (its
worker processes run that Python), and a driver whose job ships the wheel in
its runtime environment. Runs when scripts/test gives it the wheel
(GAPBIRD_WHEEL, made by scripts/wheel) and the nodes' Python
(GAPBIRD_RAY_NODE_PYTHON); the cluster is always shut down."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

WHEEL = os.environ.get("GAPBIRD_WHEEL", "")
NODE_PYTHON = os.environ.get("GAPBIRD_RAY_NODE_PYTHON", "")
pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(
        not (WHEEL and NODE_PYTHON),
        reason="needs a built wheel (GAPBIRD_WHEEL) and a Python with Ray but not gapbird "
        "(GAPBIRD_RAY_NODE_PYTHON); scripts/test gives both",
    ),
]
# Everything on loopback (as in test_ray.py): Ray then keeps 127.0.0.1 as the
# driver's address and the cluster's, instead of the machine's.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
ray = pytest.importorskip("ray", reason="the Ray extra is not installed (pip install '.[ray]')")

from conftest import assert_same_rollout  # noqa: E402

import gapbird  # noqa: E402
import gapbird.ray as gray  # noqa: E402
from gapbird.pilot import pilot  # noqa: E402

# Started in the nodes' Python: the head on 127.0.0.1, a second node on
# 127.0.0.2, each with a folder of its own for the job's environment (as on
# two machines; on one they would share it and build it at once); prints the
# address, runs until its standard input closes.
CLUSTER = """
import sys
from ray.cluster_utils import Cluster
cluster = Cluster(initialize_head=True, head_node_args={
    "num_cpus": 1, "include_dashboard": False, "node_ip_address": "127.0.0.1"})
cluster.add_node(num_cpus=1, node_ip_address="127.0.0.2", runtime_env_dir_name="runtime_resources_2")
try:
    cluster.wait_for_nodes()
    print(cluster.address, flush=True)
    sys.stdin.read()
finally:
    cluster.shutdown()
"""


@pytest.fixture
def cluster_without_gapbird():
    probe = subprocess.run([NODE_PYTHON, "-c", "import gapbird"], capture_output=True)
    assert probe.returncode != 0, f"{NODE_PYTHON} can import gapbird: the test would prove nothing"
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    head = subprocess.Popen(
        [NODE_PYTHON, "-c", CLUSTER],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env=env,
        text=True,
        start_new_session=True,
    )
    try:
        address = [""]
        reader = threading.Thread(target=lambda: address.__setitem__(0, head.stdout.readline().strip()))
        reader.start()
        reader.join(timeout=120)
        assert address[0], "the cluster did not come up in 2 minutes"
        yield address[0]
    finally:
        if ray.is_initialized():
            ray.shutdown()
        head.stdin.close()
        try:
            head.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(head.pid, signal.SIGKILL)
            head.wait()


@ray.remote(num_cpus=1)
def where_gapbird_comes_from() -> tuple[str, str, str]:
    import gapbird as installed

    return ray.get_runtime_context().get_node_id(), installed.__file__, sys.executable


# The two ways docs/ray.md gives: "pip" installs the wheel from a
# path every node can read, "py_modules" uploads it with the job.
@pytest.mark.parametrize("field", ["pip", "py_modules"])
def test_a_job_that_ships_the_wheel_runs_on_nodes_without_the_package(cluster_without_gapbird, field):
    ray.init(address=cluster_without_gapbird, runtime_env={field: [str(Path(WHEEL).resolve())]}, log_to_driver=False)
    nodes = [n["NodeID"] for n in ray.nodes() if n["Alive"]]
    assert len(nodes) == 2
    # On each node, gapbird is the wheel's, installed for this job: neither
    # the driver's copy nor anything of the nodes' own Python.
    from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

    seen = ray.get(
        [
            where_gapbird_comes_from.options(
                scheduling_strategy=NodeAffinitySchedulingStrategy(node, soft=False)
            ).remote()
            for node in nodes
        ],
        timeout=600,
    )
    assert sorted(node for node, _, _ in seen) == sorted(nodes)
    driver_package = str(Path(gapbird.__file__).parent)
    node_prefix = str(Path(NODE_PYTHON).parent.parent)
    for _, package, python in seen:
        assert "runtime_resources" in package, package
        assert not package.startswith(driver_package) and not package.startswith(node_prefix), package
        assert python != sys.executable, python

    # The probes' CPUs are back (the cluster's count of free CPUs follows a moment later).
    deadline = time.monotonic() + 60
    while ray.available_resources().get("CPU", 0) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    plan = dict(steps=200, envs_per_shard=64, shards=4, seed=300, max_episode_ticks=500)
    result = gray.rollout(policy=pilot, num_actors=2, **plan)
    local = gray.rollout_local(policy=pilot, **plan)
    assert_same_rollout(result, local)
    assert len(local.final_states) > 10
    assert "local" not in result.shard_nodes and result.redone == []

"""PPO in one jax.jit: the games' steps, the policy and the update in one
compiled program (the PureJaxRL manner), on Gapbird's C++ batch through its
XLA handle.

    pip install "gapbird[jax]"
    python examples/ppo_jax.py --minutes 10 --out runs/ppo-jax
    python -m gapbird.benchmark --agent runs/ppo-jax/policy.npz

The rollout is a ``lax.scan`` over ``step(handle, actions)``; the update a
scan over epochs and minibatches; ``--updates-per-call`` updates are one
jitted call, between which Python only reads the clock and prints. The
settings are gapbird.train's for the state vector (docs/training.md), so
the two trainers' throughput compare; the policy is written as a
``policy.npz`` that ``gapbird.benchmark`` plays.
"""

from __future__ import annotations

import argparse
import csv
import math
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np
import optax

import gapbird
from gapbird import agent as agents
from gapbird.benchmark import parse_seeds
from gapbird.envs import TEST_SEEDS
from gapbird.protocol import DEFAULT_ENV_ID, env_id_argument, play, settings_of

Params = dict[str, Any]


class Config(NamedTuple):
    env_id: str = DEFAULT_ENV_ID
    envs: int = 512
    rollout: int = 128
    epochs: int = 2
    minibatches: int = 32
    lr: float = 1e-3
    gamma: float = 0.995
    gae_lambda: float = 0.95
    clip: float = 0.2
    entropy: float = 0.005
    value_coef: float = 0.5
    max_grad_norm: float = 0.5
    hidden: int = 64
    threads: int = 1


# ---- the network: two MLPs (actor, critic), orthogonal weights as gapbird.train's --------------


def mlp_init(key: jax.Array, sizes: list[int], last_gain: float) -> list[dict[str, jax.Array]]:
    layers = []
    keys = jax.random.split(key, len(sizes) - 1)
    for i, (k, n_in, n_out) in enumerate(zip(keys, sizes[:-1], sizes[1:], strict=True)):
        gain = last_gain if i == len(sizes) - 2 else math.sqrt(2)
        w = jax.nn.initializers.orthogonal(gain)(k, (n_in, n_out), jnp.float32)
        layers.append({"w": w, "b": jnp.zeros(n_out, jnp.float32)})
    return layers


def mlp(layers: list[dict[str, jax.Array]], x: jax.Array) -> jax.Array:
    for layer in layers[:-1]:
        x = jax.nn.relu(x @ layer["w"] + layer["b"])
    return x @ layers[-1]["w"] + layers[-1]["b"]


def init_params(key: jax.Array, n_obs: int, hidden: int) -> Params:
    actor_key, critic_key = jax.random.split(key)
    return {
        "actor": mlp_init(actor_key, [n_obs, hidden, hidden, 2], 0.01),
        "critic": mlp_init(critic_key, [n_obs, hidden, hidden, 1], 1.0),
    }


def heads(params: Params, obs: jax.Array) -> tuple[jax.Array, jax.Array]:
    return mlp(params["actor"], obs), mlp(params["critic"], obs)[..., 0]


def export(params: Params, config: Config) -> agents.Agent:
    """The actor as the NumPy agent gapbird.benchmark plays (weights (out, in))."""
    layers: list[dict[str, Any]] = []
    weights: dict[str, np.ndarray] = {}
    actor = params["actor"]
    for i, layer in enumerate(actor):
        weights[f"w{i}"] = np.asarray(layer["w"]).T.copy()
        weights[f"b{i}"] = np.asarray(layer["b"]).copy()
        layers.append({"type": "linear", "weight": f"w{i}", "bias": f"b{i}"})
        if i < len(actor) - 1:
            layers.append({"type": "relu"})
    return agents.Agent(layers=layers, weights=weights, env_options={"obs_type": "state"}, env_id=config.env_id)


# ---- one jitted call: a number of (rollout, update) rounds --------------------------------


class Runner(NamedTuple):
    params: Params
    opt_state: Any
    handle: jax.Array
    obs: jax.Array
    live: jax.Array  # False for a game whose last step ended its episode: this step only resets it
    key: jax.Array


class Rollout(NamedTuple):
    obs: jax.Array
    action: jax.Array
    logp: jax.Array
    value: jax.Array
    reward: jax.Array
    done: jax.Array
    live: jax.Array
    score: jax.Array
    ended: jax.Array


def make_train(config: Config, step: Any, optimizer: optax.GradientTransformation) -> Any:
    n, t_len = config.envs, config.rollout
    scale = (1 - config.gamma) / 0.1  # rewards in units of a bird that never crashes

    def env_step(runner: Runner, _: None) -> tuple[Runner, Rollout]:
        key, sample_key = jax.random.split(runner.key)
        logits, value = heads(runner.params, runner.obs)
        action = jax.random.categorical(sample_key, logits)
        logp = jax.nn.log_softmax(logits)[jnp.arange(n), action]
        handle, (obs, reward, terminated, truncated, info) = step(runner.handle, action.astype(jnp.int32))
        done = terminated | truncated
        row = Rollout(runner.obs, action, logp, value, reward * scale, done, runner.live, info["episode_score"], done)
        return runner._replace(handle=handle, obs=obs, live=~done, key=key), row

    def gae(rows: Rollout, last_value: jax.Array) -> tuple[jax.Array, jax.Array]:
        # A cut at the tick limit is treated as an end here (no bootstrap): the
        # limit is 10,000 ticks away, where it barely matters at gamma 0.995.
        def back(carry: tuple[jax.Array, jax.Array], row: tuple[jax.Array, ...]) -> tuple[Any, jax.Array]:
            advantage, next_value = carry
            reward, value, done = row
            delta = reward + config.gamma * next_value * (1 - done) - value
            advantage = delta + config.gamma * config.gae_lambda * (1 - done) * advantage
            return (advantage, value), advantage

        _, advantages = jax.lax.scan(
            back,
            (jnp.zeros(n), last_value),
            (rows.reward, rows.value, rows.done.astype(jnp.float32)),
            reverse=True,
        )
        return advantages, advantages + rows.value

    def loss(params: Params, batch: tuple[jax.Array, ...]) -> jax.Array:
        obs, action, old_logp, advantage, target, weight = batch
        logits, value = heads(params, obs)
        log_probs = jax.nn.log_softmax(logits)
        logp = jnp.take_along_axis(log_probs, action[:, None], axis=1)[:, 0]
        count = jnp.maximum(weight.sum(), 1.0)
        mean = (advantage * weight).sum() / count
        std = jnp.sqrt((((advantage - mean) ** 2) * weight).sum() / count) + 1e-8
        advantage = (advantage - mean) / std
        ratio = jnp.exp(logp - old_logp)
        clipped = jnp.clip(ratio, 1 - config.clip, 1 + config.clip)
        policy_loss = -jnp.minimum(ratio * advantage, clipped * advantage)
        value_loss = 0.5 * (value - target) ** 2
        entropy = -(jnp.exp(log_probs) * log_probs).sum(-1)
        per_row = policy_loss + config.value_coef * value_loss - config.entropy * entropy
        return (per_row * weight).sum() / count

    def update_round(runner: Runner, _: None) -> tuple[Runner, tuple[jax.Array, jax.Array]]:
        runner, rows = jax.lax.scan(env_step, runner, None, t_len)
        last_value = heads(runner.params, runner.obs)[1]
        advantages, targets = gae(rows, last_value)
        flat = (
            rows.obs.reshape(t_len * n, -1),
            rows.action.reshape(-1),
            rows.logp.reshape(-1),
            advantages.reshape(-1),
            targets.reshape(-1),
            rows.live.reshape(-1).astype(jnp.float32),
        )

        def epoch(carry: tuple[Params, Any, jax.Array], _: None) -> tuple[tuple[Params, Any, jax.Array], None]:
            params, opt_state, key = carry
            key, perm_key = jax.random.split(key)
            order = jax.random.permutation(perm_key, t_len * n)
            batches = [x[order].reshape(config.minibatches, -1, *x.shape[1:]) for x in flat]

            def minibatch(carry: tuple[Params, Any], batch: tuple[jax.Array, ...]) -> tuple[Any, None]:
                params, opt_state = carry
                grads = jax.grad(loss)(params, batch)
                updates, opt_state = optimizer.update(grads, opt_state, params)
                return (optax.apply_updates(params, updates), opt_state), None

            (params, opt_state), _ = jax.lax.scan(minibatch, (params, opt_state), tuple(batches))
            return (params, opt_state, key), None

        (params, opt_state, key), _ = jax.lax.scan(
            epoch, (runner.params, runner.opt_state, runner.key), None, config.epochs
        )
        runner = runner._replace(params=params, opt_state=opt_state, key=key)
        return runner, ((rows.score * rows.ended).sum(), rows.ended.sum())

    return update_round


def train(
    config: Config,
    minutes: float,
    seed: int,
    out: Path,
    updates_per_call: int,
    quiet: bool,
    select_every: float = 0.0,
    select_seeds: Sequence[int] = (),
) -> dict[str, Any]:
    """Trains for ``minutes`` of training time; writes out/policy.npz (the
    last policy, or with ``select_every`` minutes the greedy policy that did
    best on ``select_seeds``, played every that many minutes with the clock
    stopped), out/curve.csv and out/curve.png; returns the run's figures."""
    envs = gapbird.GapbirdVectorEnv(config.envs, threads=config.threads, **settings_of(config.env_id))
    envs.reset(seed=1_000_000 * (seed + 1))  # far from the benchmark's seeds, as gapbird.train's games
    handle, reset, step = envs.xla()
    steps_per_update = config.envs * config.rollout
    # The clock ends a run, so the learning rate stays as it starts (as
    # gapbird.train's does under --minutes alone).
    optimizer = optax.chain(optax.clip_by_global_norm(config.max_grad_norm), optax.adam(config.lr, eps=1e-5))
    key = jax.random.PRNGKey(seed)
    key, init_key = jax.random.split(key)
    params = init_params(init_key, envs.single_observation_space.shape[0], config.hidden)  # type: ignore[index]
    handle, (obs, _) = jax.jit(reset)(handle)
    runner = Runner(params, optimizer.init(params), handle, obs, jnp.ones(config.envs, bool), key)
    update_round = make_train(config, step, optimizer)

    @jax.jit
    def several(runner: Runner) -> tuple[Runner, tuple[jax.Array, jax.Array]]:
        return jax.lax.scan(update_round, runner, None, updates_per_call)

    rows: list[tuple[int, float, float]] = []
    started = time.perf_counter()
    compile_seconds = 0.0
    done_updates = 0
    paused = 0.0  # seconds spent choosing, not training
    next_choice = select_every * 60 if select_every else math.inf
    best: tuple[float, int, agents.Agent] | None = None
    while True:
        tick = time.perf_counter()
        runner, (score_sums, ended) = several(runner)
        jax.block_until_ready(runner.params)
        if done_updates == 0:
            compile_seconds = time.perf_counter() - tick  # the first call compiles too
        done_updates += updates_per_call
        seconds = time.perf_counter() - started - paused
        count = float(np.asarray(ended).sum())
        mean = float(np.asarray(score_sums).sum()) / count if count else float("nan")
        rows.append((done_updates * steps_per_update, round(seconds, 2), round(mean, 3)))
        if not quiet:
            steps = done_updates * steps_per_update
            print(f"{seconds / 60:6.1f} min {steps:13,d} steps {steps / seconds:9,.0f}/s  mean score {mean:8.2f}")
        last = seconds >= minutes * 60
        if seconds >= next_choice or (last and select_every):
            tick = time.perf_counter()
            candidate = export(runner.params, config)
            chosen = play(candidate.act, select_seeds, config.env_id, candidate.env_options, config.threads).mean
            if best is None or chosen > best[0]:
                best = (chosen, done_updates * steps_per_update, candidate)
            if not quiet:
                print(f"         greedy policy: mean {chosen:.2f} on the selection seeds (best {best[0]:.2f})")
            next_choice += select_every * 60
            paused += time.perf_counter() - tick
        if last:
            break
    envs.close()
    out.mkdir(parents=True, exist_ok=True)
    agents.save(out / "policy.npz", best[2] if best else export(runner.params, config))
    with open(out / "curve.csv", "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(["steps", "seconds", "mean_score"])
        writer.writerows(rows)
    draw(out, config.env_id)
    seconds = rows[-1][1]
    # The rounds after the first (which compiles): none in a run of one round.
    steady = (rows[-1][0] - rows[0][0]) / max(seconds - rows[0][1], 1e-9) if len(rows) > 1 else None
    return {
        "steps": rows[-1][0],
        "seconds": seconds,
        "compile_and_first_call_seconds": round(compile_seconds, 1),
        "steps_per_second": None if steady is None else round(steady),
        "last_mean_score": rows[-1][2],
        **({"kept_steps": best[1], "kept_selection_mean": round(best[0], 2)} if best else {}),
    }


def draw(out: Path, env_id: str) -> None:
    """out/curve.png from out/curve.csv: the mean score of the episodes that
    ended in each call's rollouts, over steps (with matplotlib; else nothing)."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    with open(out / "curve.csv") as f:
        rows = list(csv.DictReader(f))
    steps = [int(r["steps"]) / 1e6 for r in rows]
    fig, ax = plt.subplots(figsize=(7, 3.6), dpi=110)
    ax.plot(steps, [float(r["mean_score"]) for r in rows], lw=1.2, label="training episodes' mean score")
    ax.set_xlabel("environment steps (millions)")
    ax.set_ylabel("score")
    minutes = float(rows[-1]["seconds"]) / 60
    ax.set_title(f"examples/ppo_jax.py on {env_id}'s state vector: {steps[-1]:.0f} M steps in {minutes:.0f} min")
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(out / "curve.png")
    plt.close(fig)


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawTextHelpFormatter)
    env_id_argument(p)
    p.add_argument("--minutes", type=float, default=10.0, help="wall-clock budget (10)")
    p.add_argument("--seed", type=int, default=1, help="seeds the network, the sampling and the games (1)")
    p.add_argument("--envs", type=int, default=512, help="games stepped together (512)")
    p.add_argument("--threads", type=int, default=1, help="threads of the C++ batch (1)")
    p.add_argument("--updates-per-call", type=int, default=10, help="updates one jitted call makes (10)")
    p.add_argument(
        "--out", type=Path, default=Path("runs/ppo-jax"), help="where policy.npz, curve.csv and curve.png go"
    )
    p.add_argument(
        "--select-every", type=float, default=0.0, help="play the greedy policy on the selection seeds every M minutes"
    )
    p.add_argument(
        "--select-seeds",
        type=parse_seeds,
        default="2000-2099",
        help="with --select-every: keep the policy that did best on these seeds (2000-2099)",
    )
    p.add_argument("--quiet", action="store_true", help="no progress, only the summary")
    args = p.parse_args(argv)
    if args.minutes <= 0 or args.envs < 1 or args.threads < 1 or args.updates_per_call < 1:
        p.error("--minutes, --envs, --threads and --updates-per-call must be positive")
    config = Config(env_id=args.env_id, envs=args.envs, threads=args.threads)
    if args.select_every < 0:
        p.error("--select-every must be 0 (off) or positive")
    if set(args.select_seeds) & set(TEST_SEEDS):
        p.error("--select-seeds must not include the benchmark's test seeds")
    figures = train(
        config,
        args.minutes,
        args.seed,
        args.out,
        args.updates_per_call,
        args.quiet,
        args.select_every,
        args.select_seeds,
    )
    print(figures, file=sys.stdout)
    print(f"wrote {args.out / 'policy.npz'}; score it: python -m gapbird.benchmark --agent {args.out / 'policy.npz'}")


if __name__ == "__main__":
    main()

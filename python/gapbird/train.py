"""Proximal policy optimisation (PPO) for Gapbird, written for the C++ batch.

One module, to be read top to bottom: the settings, the network, the games,
the rollout into preallocated tensors, the advantages (GAE), the clipped
update, and the files a run leaves::

    python -m gapbird.train --steps 30_000_000 --out runs/state
    python -m gapbird.train --obs grey --minutes 30 --out runs/grey

A run writes ``OUT/policy.npz`` (the policy's weights and layers, read by
``gapbird.agent.load``), ``OUT/curve.csv`` (steps, seconds, mean score of
the last episodes that ended) and ``OUT/curve.png`` (that curve, with par's
and the pilot's mean on the evaluation seeds drawn across it), then plays
the trained network greedily on the evaluation seeds and prints its mean.
With ``--eval-every N --select-seeds A-B`` the policy written is the one
that played best on seeds A-B among the evaluations (the evaluation seeds
stay a test the run never chose by).

Training uses the ceiling rule (a bird wholly above the scene ends its
game), so the agent has to fly through the pipes, and episodes of at most
``--max-ticks`` ticks (10,000, the evaluation's limit). An episode cut at the
limit is not a crash: its last step's value is bootstrapped from the critic.

Threads. On a small CPU machine the network's arithmetic, not the game, is
the cost: a game steps in about a hundred nanoseconds, the policy's forward
pass and its update take the rest. PyTorch's intra-op threads do not pay
for matrices of 64 columns (each product is too short to split), so the
state vector's default is one PyTorch thread and one env thread, which
leaves the other core to whatever else runs; grey frames' convolutions do
split well, and take two PyTorch threads. ``--threads`` and
``--torch-threads`` change them. The README's "Training an agent" has the measurements.

Seeding: ``--seed S`` seeds PyTorch (weights, action sampling, minibatch
order) and the games (game i of the batch starts with seed
1,000,000 (S + 1) + i, far from the evaluation seeds), and the games'
results do not depend on the thread count, so the same command on the
same machine draws the same curve. Learning-rate annealing follows
``--steps`` (not the clock), so a run cut by ``--minutes`` follows the same
curve as long as it lasts.
"""

from __future__ import annotations

import argparse
import csv
import ctypes
import math
import os
import sys
import time
from collections import deque
from collections.abc import Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
import torch
from torch import nn

from gapbird import agent as agents
from gapbird import evaluate
from gapbird.envs import GapbirdVectorEnv

# ---- settings -----------------------------------------------------------------------


@dataclass(frozen=True)
class Settings:
    obs: str = "state"
    envs: int = 512  # games stepped together
    rollout: int = 128  # steps of every game between updates
    epochs: int = 2  # passes over a rollout
    # Minibatches of 2,048: an update costs the same per sample from about
    # 2,000 rows up, and four times the steps of 8,192-row minibatches
    # learned faster per sample and per second.
    minibatches: int = 32  # per pass
    lr: float = 1e-3
    anneal_lr: bool = True  # to 0 at --steps (constant under --minutes alone)
    gamma: float = 0.995  # a crash 200 ticks ahead still counts
    gae_lambda: float = 0.95
    clip: float = 0.2
    entropy: float = 0.005
    value_coef: float = 0.5
    max_grad_norm: float = 0.5
    max_ticks: int = 10_000  # an episode's limit in training
    threads: int = 1  # env threads
    torch_threads: int = 1
    seed: int = 1
    activation: str = "relu"  # hidden layers of the state network (relu or tanh)
    hidden: int = 64
    frame_stack: int = 4  # grey frames an observation stacks
    grey_size: tuple[int, int] = (84, 84)  # (height, width)


# Frames cost about a thousand times the state vector's arithmetic a step,
# so fewer games and shorter rollouts keep an update's batch in reach.
# Minibatches of 256 frame stacks: one of 1,024 is 115 MB of floats, mapped
# afresh and faulted in page by page every time, which cost more than the
# convolutions (675 against 305 microseconds a row). Adam at 1e-3, as for
# the state vector: at 2.5e-4 the policy was still all but uniform after
# half a million steps (mean score 5.5 where 1e-3 had 6.3 at 315,000).
GREY_DEFAULTS: dict[str, Any] = {
    "envs": 64,
    "rollout": 64,
    "epochs": 2,
    "minibatches": 16,
    "lr": 1e-3,
    "entropy": 0.01,
    "torch_threads": 2,
}


# ---- the network --------------------------------------------------------------------


Layer = TypeVar("Layer", nn.Linear, nn.Conv2d)


def layer(module: Layer, gain: float = math.sqrt(2)) -> Layer:
    """Orthogonal weights and zero biases, the usual start for PPO."""
    nn.init.orthogonal_(module.weight, gain)
    assert module.bias is not None
    nn.init.zeros_(module.bias)
    return module


# PyTorch's CPU tanh costs about 5 ns an element here (the exponential
# behind it is not vectorised on this machine), twenty times a ReLU: with
# tanh the hidden layers' activations were most of a step's arithmetic.
ACTIVATIONS: dict[str, type[nn.Module]] = {"relu": nn.ReLU, "tanh": nn.Tanh}


class ActorCritic(nn.Module):
    """State vector: separate actor and critic, two hidden layers of 64
    (ReLU). Grey frames: a small convolutional trunk shared by the two heads.
    ``policy`` is the actor as one Sequential, what ``policy.npz`` holds."""

    def __init__(self, obs_shape: tuple[int, ...], activation: str = "relu", hidden: int = 64) -> None:
        super().__init__()
        self.obs_shape = obs_shape
        if len(obs_shape) == 1:
            self.input_scale = 1.0
            n, act = obs_shape[0], ACTIVATIONS[activation]
            self.trunk: nn.Module = nn.Identity()
            self.actor: nn.Module = nn.Sequential(
                layer(nn.Linear(n, hidden)),
                act(),
                layer(nn.Linear(hidden, hidden)),
                act(),
                layer(nn.Linear(hidden, 2), 0.01),
            )
            self.critic: nn.Module = nn.Sequential(
                layer(nn.Linear(n, hidden)),
                act(),
                layer(nn.Linear(hidden, hidden)),
                act(),
                layer(nn.Linear(hidden, 1), 1.0),
            )
            self.policy: nn.Sequential = nn.Sequential(*self.actor)
        else:
            self.input_scale = 1.0 / 255.0
            channels, hidden_frames = obs_shape[0], 128
            # The frame halved first (84 -> 42, averaging 2 x 2 blocks: the
            # bird, 4 pixels tall, stays a visible blot), then two small
            # convolutions: about a third of the arithmetic of the usual
            # 8x8/4 trunk on the full frame, which ran at 272 steps a second.
            # The halving is part of the input's preparation (prepare()), done
            # once a step in the rollout, not again in every pass of the update.
            self.pool: nn.Module = nn.AvgPool2d(2)
            convs = nn.Sequential(
                layer(nn.Conv2d(channels, 16, 4, stride=2)),
                nn.ReLU(),
                layer(nn.Conv2d(16, 32, 3, stride=2)),
                nn.ReLU(),
                nn.Flatten(),
            )
            with torch.no_grad():
                flat = convs(self.pool(torch.zeros(1, *obs_shape))).shape[1]
            self.trunk = nn.Sequential(*convs, layer(nn.Linear(flat, hidden_frames)), nn.ReLU())
            self.actor = layer(nn.Linear(hidden_frames, 2), 0.01)
            self.critic = layer(nn.Linear(hidden_frames, 1), 1.0)
            self.policy = nn.Sequential(self.pool, *self.trunk, self.actor)

    def prepare(self, obs: torch.Tensor) -> torch.Tensor:
        """What the layers with weights read: floats, frames scaled to [0, 1]
        and halved (pooling first, on the larger array, saves a multiply)."""
        if len(self.obs_shape) == 1:
            return obs.float()
        return self.pool(obs.float()) * self.input_scale

    def heads(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """The policy's logits and the critic's value of prepared inputs."""
        if len(self.obs_shape) == 1:
            return self.actor(x), self.critic(x).squeeze(-1)
        # Channels last: PyTorch's CPU convolutions run about 1.5 times as fast
        # on it (forward and backward); the arithmetic is the same.
        h = self.trunk(x.contiguous(memory_format=torch.channels_last))
        return self.actor(h), self.critic(h).squeeze(-1)

    def forward(self, obs: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        return self.heads(self.prepare(obs))


def export(net: ActorCritic, settings: Settings) -> agents.Agent:
    """The actor as a NumPy agent: its layers in order and their weights."""
    layers: list[dict[str, Any]] = []
    weights: dict[str, np.ndarray] = {}
    for i, module in enumerate(net.policy):
        if isinstance(module, (nn.Linear, nn.Conv2d)):
            weights[f"w{i}"] = module.weight.detach().numpy().copy()
            assert module.bias is not None  # every layer here has one
            weights[f"b{i}"] = module.bias.detach().numpy().copy()
            layer: dict[str, Any] = {"type": "linear", "weight": f"w{i}", "bias": f"b{i}"}
            if isinstance(module, nn.Conv2d):
                layer.update(type="conv", stride=module.stride[0])
            layers.append(layer)
        elif isinstance(module, nn.Tanh):
            layers.append({"type": "tanh"})
        elif isinstance(module, nn.ReLU):
            layers.append({"type": "relu"})
        elif isinstance(module, nn.Flatten):
            layers.append({"type": "flatten"})
        elif isinstance(module, nn.AvgPool2d):
            layers.append({"type": "avgpool", "size": module.kernel_size})
        else:
            raise TypeError(f"export: no NumPy form for {module}")
    return agents.Agent(
        layers=layers,
        weights=weights,
        obs=settings.obs,
        obs_shape=net.obs_shape,
        input_scale=net.input_scale,
        env_options=env_options(settings),
    )


# ---- the games ------------------------------------------------------------------------


def env_options(settings: Settings) -> dict[str, Any]:
    """The env settings that give this run's observations: the one place that
    names the env's observation options."""
    if settings.obs == "state":
        return {"obs_type": "state"}
    return {"obs_type": "grey", "frame_stack": settings.frame_stack, "grey_size": settings.grey_size}


def make_games(settings: Settings) -> GapbirdVectorEnv:
    return GapbirdVectorEnv(
        settings.envs,
        threads=settings.threads,
        ceiling=True,
        max_episode_steps=settings.max_ticks,
        final_states=False,  # printing the last worlds is the costly part of an end
        **env_options(settings),
    )


# ---- training -----------------------------------------------------------------------


def keep_freed_memory() -> None:
    """Lets glibc's malloc keep the memory PyTorch frees for the next minibatch.

    A minibatch's activations and gradients are blocks of about half a
    megabyte, over malloc's threshold for mapping fresh pages: every one was
    mapped, faulted in page by page and unmapped again, and the page faults
    were a large share of an update (ReLU's backward pass ran at 3 ns an element).
    Blocks up to 32 MiB now come from the heap, which is not trimmed below
    512 MiB. A process-wide setting, so the command makes it, not train().
    Without glibc (or its mallopt) nothing changes."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    m_trim_threshold, m_mmap_threshold = -1, -3
    mallopt(m_mmap_threshold, 32 << 20)
    mallopt(m_trim_threshold, 512 << 20)


@dataclass
class Timing:
    env: float = 0.0
    forward: float = 0.0
    update: float = 0.0


class Progress:
    """One line redrawn on a terminal; plain lines every 10 s otherwise."""

    def __init__(self, total_steps: int | None, total_seconds: float | None, stream: Any) -> None:
        self.total_steps, self.total_seconds, self.stream = total_steps, total_seconds, stream
        self.tty = stream is not None and stream.isatty()
        self.last_plain = -math.inf

    def show(self, steps: int, seconds: float, mean: float, final: bool = False) -> None:
        if self.stream is None:
            return
        rate = steps / max(seconds, 1e-9)
        if self.total_steps:
            fraction = steps / self.total_steps
        else:
            fraction = seconds / self.total_seconds if self.total_seconds else 0.0
        fraction = min(fraction, 1.0)
        score = "       -" if math.isnan(mean) else f"{mean:8.2f}"
        text = f"{steps:12,d} steps  {rate:9,.0f} steps/s  mean score {score}  {seconds:7.0f} s"
        if self.tty:
            bar = "#" * int(fraction * 24)
            self.stream.write(f"\r[{bar:<24}] {text}" + ("\n" if final else ""))
            self.stream.flush()
        elif final or seconds - self.last_plain >= 10:
            self.last_plain = seconds
            print(text, file=self.stream, flush=True)

    def note(self, text: str) -> None:
        """A line that stays (an evaluation's result), above the bar on a terminal."""
        if self.stream is None:
            return
        print(("\r\033[K" if self.tty else "") + text, file=self.stream, flush=True)


def train(
    settings: Settings,
    steps: int | None,
    minutes: float | None,
    out: Path,
    eval_seeds: Sequence[int],
    quiet: bool = False,
    eval_every: int = 0,
    select_seeds: Sequence[int] = (),
) -> dict[str, Any]:
    """Trains until ``steps`` environment steps or ``minutes`` have passed
    (the first reached), writes the run's files to ``out`` and returns its
    figures. With ``eval_every``, the greedy policy also plays the
    evaluation seeds every that many steps (a column of the curve; the
    clock stops meanwhile, so the seconds are training time).

    With ``select_seeds`` too, it also plays those seeds then, and the
    policy written is the one with the best greedy mean on them. A PPO
    policy's greedy score swings by a tenth from one evaluation to the next
    late in a run, so the last one is a draw among its neighbours; choosing
    on seeds of its own leaves the evaluation seeds an unbiased test."""
    if set(select_seeds) & set(eval_seeds):
        raise ValueError("the selection seeds must not include evaluation seeds: the test would choose its own winner")
    torch.set_num_threads(settings.torch_threads)
    torch.manual_seed(settings.seed)
    generator = torch.Generator().manual_seed(settings.seed)
    out.mkdir(parents=True, exist_ok=True)

    games = make_games(settings)
    n, t_len = settings.envs, settings.rollout
    obs_np, _ = games.reset(seed=1_000_000 * (settings.seed + 1))
    obs_shape = tuple(obs_np.shape[1:])
    net = ActorCritic(obs_shape, settings.activation, settings.hidden)
    # Fused Adam: one kernel for every parameter instead of a dozen small
    # operations per tensor (a third of a millisecond a step, not one).
    optimizer = torch.optim.Adam(net.parameters(), lr=settings.lr, eps=1e-5, fused=True)

    # The rollout's tensors, made once: row t holds what the games saw and did
    # at step t; row T of obs, values and live carries into the next rollout.
    # inputs: the observations as the network's layers read them (prepared
    # once, at the step that saw them).
    prepared = net.prepare(torch.from_numpy(obs_np))
    in_shape = tuple(prepared.shape[1:])
    inputs = torch.zeros((t_len + 1, n, *in_shape))
    actions = torch.zeros((t_len, n), dtype=torch.int64)
    logps = torch.zeros((t_len, n))
    values = torch.zeros((t_len + 1, n))
    rewards = torch.zeros((t_len, n))
    terminated = torch.zeros((t_len, n), dtype=torch.bool)
    ended = torch.zeros((t_len, n), dtype=torch.bool)
    # live[t]: obs[t] is a world the agent acts in. Under next-step autoreset
    # the step after an end only resets its game (its action unused, reward
    # 0); that row's obs is the ended episode's final observation, used only
    # to bootstrap an episode cut at the tick limit.
    live = torch.ones((t_len + 1, n), dtype=torch.bool)
    advantages = torch.zeros((t_len, n))
    inputs[0] = prepared
    # The critic learns returns in units of a bird that never crashes
    # (0.1 a tick for ever, discounted: 0.1 / (1 - gamma)), so they lie in
    # [0, 1]: at the game's scale (20 for gamma 0.995) the value loss's
    # gradients filled the shared gradient clip and left the policy's
    # steps a fraction of their size.
    reward_scale = (1 - settings.gamma) / 0.1

    recent: deque[float] = deque(maxlen=100)
    # steps, seconds, mean score, greedy mean (evaluation seeds), greedy mean (selection seeds)
    rows: list[tuple[int, float, float, float, float]] = []
    best: tuple[float, int, agents.Agent] | None = None  # on the selection seeds: mean, steps, policy
    next_eval = eval_every if eval_every and eval_seeds else math.inf
    timing = Timing()
    progress = Progress(steps, minutes * 60 if minutes else None, None if quiet else sys.stderr)
    total = 0
    start = time.perf_counter()
    losses: dict[str, float] = {}
    budget_steps = steps if steps is not None else math.inf
    budget_seconds = minutes * 60 if minutes is not None else math.inf

    while True:
        if settings.anneal_lr and steps is not None:
            for group in optimizer.param_groups:
                group["lr"] = settings.lr * max(1.0 - total / steps, 0.05)

        # -- rollout: the policy's call and the games' step, nothing else per step
        uniforms = torch.rand((t_len, n), generator=generator)
        with torch.inference_mode():
            for t in range(t_len):
                tick = time.perf_counter()
                logits, value = net.heads(inputs[t])
                probs = torch.softmax(logits, dim=-1)
                action = (uniforms[t] < probs[:, 1]).long()
                actions[t] = action
                logps[t] = torch.log(probs.gather(1, action[:, None]).squeeze(1))
                values[t] = value
                step_actions = action.to(torch.uint8).numpy()
                tock = time.perf_counter()
                obs_np, reward, term, trunc, infos = games.step(step_actions)
                timing.forward += tock - tick
                timing.env += time.perf_counter() - tock
                end = term | trunc
                inputs[t + 1] = net.prepare(torch.from_numpy(obs_np))
                rewards[t] = torch.from_numpy(reward) * reward_scale
                terminated[t] = torch.from_numpy(term)
                ended[t] = torch.from_numpy(end)
                live[t + 1] = ~ended[t]
                if "_episode_score" in infos:
                    recent.extend(infos["episode_score"][infos["_episode_score"]].tolist())
            tick = time.perf_counter()
            values[t_len] = net.heads(inputs[t_len])[1]
            timing.forward += time.perf_counter() - tick
        total += n * t_len

        # -- advantages (GAE): a crash ends the sum; a cut at the tick limit
        # bootstraps from the value of the final observation (row t + 1).
        tick = time.perf_counter()
        g, lam = settings.gamma, settings.gae_lambda
        next_advantage = torch.zeros(n)
        for t in reversed(range(t_len)):
            delta = rewards[t] + g * values[t + 1] * (~terminated[t]) - values[t]
            next_advantage = (delta + g * lam * (~ended[t]) * next_advantage) * live[t]
            advantages[t] = next_advantage
        returns = advantages + values[:t_len]

        # -- the clipped update over the rows where the agent acted
        rows_live = live[:t_len].reshape(-1).nonzero().squeeze(1)
        b_inputs = inputs[:t_len].reshape(-1, *in_shape)
        b_actions, b_logps = actions.reshape(-1), logps.reshape(-1)
        b_adv, b_returns = advantages.reshape(-1), returns.reshape(-1)
        size = max(len(rows_live) // settings.minibatches, 1)
        # The losses are summed as tensors: reading each one back (.item())
        # every minibatch costs as much as the optimiser's step.
        sums = torch.zeros(4)
        count = 0
        for _ in range(settings.epochs):
            # One gather per pass in a shuffled order, then every minibatch
            # is a slice: a gather per minibatch and tensor cost about a
            # tenth of the update.
            order = rows_live[torch.randperm(len(rows_live), generator=generator)]
            e_inputs, e_actions, e_logps, e_adv, e_returns = (
                x.index_select(0, order) for x in (b_inputs, b_actions, b_logps, b_adv, b_returns)
            )
            for first in range(0, len(order) - size + 1, size):
                mb = slice(first, first + size)
                logits, value = net.heads(e_inputs[mb])
                log_probs = torch.log_softmax(logits, dim=-1)
                new_logp = log_probs.gather(1, e_actions[mb, None]).squeeze(1)
                entropy = -(log_probs.exp() * log_probs).sum(-1).mean()
                ratio = (new_logp - e_logps[mb]).exp()
                adv = e_adv[mb]
                adv = (adv - adv.mean()) / (adv.std() + 1e-8)
                policy_loss = torch.max(-adv * ratio, -adv * ratio.clamp(1 - settings.clip, 1 + settings.clip)).mean()
                value_loss = 0.5 * (value - e_returns[mb]).square().mean()
                loss = policy_loss + settings.value_coef * value_loss - settings.entropy * entropy
                optimizer.zero_grad(set_to_none=True)
                loss.backward()
                nn.utils.clip_grad_norm_(net.parameters(), settings.max_grad_norm, foreach=True)
                optimizer.step()
                with torch.no_grad():
                    clipped = ((ratio - 1).abs() > settings.clip).float().mean()
                    sums += torch.stack((policy_loss, value_loss, entropy, clipped))
                count += 1
        losses = dict(zip(("policy", "value", "entropy", "clipped"), (sums / max(count, 1)).tolist(), strict=True))
        # The next rollout starts where this one stopped.
        inputs[0], live[0] = inputs[t_len], live[t_len]
        timing.update += time.perf_counter() - tick

        seconds = time.perf_counter() - start
        mean = float(np.mean(recent)) if recent else float("nan")
        greedy = chosen = float("nan")
        last = total >= budget_steps or time.perf_counter() - start >= budget_seconds
        if total >= next_eval or (last and next_eval < math.inf):
            paused = time.perf_counter()
            candidate = export(net, settings)
            greedy = evaluate.play(candidate.act, eval_seeds, settings.max_ticks, env_options(settings)).mean
            if select_seeds:
                chosen = evaluate.play(candidate.act, select_seeds, settings.max_ticks, env_options(settings)).mean
                if best is None or chosen > best[0]:
                    best = (chosen, total, candidate)
            start += time.perf_counter() - paused
            next_eval += eval_every
            on_selection = f", {chosen:.2f} on the selection seeds" if select_seeds else ""
            progress.note(f"{total:12,d} steps  greedy policy: mean {greedy:.2f} on the evaluation seeds{on_selection}")
        rows.append((total, round(seconds, 2), round(mean, 3), round(greedy, 3), round(chosen, 3)))
        progress.show(total, seconds, mean)
        if last:
            break
    seconds = time.perf_counter() - start
    progress.show(total, seconds, rows[-1][2] if rows else float("nan"), final=True)

    # -- the run's files
    policy = export(net, settings) if best is None else best[2]
    agents.save(out / "policy.npz", policy)
    with open(out / "curve.csv", "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(["steps", "seconds", "mean_score", "greedy_mean", "selection_mean"])
        writer.writerows([(*row[:3], *("" if math.isnan(v) else v for v in row[3:])) for row in rows])
    figures: dict[str, Any] = {
        "steps": total,
        "seconds": round(seconds, 1),
        "steps_per_second": round(total / seconds),
        "time_env": round(timing.env, 1),
        "time_forward": round(timing.forward, 1),
        "time_update": round(timing.update, 1),
        "losses": {k: round(v, 5) for k, v in losses.items()},
    }
    if best is not None:
        figures.update(selected_steps=best[1], selected_mean=round(best[0], 3))
    if eval_seeds and settings.obs == "state":
        agent_scores = evaluate.play(policy.act, eval_seeds, settings.max_ticks, policy.env_options)
        figures["greedy_mean"] = round(agent_scores.mean, 3)
    references: dict[str, float] = {}
    if eval_seeds:
        references["par"] = evaluate.par_scores(eval_seeds, settings.max_ticks, quiet=quiet).mean
        references["pilot"] = evaluate.pilot_scores(eval_seeds, settings.max_ticks).mean
        figures.update({f"{k}_mean": round(v, 3) for k, v in references.items()})
    draw(rows, references, eval_seeds, settings, out / "curve.png", select_seeds, best[1] if best else None)
    return figures


def span_of(seeds: Sequence[int]) -> str:
    return f"seeds {seeds[0]}-{seeds[-1]}" if seeds else ""


def draw(
    rows: Sequence[tuple[int, float, float, float, float]],
    references: dict[str, float],
    eval_seeds: Sequence[int],
    settings: Settings,
    path: Path,
    select_seeds: Sequence[int] = (),
    selected_steps: int | None = None,
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=120)
    steps = [r[0] for r in rows]
    ax.plot(steps, [r[2] for r in rows], color="#1b5e1b", linewidth=1.6, label="mean score, last 100 episodes ended")
    span = span_of(eval_seeds)
    evaluated: list[tuple[int, float]] = []
    series = (
        (3, "o-", "#d08000", 3.0, f"greedy policy on {span}"),
        (4, "s-", "#8a6fb0", 2.5, f"greedy policy on {span_of(select_seeds)} (chooses the policy kept)"),
    )
    for column, marker, color, size, label in series:
        points = [(r[0], r[column]) for r in rows if not math.isnan(r[column])]
        if points:
            ax.plot(*zip(*points, strict=True), marker, color=color, markersize=size, linewidth=1, label=label)
        evaluated += points
    if selected_steps is not None:
        ax.axvline(
            selected_steps,
            color="#8a6fb0",
            linewidth=0.8,
            linestyle="--",
            label=f"policy kept: {selected_steps:,} steps",
        )
    styles = {"par": ("#aa3333", "--"), "pilot": ("#3355aa", ":")}
    # A reference far above the curve (par, for a run that scores tens) would
    # flatten the curve to the axis: it is named in the legend instead.
    reached = max([r[2] for r in rows if not math.isnan(r[2])] + [v for _, v in evaluated] + [1.0])
    scale = 0.0
    for name, value in references.items():
        color, style = styles.get(name, ("#777777", "-."))
        if value > 4 * reached:
            ax.plot([], [], color=color, linestyle=style, label=f"{name}: {value:.1f} ({span}), above the scale")
            continue
        scale = max(scale, value)
        ax.axhline(value, color=color, linestyle=style, linewidth=1.2, label=f"{name}: {value:.1f} ({span})")
    ax.set_ylim(bottom=0, top=1.1 * max(scale, reached))
    ax.set_xlabel("environment steps")
    ax.set_ylabel("mean episode score")
    minutes = rows[-1][1] / 60 if rows else 0.0
    ax.set_title(
        f"PPO on Gapbird ({settings.obs}, ceiling rule, {settings.max_ticks:,} ticks at most), "
        f"{minutes:.0f} min on {os.cpu_count()} CPUs",
        fontsize=10,
    )
    ax.grid(alpha=0.3)
    ax.legend(loc="best", fontsize=8, framealpha=0.95)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


# ---- the command --------------------------------------------------------------------


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m gapbird.train",
        description="Trains a Gapbird agent with PPO on the C++ batch of games (ceiling rule).",
        epilog="Writes OUT/policy.npz, OUT/curve.csv and OUT/curve.png.",
    )
    parser.add_argument(
        "--obs",
        choices=("state", "grey", "pixels"),
        default="state",
        help="observations: the state vector, or grey frames (84 x 84, 4 stacked; 'pixels' is the same) (state)",
    )
    parser.add_argument("--minutes", type=float, default=None, help="wall-clock budget")
    parser.add_argument("--steps", type=int, default=None, help="environment steps budget")
    parser.add_argument("--seed", type=int, default=1, help="seeds PyTorch and the games (1)")
    parser.add_argument("--envs", type=int, default=None, help="games stepped together (state 512, grey 64)")
    parser.add_argument("--threads", type=int, default=1, help="env threads (1)")
    parser.add_argument("--torch-threads", type=int, default=None, help="PyTorch threads (state 1, grey 2)")
    parser.add_argument("--max-ticks", type=int, default=10_000, help="an episode's tick limit, training and eval")
    parser.add_argument(
        "--eval-seeds", type=evaluate.parse_seeds, default="1000-1099", help="par's and the pilot's games (1000-1099)"
    )
    parser.add_argument("--out", type=Path, default=Path("runs/gapbird"), help="directory for the run's files")
    parser.add_argument("--quiet", action="store_true", help="no progress, only the summary")
    parser.add_argument(
        "--eval-every", type=int, default=0, help="play the greedy policy on the evaluation seeds every N steps"
    )
    parser.add_argument(
        "--select-seeds",
        type=evaluate.parse_seeds,
        default=[],
        help="with --eval-every: keep the policy with the best greedy mean on these seeds, "
        "which must not overlap the evaluation seeds (none: keep the last)",
    )
    for name in ("rollout", "epochs", "minibatches", "hidden"):
        parser.add_argument(f"--{name}", type=int, default=None, help=argparse.SUPPRESS)
    for name in ("lr", "gamma", "entropy", "gae-lambda"):
        parser.add_argument(f"--{name}", type=float, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.obs == "pixels":
        args.obs = "grey"
    if args.minutes is None and args.steps is None:
        parser.error("give --minutes M or --steps N (or both: the first reached ends the run)")
    if args.select_seeds and not args.eval_every:
        parser.error("--select-seeds chooses among the evaluations: give --eval-every N too")
    if overlap := sorted(set(args.select_seeds) & set(args.eval_seeds)):
        parser.error(f"--select-seeds and --eval-seeds share seeds ({overlap[0]}...): the test seeds must stay unseen")

    settings = Settings(obs=args.obs, seed=args.seed, threads=args.threads, max_ticks=args.max_ticks)
    if args.obs == "grey":
        settings = replace(settings, **GREY_DEFAULTS)
    overrides = {
        "torch_threads": args.torch_threads,
        "envs": args.envs,
        "rollout": args.rollout,
        "epochs": args.epochs,
        "minibatches": args.minibatches,
        "lr": args.lr,
        "gamma": args.gamma,
        "entropy": args.entropy,
        "gae_lambda": args.gae_lambda,
        "hidden": args.hidden,
    }
    settings = replace(settings, **{k: v for k, v in overrides.items() if v is not None})
    keep_freed_memory()
    figures = train(
        settings, args.steps, args.minutes, args.out, args.eval_seeds, args.quiet, args.eval_every, args.select_seeds
    )
    print(
        f"{figures['steps']:,} steps in {figures['seconds']:.0f} s, {figures['steps_per_second']:,} steps/s "
        f"(env {figures['time_env']:.0f} s, policy forward {figures['time_forward']:.0f} s, "
        f"update {figures['time_update']:.0f} s)"
    )
    if "selected_steps" in figures:
        print(
            f"kept the policy of step {figures['selected_steps']:,}: "
            f"greedy mean {figures['selected_mean']:.2f} on the selection seeds"
        )
    if "greedy_mean" in figures:
        print(
            f"greedy agent on the evaluation seeds: mean score {figures['greedy_mean']:.2f} "
            f"(par {figures.get('par_mean', float('nan')):.2f}, pilot {figures.get('pilot_mean', float('nan')):.2f})"
        )
    print(f"files in {args.out}: policy.npz, curve.csv, curve.png")


if __name__ == "__main__":
    main()

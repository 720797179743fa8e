"""Proximal policy optimisation (PPO) for Gapbird, on the C++ batch of games.

Trains a policy on the state vector or on grey frames, under a registered
id's protocol (``--env-id``, Gapbird-v2 unless given: the ceiling rule, 4
ticks a step, sticky actions, 10,000 ticks)::

    python -m gapbird.train --steps 30_000_000 --out runs/state
    python -m gapbird.train --obs-type grey --minutes 30 --out runs/grey

A run writes ``OUT/policy.npz`` (the policy, read by ``gapbird.agent.load``),
``OUT/curve.csv`` (steps, seconds, the mean score of the last episodes that
ended, the greedy policy's evaluations) and ``OUT/curve.png`` (that curve,
with par's and the pilot's mean on the evaluation seeds across it), then
prints its figures and writes them to ``OUT/figures.json``. docs/training.md walks through the steps below
(``collect``, ``advantages``, ``update``, ``evaluate_and_select``,
``write_files``), the settings and why each has its value.
"""

from __future__ import annotations

import argparse
import csv
import ctypes
import json
import math
import sys
import time
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import asdict, dataclass, field, replace
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
import torch
from torch import nn

import gapbird
from gapbird import agent as agents
from gapbird import benchmark
from gapbird._cli import deprecated_flag
from gapbird.envs import ENV_IDS, EnvSnapshot, GapbirdEnv, GapbirdVectorEnv
from gapbird.par import par
from gapbird.protocol import DEFAULT_ENV_ID, env_id_argument, id_of_options, play, settings_of, tick_limit

# ---- settings -----------------------------------------------------------------------


@dataclass(frozen=True)
class Settings:
    """A run's settings; docs/training.md gives the reason for each value."""

    obs_type: str = "state"  # the state vector or grey frames
    envs: int = 512  # games stepped together
    rollout: int = 128  # steps of every game between updates
    epochs: int = 2  # passes over a rollout
    minibatches: int = 32  # per pass: 2,048 rows each, more updates at the same cost per row
    lr: float = 1e-3
    anneal_lr: bool = True  # falls with the steps done towards --steps (constant under --minutes alone)
    gamma: float = 0.995  # a crash 200 ticks ahead still counts
    gae_lambda: float = 0.95
    clip: float = 0.2
    entropy: float = 0.005
    value_coef: float = 0.5
    max_grad_norm: float = 0.5
    env_id: str = DEFAULT_ENV_ID  # the protocol: training, evaluations and references all play by it
    threads: int = 1  # env threads, and the teacher's
    torch_threads: int = 1  # a 64-wide layer is too small to split between threads
    seed: int = 1
    activation: str = "relu"  # hidden layers of the state network (relu or tanh)
    hidden: int = 64
    frame_stack: int = 4  # grey frames an observation stacks
    grey_size: tuple[int, int] = (84, 84)  # (height, width)
    teacher: str = "none"  # "par": imitate par on the student's own worlds first (DAgger)
    imitation: float = 0.25  # with a teacher: the share of the budget spent imitating
    labels: int = 16  # with a teacher: games labelled by par at every step of the imitation
    max_labels: int = 500_000  # with a teacher: the labelled worlds kept (the oldest replaced at random)
    par_games: int = 0  # with a teacher: par's own games, replayed into the labels before the first step
    # With a teacher: passes over a rollout's worth of labels per imitation
    # update (None: epochs). A label costs far more than a gradient step, so
    # imitation can afford many more passes than PPO makes.
    imitation_epochs: int | None = None
    start_pool: bool = False  # restart crashed games from late worlds of par's games and from near crashes
    pool_share: float = 0.5  # with the pool: the share of crashed games restarted from it


# A grey step costs far more arithmetic than a state step: smaller batches, and convolutions split over two threads.
GREY_DEFAULTS: dict[str, Any] = {
    "envs": 64,
    "rollout": 64,
    "epochs": 2,
    "minibatches": 16,
    "lr": 1e-3,
    "entropy": 0.01,
    "torch_threads": 2,
    "labels": 8,
    "max_labels": 60_000,  # 28 KB of prepared frames each
}


# ---- the network --------------------------------------------------------------------


Layer = TypeVar("Layer", nn.Linear, nn.Conv2d)


def layer(module: Layer, gain: float = math.sqrt(2)) -> Layer:
    """Orthogonal weights and zero biases, the usual start for PPO."""
    nn.init.orthogonal_(module.weight, gain)
    assert module.bias is not None
    nn.init.zeros_(module.bias)
    return module


# ReLU by default: PyTorch's CPU tanh costs many times as much an element.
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
            # Halved first (2 x 2 averages keep the 4-pixel bird), then two small convolutions: cheap on a CPU.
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
        and halved (pooling first, on the larger array, saves a multiply).
        Done once a step in the rollout, not again in every pass of the update."""
        if len(self.obs_shape) == 1:
            return obs.float()
        return self.pool(obs.float()) * self.input_scale

    def heads(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """The policy's logits and the critic's value of prepared inputs."""
        if len(self.obs_shape) == 1:
            return self.actor(x), self.critic(x).squeeze(-1)
        # Channels last: PyTorch's CPU convolutions run faster on it, with the same arithmetic.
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
        obs_type=settings.obs_type,
        obs_shape=net.obs_shape,
        input_scale=net.input_scale,
        env_options=env_options(settings),
        env_id=settings.env_id,
    )


# ---- the games ------------------------------------------------------------------------


def env_options(settings: Settings) -> dict[str, Any]:
    """What this run's agent observes of the game, the one place that names
    it (the id sets every rule)."""
    options: dict[str, Any] = {"obs_type": settings.obs_type}
    if settings.obs_type == "grey":
        options.update(frame_stack=settings.frame_stack, grey_size=settings.grey_size)
    return options


def make_games(settings: Settings) -> GapbirdVectorEnv:
    return GapbirdVectorEnv(
        settings.envs,
        threads=settings.threads,
        final_states=False,  # printing the last worlds is the costly part of an end
        **{**settings_of(settings.env_id), **env_options(settings)},
    )


# ---- the run's state ----------------------------------------------------------------


def keep_freed_memory() -> None:
    """Lets glibc's malloc keep the memory PyTorch frees, for the next minibatch.

    Blocks up to 32 MiB come from the heap, which is not trimmed below
    512 MiB, instead of fresh mappings faulted in page by page every time.
    A process-wide setting, so the command makes it, not train(). Without
    glibc (or its mallopt) nothing changes."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    m_trim_threshold, m_mmap_threshold = -1, -3
    mallopt(m_mmap_threshold, 32 << 20)
    mallopt(m_trim_threshold, 512 << 20)


@dataclass
class Rollout:
    """The rollout's tensors, made once: row t holds what the games saw and
    did at step t; row T of inputs, values and live carries into the next."""

    inputs: torch.Tensor  # observations as the layers read them, prepared at the step that saw them
    actions: torch.Tensor
    logps: torch.Tensor
    values: torch.Tensor
    rewards: torch.Tensor
    terminated: torch.Tensor
    ended: torch.Tensor
    live: torch.Tensor  # live[t]: inputs[t] is a world the agent acts in, not an ended episode's last frame
    advantages: torch.Tensor

    @classmethod
    def allocate(cls, first: torch.Tensor, steps: int) -> Rollout:
        """Tensors for ``steps`` steps of the games whose prepared inputs are ``first``."""
        n = first.shape[0]
        inputs = torch.zeros((steps + 1, n, *first.shape[1:]))
        inputs[0] = first
        return cls(
            inputs=inputs,
            actions=torch.zeros((steps, n), dtype=torch.int64),
            logps=torch.zeros((steps, n)),
            values=torch.zeros((steps + 1, n)),
            rewards=torch.zeros((steps, n)),
            terminated=torch.zeros((steps, n), dtype=torch.bool),
            ended=torch.zeros((steps, n), dtype=torch.bool),
            live=torch.ones((steps + 1, n), dtype=torch.bool),
            advantages=torch.zeros((steps, n)),
        )

    @property
    def steps(self) -> int:
        return self.actions.shape[0]

    def carry_over(self) -> None:
        """The next rollout starts where this one stopped."""
        self.inputs[0], self.live[0] = self.inputs[self.steps], self.live[self.steps]


@dataclass
class Timing:
    env: float = 0.0
    forward: float = 0.0
    update: float = 0.0
    teacher: float = 0.0  # par's labels
    pool: float = 0.0  # the start pool: par's games, snapshots and restarts


@dataclass
class Best:
    """The policy that played best on the selection seeds, and when."""

    mean: float
    steps: int
    policy: agents.Agent


Row = tuple[int, float, float, float, float]
"""A line of the curve: steps, seconds, mean score, greedy mean on the
evaluation seeds, greedy mean on the selection seeds (NaN: not played)."""

LOSSES = ("policy", "value", "entropy", "clipped")


@dataclass
class Run:
    """What a run has done so far."""

    total: int = 0  # environment steps
    rows: list[Row] = field(default_factory=list)
    best: Best | None = None
    losses: dict[str, float] = field(default_factory=dict)  # the last update's means
    timing: Timing = field(default_factory=Timing)
    recent: deque[float] = field(default_factory=lambda: deque(maxlen=100))  # the last episodes' scores
    imitation_steps: int | None = None  # with a teacher: the step at which imitation gave way to PPO
    labels: int = 0  # with a teacher: worlds par labelled
    par_game_labels: int = 0  # with --par-games: the labels of par's own games


class Clock:
    """Training time: the seconds since the start, less the evaluations' pauses."""

    def __init__(self) -> None:
        self.start = time.perf_counter()

    def seconds(self) -> float:
        return time.perf_counter() - self.start

    @contextmanager
    def paused(self) -> Iterator[None]:
        paused = time.perf_counter()
        yield
        self.start += time.perf_counter() - paused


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


# ---- the teacher and the start pool -------------------------------------------------


@dataclass
class Labelled:
    """DAgger's aggregate: worlds the student visited, as the layers read
    them, and the action par takes in each. Once full, new labels replace
    old ones at random, so early and late worlds stay mixed."""

    inputs: torch.Tensor
    actions: torch.Tensor
    size: int = 0

    @classmethod
    def allocate(cls, shape: tuple[int, ...], capacity: int) -> Labelled:
        return cls(torch.zeros((capacity, *shape)), torch.zeros(capacity, dtype=torch.int64))

    def add(self, inputs: torch.Tensor, actions: torch.Tensor, generator: torch.Generator) -> None:
        capacity, k = self.actions.shape[0], actions.shape[0]
        free = min(k, capacity - self.size)
        rows = torch.arange(self.size, self.size + free)
        if free < k:
            rows = torch.cat((rows, torch.randint(0, capacity, (k - free,), generator=generator)))
        self.inputs[rows], self.actions[rows] = inputs, actions
        self.size += free


def teach(
    games: GapbirdVectorEnv,
    inputs: torch.Tensor,
    action: torch.Tensor,
    live: torch.Tensor,
    labelled: Labelled,
    settings: Settings,
    follow: float,
    generator: torch.Generator,
) -> int:
    """Par labels ``settings.labels`` of the games the student acts in at
    this step (chosen at random) into ``labelled``; each of them takes par's
    action instead of the student's with probability ``follow`` (DAgger's
    beta, falling to 0 as imitation goes on). Returns the labels made."""
    acting = live.nonzero().squeeze(1)
    if len(acting) == 0:
        return 0
    chosen = acting[torch.randperm(len(acting), generator=generator)[: settings.labels]]
    labels = torch.from_numpy(games.par_actions(chosen.tolist(), threads=settings.threads)).long()
    labelled.add(inputs[chosen], labels, generator)
    followed = torch.rand(len(chosen), generator=generator) < follow
    action[chosen[followed]] = labels[followed]
    return len(chosen)


def label_par_games(labelled: Labelled, net: ActorCritic, settings: Settings, generator: torch.Generator) -> int:
    """Par's own closed-loop games of ``settings.par_games`` seeds of the
    run's range, planned on the run's threads and replayed: every world of
    them, as the layers read it, labelled with par's action there. A label
    costs a few hundred times less than one of DAgger's (a game plans once,
    not once a world), but these are par's worlds, not the student's: they
    start the imitation, DAgger's labels on the student's worlds follow.
    Returns the labels made."""
    env_id = settings.env_id
    first = 1_000_000 * (settings.seed + 1) + 600_000  # past the start pool's seeds
    seeds = range(first, first + settings.par_games)
    with ThreadPoolExecutor(settings.threads) as pool:
        games = list(pool.map(lambda seed: par(seed, env_id=env_id), seeds))
    made = 0
    for seed, game in zip(seeds, games, strict=True):
        env = GapbirdEnv(**{**settings_of(env_id), **env_options(settings)})
        obs, _ = env.reset(seed=seed)
        rows = []
        for action in game.actions:
            rows.append(obs)
            obs, _, terminated, truncated, _ = env.step(int(action))
            if terminated or truncated:
                break
        inputs = net.prepare(torch.from_numpy(np.stack(rows)))
        labelled.add(inputs, torch.from_numpy(game.actions[: len(rows)].astype(np.int64)), generator)
        made += len(rows)
    return made


class StartPool:
    """Where crashed games start again (``--start-pool``): the late worlds of
    par's games, and worlds the student visited 32 to 64 steps before one of
    its crashes (of every 8th game). Training episodes rarely reach the late, fast part of a
    game, where most crashes of a trained agent happen; restarting there
    trains it as often as the start. Episodes that start from the pool are
    left out of the curve's mean score (their score began above 0)."""

    EVERY = 32  # steps between snapshots
    # Every 8th game is watched: a snapshot costs more than a step of 512 games
    # (30 us, 7 KB of text), and every game's cost 13 % of a run. An eighth of
    # the crashes still gives the pool more worlds than it keeps.
    WATCH = 8

    def __init__(self, games: GapbirdVectorEnv, settings: Settings, rng: np.random.Generator) -> None:
        self.settings, self.rng = settings, rng
        self.par_worlds: list[EnvSnapshot] = []
        self.near_crashes: deque[EnvSnapshot] = deque(maxlen=4096)
        n = games.num_envs
        self.older: list[EnvSnapshot | None] = [None] * n
        self.newer: list[EnvSnapshot | None] = [None] * n
        self.from_pool = np.zeros(n, dtype=bool)
        self.steps = 0

    def add_par_games(self, seeds: Sequence[int], threads: int) -> None:
        """Par's games of ``seeds`` under the run's id (planned on ``threads``
        threads), replayed: a world every 25 steps from tick 1,000 on joins
        the pool."""
        env_id = self.settings.env_id
        with ThreadPoolExecutor(threads) as pool:
            games = list(pool.map(lambda seed: par(seed, env_id=env_id), seeds))
        for seed, game in zip(seeds, games, strict=True):
            env = GapbirdEnv(**settings_of(env_id))
            env.reset(seed=seed)
            ticks_now = 0
            for step, action in enumerate(game.actions):
                if step % 25 == 0 and ticks_now >= 1000:
                    self.par_worlds.append(env.save())
                _, _, terminated, truncated, info = env.step(int(action))
                ticks_now = info["ticks"]
                if terminated or truncated:
                    break

    def remember(self, games: GapbirdVectorEnv, live: np.ndarray) -> None:
        """Every EVERY steps, a snapshot of each watched game the student acts in."""
        self.steps += 1
        if self.steps % self.EVERY == 0:
            for i in np.flatnonzero(live[:: self.WATCH]) * self.WATCH:
                self.older[i], self.newer[i] = self.newer[i], games.save(int(i))

    def restart(self, games: GapbirdVectorEnv, crashed: np.ndarray, ended: np.ndarray) -> np.ndarray | None:
        """Files the crashed games' older snapshots, forgets the ended games',
        and restarts ``pool_share`` of the crashed ones from the pool; returns
        the games' observations when some restarted (None otherwise)."""
        for i in np.flatnonzero(crashed):
            if (before := self.older[i]) is not None:
                self.near_crashes.append(before)
        for i in np.flatnonzero(ended):
            self.older[i] = self.newer[i] = None
        self.from_pool[ended] = False
        chosen = crashed & (self.rng.random(len(crashed)) < self.settings.pool_share)
        sources = [src for src in (self.par_worlds, self.near_crashes) if src]
        if not chosen.any() or not sources:
            return None
        starts = []
        for _ in range(int(chosen.sum())):
            source = sources[self.rng.integers(len(sources))]
            starts.append(source[self.rng.integers(len(source))])
        obs, _ = games.reset(options={"reset_mask": chosen, "states": starts})
        self.from_pool |= chosen
        return obs


# ---- the algorithm's steps ----------------------------------------------------------


def setup(
    settings: Settings,
) -> tuple[GapbirdVectorEnv, ActorCritic, torch.optim.Optimizer, Rollout, torch.Generator]:
    """Seeds PyTorch; makes the games, the network, its optimiser and the rollout's tensors."""
    torch.set_num_threads(settings.torch_threads)
    torch.manual_seed(settings.seed)
    generator = torch.Generator().manual_seed(settings.seed)
    games = make_games(settings)
    # Game i starts with seed 1,000,000 (S + 1) + i, far from the evaluation seeds.
    obs_np, _ = games.reset(seed=1_000_000 * (settings.seed + 1))
    net = ActorCritic(tuple(obs_np.shape[1:]), settings.activation, settings.hidden)
    # Fused: one kernel for every parameter, not a dozen small operations per tensor.
    optimizer = torch.optim.Adam(net.parameters(), lr=settings.lr, eps=1e-5, fused=True)
    rollout = Rollout.allocate(net.prepare(torch.from_numpy(obs_np)), settings.rollout)
    return games, net, optimizer, rollout, generator


def reward_scale(settings: Settings) -> float:
    """Rewards in units of a bird that never crashes (0.1 a tick for ever,
    discounted), so that the critic's targets lie in [0, 1]."""
    return (1 - settings.gamma) / 0.1


def anneal(optimizer: torch.optim.Optimizer, settings: Settings, total: int, steps: int | None) -> None:
    """The learning rate falls linearly with the steps done (not the clock)
    towards 0 at ``steps``, never below 5 % of its start."""
    if settings.anneal_lr and steps is not None:
        for group in optimizer.param_groups:
            group["lr"] = settings.lr * max(1.0 - total / steps, 0.05)


@dataclass
class Helpers:
    """What a run may add to the plain rollout: par as a teacher (with its
    labels so far and DAgger's beta) and the start pool."""

    labelled: Labelled | None = None
    follow: float = 0.0
    pool: StartPool | None = None


def collect(
    net: ActorCritic,
    games: GapbirdVectorEnv,
    rollout: Rollout,
    generator: torch.Generator,
    scale: float,
    run: Run,
    settings: Settings,
    helpers: Helpers,
) -> None:
    """One rollout into ``rollout``: per step the policy's call and the games'
    step, and where asked the teacher's labels and the start pool's restarts."""
    recent, timing, pool = run.recent, run.timing, helpers.pool
    r = rollout
    t_len, n = r.actions.shape
    uniforms = torch.rand((t_len, n), generator=generator)
    with torch.inference_mode():
        for t in range(t_len):
            tick = time.perf_counter()
            logits, value = net.heads(r.inputs[t])
            probs = torch.softmax(logits, dim=-1)
            action = (uniforms[t] < probs[:, 1]).long()
            r.actions[t] = action
            r.logps[t] = torch.log(probs.gather(1, action[:, None]).squeeze(1))
            r.values[t] = value
            timing.forward += time.perf_counter() - tick
            if helpers.labelled is not None:
                tick = time.perf_counter()
                run.labels += teach(
                    games, r.inputs[t], action, r.live[t], helpers.labelled, settings, helpers.follow, generator
                )
                r.actions[t] = action  # (the critic alone learns from these rows while imitating)
                timing.teacher += time.perf_counter() - tick
            step_actions = action.to(torch.uint8).numpy()
            tock = time.perf_counter()
            obs_np, reward, term, trunc, infos = games.step(step_actions)
            timing.env += time.perf_counter() - tock
            end = term | trunc
            if "_episode_score" in infos:
                fresh = infos["_episode_score"] & ~pool.from_pool if pool else infos["_episode_score"]
                recent.extend(infos["episode_score"][fresh].tolist())
            live_next = ~end
            if pool is not None:
                tick = time.perf_counter()
                pool.remember(games, r.live[t].numpy() & ~end)
                restarted = pool.restart(games, term, end) if end.any() else None
                if restarted is not None:
                    obs_np = restarted
                    # Restarted at once: these games act at the next step (a crash needs no final observation).
                    live_next = live_next | pool.from_pool
                timing.pool += time.perf_counter() - tick
            r.inputs[t + 1] = net.prepare(torch.from_numpy(obs_np))
            r.rewards[t] = torch.from_numpy(reward) * scale
            r.terminated[t] = torch.from_numpy(term)
            r.ended[t] = torch.from_numpy(end)
            r.live[t + 1] = torch.from_numpy(live_next)
        tick = time.perf_counter()
        r.values[t_len] = net.heads(r.inputs[t_len])[1]
        timing.forward += time.perf_counter() - tick


def advantages(rollout: Rollout, settings: Settings) -> None:
    """GAE into ``rollout.advantages``: a crash ends the sum; a cut at the
    step limit bootstraps from the value of the final observation (row t + 1)."""
    r = rollout
    g, lam = settings.gamma, settings.gae_lambda
    next_advantage = torch.zeros(r.actions.shape[1])
    for t in reversed(range(r.steps)):
        delta = r.rewards[t] + g * r.values[t + 1] * (~r.terminated[t]) - r.values[t]
        next_advantage = (delta + g * lam * (~r.ended[t]) * next_advantage) * r.live[t]
        r.advantages[t] = next_advantage


def clipped_loss(
    net: ActorCritic, minibatch: Sequence[torch.Tensor], settings: Settings
) -> tuple[torch.Tensor, torch.Tensor]:
    """One minibatch's PPO loss, and its figures (policy loss, value loss,
    entropy, the share of ratios outside the clip)."""
    inputs, actions, old_logps, adv, returns = minibatch
    logits, value = net.heads(inputs)
    log_probs = torch.log_softmax(logits, dim=-1)
    new_logp = log_probs.gather(1, actions[:, None]).squeeze(1)
    entropy = -(log_probs.exp() * log_probs).sum(-1).mean()
    ratio = (new_logp - old_logps).exp()
    adv = (adv - adv.mean()) / (adv.std() + 1e-8)
    policy_loss = torch.max(-adv * ratio, -adv * ratio.clamp(1 - settings.clip, 1 + settings.clip)).mean()
    value_loss = 0.5 * (value - returns).square().mean()
    loss = policy_loss + settings.value_coef * value_loss - settings.entropy * entropy
    with torch.no_grad():
        clipped = ((ratio - 1).abs() > settings.clip).float().mean()
        figures = torch.stack((policy_loss, value_loss, entropy, clipped))
    return loss, figures


def update(
    net: ActorCritic,
    optimizer: torch.optim.Optimizer,
    rollout: Rollout,
    settings: Settings,
    generator: torch.Generator,
) -> dict[str, float]:
    """The clipped update: ``epochs`` passes over the rows where the agent
    acted, in shuffled minibatches; returns the mean of each of LOSSES."""
    t_len = rollout.steps
    returns = rollout.advantages + rollout.values[:t_len]
    rows_live = rollout.live[:t_len].reshape(-1).nonzero().squeeze(1)
    flat = (
        rollout.inputs[:t_len].reshape(-1, *rollout.inputs.shape[2:]),
        rollout.actions.reshape(-1),
        rollout.logps.reshape(-1),
        rollout.advantages.reshape(-1),
        returns.reshape(-1),
    )
    size = max(len(rows_live) // settings.minibatches, 1)
    # Summed as tensors, read back once: an .item() a minibatch would cost as much as the step.
    sums = torch.zeros(4)
    count = 0
    for _ in range(settings.epochs):
        # One gather a pass, in shuffled order; each minibatch is then a slice.
        order = rows_live[torch.randperm(len(rows_live), generator=generator)]
        shuffled = [x.index_select(0, order) for x in flat]
        for first in range(0, len(order) - size + 1, size):
            loss, figures = clipped_loss(net, [x[first : first + size] for x in shuffled], settings)
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            nn.utils.clip_grad_norm_(net.parameters(), settings.max_grad_norm, foreach=True)
            optimizer.step()
            sums += figures
            count += 1
    return dict(zip(LOSSES, (sums / max(count, 1)).tolist(), strict=True))


def imitate(
    net: ActorCritic,
    optimizer: torch.optim.Optimizer,
    rollout: Rollout,
    labelled: Labelled,
    settings: Settings,
    generator: torch.Generator,
) -> dict[str, float]:
    """DAgger's update: as many minibatches as PPO's update, each the
    cross-entropy of the actor against par's actions on labelled worlds drawn
    at random, plus the critic's loss on the rollout's returns (so that PPO
    starts from a critic of the imitated policy); returns LOSSES (``policy``
    the cross-entropy, ``clipped`` the share of labels the actor disagrees with)."""
    t_len = rollout.steps
    returns = (rollout.advantages + rollout.values[:t_len]).reshape(-1)
    rows_live = rollout.live[:t_len].reshape(-1).nonzero().squeeze(1)
    inputs = rollout.inputs[:t_len].reshape(-1, *rollout.inputs.shape[2:])
    size = max(len(rows_live) // settings.minibatches, 1)
    sums = torch.zeros(4)
    count = 0
    epochs = settings.imitation_epochs or settings.epochs
    for _ in range(epochs * settings.minibatches):
        if labelled.size == 0 or len(rows_live) == 0:
            break
        rows = rows_live[torch.randint(len(rows_live), (size,), generator=generator)]
        taught = torch.randint(labelled.size, (size,), generator=generator)
        logits, _ = net.heads(labelled.inputs[taught])
        _, value = net.heads(inputs[rows])
        log_probs = torch.log_softmax(logits, dim=-1)
        imitation_loss = nn.functional.nll_loss(log_probs, labelled.actions[taught])
        value_loss = 0.5 * (value - returns[rows]).square().mean()
        loss = imitation_loss + settings.value_coef * value_loss
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        nn.utils.clip_grad_norm_(net.parameters(), settings.max_grad_norm, foreach=True)
        optimizer.step()
        with torch.no_grad():
            entropy = -(log_probs.exp() * log_probs).sum(-1).mean()
            wrong = (logits.argmax(-1) != labelled.actions[taught]).float().mean()
            sums += torch.stack((imitation_loss, value_loss, entropy, wrong))
        count += 1
    return dict(zip(LOSSES, (sums / max(count, 1)).tolist(), strict=True))


def evaluate_and_select(
    net: ActorCritic, settings: Settings, eval_seeds: Sequence[int], select_seeds: Sequence[int], run: Run
) -> tuple[float, float]:
    """The greedy policy's mean on the evaluation seeds and on the selection
    seeds (NaN without them); the best on the selection seeds is kept in ``run``."""
    candidate = export(net, settings)
    observe, threads = env_options(settings), settings.threads
    greedy = play(candidate.act, eval_seeds, settings.env_id, observe, threads).mean
    chosen = float("nan")
    if select_seeds:
        chosen = play(candidate.act, select_seeds, settings.env_id, observe, threads).mean
        if run.best is None or chosen > run.best.mean:
            run.best = Best(chosen, run.total, candidate)
    return greedy, chosen


def write_files(out: Path, policy: agents.Agent, rows: Sequence[Row]) -> None:
    """policy.npz and curve.csv, before the reference games (par's may take
    minutes), so that a run's result is on disk first; curve.png is draw's."""
    agents.save(out / "policy.npz", policy)
    with open(out / "curve.csv", "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(["steps", "seconds", "mean_score", "greedy_mean", "selection_mean"])
        writer.writerows([(*row[:3], *("" if math.isnan(v) else v for v in row[3:])) for row in rows])


def finish(
    net: ActorCritic,
    settings: Settings,
    run: Run,
    seconds: float,
    out: Path,
    eval_seeds: Sequence[int],
    select_seeds: Sequence[int],
    quiet: bool,
) -> dict[str, Any]:
    """The run's files and figures, with par's and the pilot's means on the evaluation seeds."""
    policy = export(net, settings) if run.best is None else run.best.policy
    write_files(out, policy, run.rows)
    figures: dict[str, Any] = {
        "steps": run.total,
        "seconds": round(seconds, 1),
        "steps_per_second": round(run.total / seconds),
        "time_env": round(run.timing.env, 1),
        "time_forward": round(run.timing.forward, 1),
        "time_update": round(run.timing.update, 1),
        "losses": {k: round(v, 5) for k, v in run.losses.items()},
    }
    if settings.teacher != "none":
        figures.update(
            time_teacher=round(run.timing.teacher, 1), labels=run.labels, par_game_labels=run.par_game_labels
        )
        figures["imitation_steps"] = run.imitation_steps if run.imitation_steps is not None else run.total
    if settings.start_pool:
        figures["time_pool"] = round(run.timing.pool, 1)
    if run.best is not None:
        figures.update(selected_steps=run.best.steps, selected_mean=round(run.best.mean, 3))
    if eval_seeds and settings.obs_type == "state":
        agent_scores = play(policy.act, eval_seeds, settings.env_id, policy.env_options, settings.threads)
        figures["greedy_mean"] = round(agent_scores.mean, 3)
    references: dict[str, float] = {}
    if eval_seeds:
        # The yardsticks under the run's own id: par (its table or cache) and the pilot.
        references["par"] = benchmark.par_scores(eval_seeds, settings.env_id, jobs=settings.threads, quiet=quiet).mean
        references["pilot"] = play(gapbird.pilot, eval_seeds, settings.env_id, threads=settings.threads).mean
        figures.update({f"{k}_mean": round(v, 3) for k, v in references.items()})
    (out / "figures.json").write_text(json.dumps({"settings": asdict(settings), **figures}, indent=1) + "\n")
    selected = run.best.steps if run.best else None
    draw(run.rows, references, eval_seeds, settings, out / "curve.png", select_seeds, selected, run.imitation_steps)
    return figures


# ---- training -----------------------------------------------------------------------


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
    policy written is the one with the best greedy mean on them: choosing on
    seeds of its own leaves the evaluation seeds an unbiased test."""
    if set(select_seeds) & set(eval_seeds):
        raise ValueError("the selection seeds must not include evaluation seeds: the test would choose its own winner")
    out.mkdir(parents=True, exist_ok=True)
    games, net, optimizer, rollout, generator = setup(settings)
    scale = reward_scale(settings)
    run = Run()
    progress = Progress(steps, minutes * 60 if minutes else None, None if quiet else sys.stderr)
    next_eval = eval_every if eval_every and eval_seeds else math.inf
    budget_steps = steps if steps is not None else math.inf
    budget_seconds = minutes * 60 if minutes is not None else math.inf
    clock = Clock()
    helpers = Helpers()
    if settings.teacher == "par":
        helpers.labelled = Labelled.allocate(tuple(rollout.inputs.shape[2:]), settings.max_labels)
        if settings.par_games:
            tick = time.perf_counter()
            run.par_game_labels = label_par_games(helpers.labelled, net, settings, generator)
            run.timing.teacher += time.perf_counter() - tick
            progress.note(f"par's own games: {settings.par_games} played, {run.par_game_labels:,} labels")
    if settings.start_pool:
        tick = time.perf_counter()
        helpers.pool = StartPool(games, settings, np.random.default_rng(settings.seed))
        # Par's games of 8 seeds of the run's own range (past its games' seeds).
        first = 1_000_000 * (settings.seed + 1) + 500_000
        helpers.pool.add_par_games(range(first, first + 8), threads=settings.threads)
        run.timing.pool += time.perf_counter() - tick
    while True:
        done = max(run.total / budget_steps, clock.seconds() / budget_seconds)
        imitating = helpers.labelled is not None and done < settings.imitation
        if helpers.labelled is not None and not imitating:
            helpers.labelled = None  # PPO from here on: the labels' memory goes back
            run.imitation_steps = run.total
            progress.note(f"{run.total:12,d} steps  imitation of par done ({run.labels:,} labels): PPO from here")
        helpers.follow = max(0.0, 1.0 - 2.0 * done / settings.imitation) if imitating else 0.0
        anneal(optimizer, settings, run.total, steps)
        collect(net, games, rollout, generator, scale, run, settings, helpers)
        run.total += settings.envs * settings.rollout
        tick = time.perf_counter()
        advantages(rollout, settings)
        if helpers.labelled is not None:
            run.losses = imitate(net, optimizer, rollout, helpers.labelled, settings, generator)
        else:
            run.losses = update(net, optimizer, rollout, settings, generator)
        rollout.carry_over()
        run.timing.update += time.perf_counter() - tick

        seconds = clock.seconds()
        mean = float(np.mean(run.recent)) if run.recent else float("nan")
        greedy = chosen = float("nan")
        last = run.total >= budget_steps or clock.seconds() >= budget_seconds
        if run.total >= next_eval or (last and next_eval < math.inf):
            with clock.paused():
                greedy, chosen = evaluate_and_select(net, settings, eval_seeds, select_seeds, run)
            next_eval += eval_every
            on_selection = f", {chosen:.2f} on the selection seeds" if select_seeds else ""
            progress.note(
                f"{run.total:12,d} steps  greedy policy: mean {greedy:.2f} on the evaluation seeds{on_selection}"
            )
        run.rows.append((run.total, round(seconds, 2), round(mean, 3), round(greedy, 3), round(chosen, 3)))
        progress.show(run.total, seconds, mean)
        if last:
            break
    seconds = clock.seconds()
    progress.show(run.total, seconds, run.rows[-1][2] if run.rows else float("nan"), final=True)
    return finish(net, settings, run, seconds, out, eval_seeds, select_seeds, quiet)


# ---- the curve ----------------------------------------------------------------------


def span_of(seeds: Sequence[int]) -> str:
    return f"seeds {seeds[0]}-{seeds[-1]}" if seeds else ""


def draw(
    rows: Sequence[Row],
    references: dict[str, float],
    eval_seeds: Sequence[int],
    settings: Settings,
    path: Path,
    select_seeds: Sequence[int] = (),
    selected_steps: int | None = None,
    imitation_steps: int | None = None,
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
    if imitation_steps is not None:
        ax.axvspan(0, imitation_steps, color="#e8e0c8", alpha=0.6, label="imitating par (DAgger), then PPO")
    if selected_steps is not None:
        ax.axvline(
            selected_steps,
            color="#8a6fb0",
            linewidth=0.8,
            linestyle="--",
            label=f"policy kept: {selected_steps:,} steps",
        )
    styles = {"par": ("#aa3333", "--"), "pilot": ("#3355aa", ":")}
    # A reference far above the curve (par, for a run that scores tens) would flatten it: it goes in the legend.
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
    rules = settings_of(settings.env_id)
    ticks = tick_limit(settings.env_id)
    protocol = f", {rules['frame_skip']} ticks a step" if rules["frame_skip"] > 1 else ""
    if rules["repeat_action_probability"]:
        protocol += f", sticky {rules['repeat_action_probability']:g}"
    helped = {"par": " + par as a teacher"}.get(settings.teacher, "") + (" + start pool" if settings.start_pool else "")
    ax.set_title(
        f"PPO{helped}, {settings.obs_type}, {minutes:.0f} min, {settings.threads} threads\n"
        f"{settings.env_id}: {'ceiling rule, ' if rules['ceiling'] else ''}{ticks:,} ticks at most{protocol}",
        fontsize=9,
    )
    ax.grid(alpha=0.3)
    ax.legend(loc="best", fontsize=8, framealpha=0.95)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


# ---- the command --------------------------------------------------------------------


def positive(kind: Callable[[str], Any]) -> Callable[[str], Any]:
    """An argparse type: a value of ``kind`` above 0."""

    def convert(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, given {text!r}") from None
        if not value > 0:
            raise argparse.ArgumentTypeError(f"expected a number above 0, given {text}")
        return value

    return convert


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m gapbird.train",
        description="Trains a Gapbird agent with PPO on the C++ batch of games, under a registered id's protocol.",
        epilog="Writes OUT/policy.npz, OUT/curve.csv, OUT/curve.png and OUT/figures.json. "
        "docs/training.md explains the settings.",
    )
    env_id_argument(p)
    p.add_argument(
        "--obs-type",
        choices=("state", "grey"),
        default="state",
        help="observations: the state vector, or grey frames (84 x 84, 4 stacked) (state)",
    )
    p.add_argument("--minutes", type=positive(float), default=None, help="wall-clock budget")
    p.add_argument("--steps", type=positive(int), default=None, help="environment steps budget")
    p.add_argument("--seed", type=int, default=1, help="seeds PyTorch and the games (1)")
    p.add_argument("--envs", type=positive(int), default=None, help="games stepped together (state 512, grey 64)")
    p.add_argument("--threads", type=positive(int), default=1, help="threads of the games and of the teacher (1)")
    p.add_argument("--torch-threads", type=positive(int), default=None, help="PyTorch threads (state 1, grey 2)")
    p.add_argument(
        "--teacher",
        choices=("none", "par"),
        default="none",
        help="par: imitate par's actions on the student's own worlds (DAgger) first, then PPO (none)",
    )
    p.add_argument(
        "--imitation", type=float, default=0.25, help="with --teacher: the share of the budget spent imitating (0.25)"
    )
    p.add_argument(
        "--par-games",
        type=int,
        default=0,
        help="with --teacher: first replay par's own games of N seeds into the labels (0)",
    )
    p.add_argument(
        "--start-pool",
        action="store_true",
        help="restart crashed games from late worlds of par's games and from worlds before crashes",
    )
    p.add_argument(
        "--eval-seeds", type=benchmark.parse_seeds, default="1000-1099", help="par's and the pilot's games (1000-1099)"
    )
    p.add_argument("--out", type=Path, default=Path("runs/gapbird"), help="directory for the run's files")
    p.add_argument("--quiet", action="store_true", help="no progress, only the summary")
    p.add_argument(
        "--eval-every", type=int, default=0, help="play the greedy policy on the evaluation seeds every N steps"
    )
    p.add_argument(
        "--select-seeds",
        type=benchmark.parse_seeds,
        default=[],
        help="with --eval-every: keep the policy with the best greedy mean on these seeds, "
        "which must not overlap the evaluation seeds (none: keep the last)",
    )
    p.add_argument(
        "--imitation-epochs",
        type=positive(int),
        default=None,
        help="with --teacher: passes over a rollout's worth of labels per update while imitating (PPO's epochs)",
    )
    p.add_argument("--hidden", type=positive(int), default=None, help="width of the state network's layers (64)")
    for name in ("rollout", "epochs", "minibatches", "labels", "max-labels"):
        p.add_argument(f"--{name}", type=positive(int), default=None, help=argparse.SUPPRESS)
    for name in ("lr", "gamma", "entropy", "gae-lambda"):
        p.add_argument(f"--{name}", type=float, default=None, help=argparse.SUPPRESS)
    deprecated_flag(p, "--obs", "--obs-type", "obs_type", renames=lambda v: "grey" if v == "pixels" else v)
    # 0.3.0's protocol flags, for one release: an id names them now.
    for old in ("--frame-skip", "--repeat-action-probability", "--max-episode-steps", "--max-ticks"):
        p.add_argument(old, dest=old.strip("-").replace("-", "_"), type=float, default=None, help=argparse.SUPPRESS)
    return p


def id_of_old_flags(command: argparse.ArgumentParser, args: argparse.Namespace) -> str:
    """The id 0.3.0's protocol flags name (they go in the next release)."""
    skip = 1 if args.frame_skip is None else int(args.frame_skip)
    sticky = 0.0 if args.repeat_action_probability is None else args.repeat_action_probability
    env_id = id_of_options({"frame_skip": skip, "repeat_action_probability": sticky})
    if env_id is None:
        command.error(f"--frame-skip {skip} --repeat-action-probability {sticky:g}: no id plays so; use --env-id")
    steps = args.max_episode_steps if args.max_episode_steps is not None else args.max_ticks
    if steps is not None and int(steps) * skip != tick_limit(env_id):
        command.error(f"--max-episode-steps {int(steps)}: {env_id} plays {tick_limit(env_id):,} ticks; use --env-id")
    print(
        f"{command.prog}: --frame-skip, --repeat-action-probability and --max-episode-steps are deprecated and go in "
        f"the next release; use --env-id {env_id}",
        file=sys.stderr,
    )
    return env_id


def parse(argv: Sequence[str] | None = None) -> tuple[argparse.Namespace, Settings]:
    """The command's arguments, checked, and the run's settings."""
    command = parser()
    args = command.parse_args(argv)
    if args.obs_type not in ("state", "grey"):  # the old --obs takes any word
        command.error(f"argument --obs: expected state, grey or pixels, given {args.obs_type!r}")
    if args.minutes is None and args.steps is None:
        command.error("give --minutes M or --steps N (or both: the first reached ends the run)")
    if args.select_seeds and not args.eval_every:
        command.error("--select-seeds chooses among the evaluations: give --eval-every N too")
    if overlap := sorted(set(args.select_seeds) & set(args.eval_seeds)):
        command.error(f"--select-seeds and --eval-seeds share seeds ({overlap[0]}...): the test seeds must stay unseen")
    env_id = args.env_id
    old = (args.frame_skip, args.repeat_action_probability, args.max_episode_steps, args.max_ticks)
    if any(v is not None for v in old):
        env_id = id_of_old_flags(command, args)
    if args.teacher == "par" and "ceiling" not in ENV_IDS[env_id]:
        command.error(f"--teacher par: par plays under the ceiling rule, which {env_id} does not")

    settings = Settings(
        obs_type=args.obs_type,
        seed=args.seed,
        threads=args.threads,
        env_id=env_id,
        teacher=args.teacher,
        imitation=args.imitation,
        start_pool=args.start_pool,
        par_games=args.par_games,
    )
    if args.par_games < 0 or (args.par_games and args.teacher != "par"):
        command.error("--par-games N: a count of 0 or more, with --teacher par")
    if not 0 < args.imitation <= 1:
        command.error(f"argument --imitation: expected a share in (0, 1], given {args.imitation}")
    if args.obs_type == "grey":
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
        "labels": args.labels,
        "max_labels": args.max_labels,
        "imitation_epochs": args.imitation_epochs,
    }
    return args, replace(settings, **{k: v for k, v in overrides.items() if v is not None})


def report(figures: dict[str, Any], out: Path) -> None:
    print(
        f"{figures['steps']:,} steps in {figures['seconds']:.0f} s, {figures['steps_per_second']:,} steps/s "
        f"(env {figures['time_env']:.0f} s, policy forward {figures['time_forward']:.0f} s, "
        f"update {figures['time_update']:.0f} s"
        + (f", par's labels {figures['time_teacher']:.0f} s" if "time_teacher" in figures else "")
        + (f", start pool {figures['time_pool']:.0f} s" if "time_pool" in figures else "")
        + ")"
    )
    if "labels" in figures:
        print(
            f"imitated par on {figures['labels']:,} labelled worlds for {figures['imitation_steps']:,} steps, then PPO"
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
    print(f"files in {out}: policy.npz, curve.csv, curve.png")


def main(argv: Sequence[str] | None = None) -> None:
    args, settings = parse(argv)
    keep_freed_memory()
    figures = train(
        settings, args.steps, args.minutes, args.out, args.eval_seeds, args.quiet, args.eval_every, args.select_seeds
    )
    report(figures, args.out)


if __name__ == "__main__":
    main()

"""The run: set up, call the jitted rounds, evaluate, checkpoint, finish.

``train(settings, run)`` is the whole of it. Python only runs between jitted
calls (``updates_per_call`` rounds each): it reads the clock, prints the
progress, plays the greedy policy on the selection seeds every
``eval_every`` steps, and writes a checkpoint every ``run.checkpoint_every``
updates. Ctrl-C stops the run at the next call's end, with the policy, the
curve and a checkpoint on disk; ``--resume OUT`` goes on from there to the
weights an unbroken run writes.
"""

from __future__ import annotations

import json
import math
import os
import signal
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import Any

import jax
import jax.numpy as jnp
import numpy as np

import gapbird
from gapbird.benchmark import parse_seeds, table_path
from gapbird.envs import GapbirdVectorEnv
from gapbird.protocol import play, settings_of

from . import networks, outputs, ppo
from .settings import Settings

GAME_SEEDS = 1_000_000
"""Game i of a run of seed S starts with seed GAME_SEEDS (S + 1) + i: far
below the benchmark's test seeds, away from the selection seeds."""
FIRST_SCORE = 100.0
"""The greedy mean on the selection seeds whose first evaluation the figures time."""


@dataclass(frozen=True)
class Run:
    """How a run is carried out; none of it changes the weights it writes."""

    out: Path
    minutes: float | None = None  # a cap on the wall clock, evaluations included
    quiet: bool = False
    checkpoint_every: int = 200  # updates between checkpoints (rounded up to whole calls)


class Interrupted:
    """Ctrl-C, noted, so that the run stops at the next call's end."""

    def __init__(self) -> None:
        self.asked = False

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        if self.asked:  # a second Ctrl-C: stop at once
            raise KeyboardInterrupt
        self.asked = True
        print("\nstopping at the end of this update (Ctrl-C again to stop at once)", file=sys.stderr, flush=True)


@contextmanager
def stop_at_boundaries() -> Iterator[Interrupted]:
    interrupted = Interrupted()
    previous = signal.signal(signal.SIGINT, interrupted)
    try:
        yield interrupted
    finally:
        signal.signal(signal.SIGINT, previous)


def make_games(settings: Settings, observe: dict[str, Any] | None = None) -> GapbirdVectorEnv:
    """The run's games under its id, observed as the policy observes them (or
    as ``observe`` says: the same games, the same seeds)."""
    rules = settings_of(settings.env_id)
    if settings.train_sticky >= 0:  # a harder (or easier) game to learn in; the agent still plays by the id
        rules["repeat_action_probability"] = settings.train_sticky
    envs = GapbirdVectorEnv(
        settings.envs, threads=settings.threads, **{**rules, **(settings.env_options() if observe is None else observe)}
    )
    envs.reset(seed=GAME_SEEDS * (settings.seed + 1))
    return envs


def references(env_id: str) -> dict[str, float]:
    """Par's and the pilot's means on the id's test set, from the shipped
    table (nothing is planned): the curve's yardsticks."""
    try:
        seeds = json.loads(table_path(env_id).read_text())["seeds"].values()
    except (OSError, ValueError, KeyError):
        return {}
    return {
        "par, test set": float(np.mean([s["par"] for s in seeds])),
        "pilot, test set": float(np.mean([s["pilot"] for s in seeds])),
    }


class Progress:
    """A line redrawn on a terminal; elsewhere one printed every 10 s."""

    def __init__(self, total: int, quiet: bool) -> None:
        self.total, self.quiet = total, quiet
        self.tty = sys.stderr.isatty()
        self.last = -math.inf

    def show(self, steps: int, seconds: float, rate: float, mean: float | None, best: float | None) -> None:
        if self.quiet or (not self.tty and time.monotonic() - self.last < 10):
            return
        self.last = time.monotonic()
        left = (self.total - steps) / rate if rate > 0 else math.nan
        text = (
            f"{steps / self.total:6.1%} {steps:14,d} steps {rate:9,.0f}/s  {seconds / 60:5.1f} min, "
            f"{left / 60:5.1f} to go  mean score {'-' if mean is None else f'{mean:7.2f}'}"
            + ("" if best is None else f"  greedy best {best:.2f}")
        )
        print(("\r" + text) if self.tty else text, end="" if self.tty else "\n", file=sys.stderr, flush=True)

    def say(self, text: str) -> None:
        if not self.quiet:
            print(("\n" if self.tty else "") + text, file=sys.stderr, flush=True)


def train(settings: Settings, run: Run, resume: bool = False) -> dict[str, Any]:
    """Trains under ``settings`` into ``run.out`` (from its checkpoint with
    ``resume``); returns the run's figures (also in OUT/figures.json)."""
    started = time.perf_counter()
    out = run.out
    out.mkdir(parents=True, exist_ok=True)
    envs = make_games(settings)
    # The same games seen as state vectors, for a value (or a guess) of them.
    states = make_games(settings, {"obs_type": "state"}) if settings.reads_states else None
    games = [envs] + ([states] if states is not None else [])
    frame_skip = int(settings_of(settings.env_id)["frame_skip"])
    optimizer = ppo.optimizer(settings)
    key, init_key = jax.random.split(jax.random.PRNGKey(settings.seed))
    params = networks.init(init_key, settings)
    handle, _, step = envs.xla()
    state = ppo.TrainState(
        params,
        optimizer.init(params),
        handle,
        jnp.asarray(envs._batch.observations()),
        jnp.ones(settings.envs, bool),
        key,
    )
    state_step = None
    if states is not None:
        state_handle, _, state_step = states.xla()
        state = state._replace(state_handle=state_handle, state_obs=jnp.asarray(states._batch.observations()))
    done, curve, best, seconds_before = 0, [], None, 0.0
    evaluations: list[dict[str, Any]] = []
    if resume:
        state, snapshots, meta = outputs.load_checkpoint(out / "checkpoint.npz", state)
        for i, text in enumerate(snapshots):
            games[i // settings.envs]._batch.load(i % settings.envs, text)
        state = state._replace(handle=handle, state_handle=None if states is None else state_handle)
        done, curve, evaluations = meta["updates"], [tuple(r) for r in meta["curve"]], meta["evaluations"]
        best = meta["best"]
        seconds_before = meta["seconds"]

    one_round = ppo.make_round(settings, step, optimizer, frame_skip, state_step)
    calls: dict[int, Callable[[ppo.TrainState], Any]] = {}

    def call(k: int) -> Callable[[ppo.TrainState], Any]:
        if k not in calls:
            calls[k] = jax.jit(lambda s: jax.lax.scan(one_round, s, None, k), donate_argnums=0)
        return calls[k]

    select_seeds = parse_seeds(settings.select_seeds)
    total = settings.updates
    per_call = settings.updates_per_call
    checkpoint_calls = max(1, -(-run.checkpoint_every // per_call))
    eval_calls = max(1, -(-settings.eval_every // (per_call * settings.steps_per_update))) if settings.eval_every else 0
    progress = Progress(total * settings.steps_per_update, run.quiet)
    progress.say(
        f"{settings.obs_type}, {settings.env_id}: {settings.steps:,} steps in {total:,} updates of "
        f"{settings.steps_per_update:,}; files in {out}"
    )
    train_seconds = eval_seconds = compile_seconds = 0.0
    first_call_steps = 0
    interrupted = False

    def evaluate(steps: int) -> float:
        nonlocal best, eval_seconds
        tick = time.perf_counter()
        candidate = networks.export(state.params, settings)
        mean = play(candidate.act, select_seeds, settings.env_id, candidate.env_options, settings.threads).mean
        outputs.save_policy(out / "evaluations" / f"policy-{steps}.npz", candidate)
        if best is None or mean > best["mean"]:
            best = {"steps": steps, "mean": mean}
            outputs.save_policy(out / "policy.npz", candidate)
        evaluations.append({"steps": steps, "mean": mean, "minutes": (elapsed() + seconds_before) / 60})
        eval_seconds += time.perf_counter() - tick
        return mean

    def elapsed() -> float:
        return time.perf_counter() - started

    def checkpoint() -> None:
        meta = {
            "settings": settings.record(),
            "updates": done,
            "curve": curve,
            "evaluations": evaluations,
            "best": best,
            "seconds": seconds_before + elapsed(),
            "package": gapbird.__version__,
        }
        snapshots = [g.save(i).text for g in games for i in range(g.num_envs)]
        outputs.save_checkpoint(out / "checkpoint.npz", state, snapshots, meta)

    calls_done, done_before = 0, done
    with stop_at_boundaries() as stop:
        while done < total:
            k = min(per_call, total - done)
            tick = time.perf_counter()
            state, stats = call(k)(state)
            jax.block_until_ready(state.params)
            took = time.perf_counter() - tick
            if calls_done == 0:
                compile_seconds, first_call_steps = took, k * settings.steps_per_update
            else:
                train_seconds += took
            calls_done += 1
            done += k
            index = -(-done // per_call)  # this call's number in the whole run, resumed or not
            steps = done * settings.steps_per_update
            episodes = int(np.asarray(stats.episodes).sum())
            mean = float(np.asarray(stats.score_sum).sum()) / episodes if episodes else None
            greedy = None
            last = done >= total or stop.asked or (run.minutes is not None and elapsed() >= run.minutes * 60)
            # A stop by Ctrl-C plays nothing more: what is kept stays what an
            # unbroken run keeps, once the run is resumed.
            if (eval_calls and index % eval_calls == 0) or (last and not stop.asked):
                greedy = round(evaluate(steps), 3)
            last_update = [round(float(np.asarray(x)[-1]), 6) for x in stats[2:]]
            score = None if mean is None else round(mean, 3)
            curve.append((steps, round(seconds_before + elapsed(), 2), score, greedy, *last_update))
            trained = (done - done_before) * settings.steps_per_update - first_call_steps
            rate = trained / train_seconds if train_seconds else 0.0
            progress.show(steps, elapsed(), rate, mean, None if best is None else best["mean"])
            if index % checkpoint_calls == 0 or last:
                checkpoint()
                outputs.write_curve(out / "curve.csv", curve)
            if last:
                interrupted = stop.asked
                break
    for g in games:
        g.close()
    if best is None:  # stopped before any evaluation: the policy as it stands
        outputs.save_policy(out / "policy.npz", networks.export(state.params, settings))
    refs = references(settings.env_id)
    outputs.write_curve(out / "curve.csv", curve)
    minutes = (seconds_before + elapsed()) / 60
    outputs.draw_curve(
        out / "curve.png",
        curve,
        f"gapbird.train, {settings.obs_type}, {settings.env_id}: {curve[-1][0] / 1e6:,.0f} M steps in {minutes:.0f} min"
        if curve
        else "",
        refs,
    )
    reached = [e for e in evaluations if e["mean"] >= FIRST_SCORE]
    figures = {
        "env_id": settings.env_id,
        "obs_type": settings.obs_type,
        "package": gapbird.__version__,
        "jax": jax.__version__,
        "cores": len(os.sched_getaffinity(0)),
        "settings": settings.record(),
        "steps": done * settings.steps_per_update,
        "updates": done,
        "interrupted": interrupted,
        "seconds": round(seconds_before + elapsed(), 1),
        "compile_and_first_call_seconds": round(compile_seconds, 1),
        "evaluation_seconds": round(eval_seconds, 1),
        "steps_per_second": round(((done - done_before) * settings.steps_per_update - first_call_steps) / train_seconds)
        if train_seconds
        else None,
        "kept": best,
        "evaluations": evaluations,
        f"minutes_to_{int(FIRST_SCORE)}": reached[0]["minutes"] if reached else None,
        "references": refs,
    }
    outputs.write_figures(out / "figures.json", figures)
    return figures

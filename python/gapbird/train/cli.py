"""The command: ``python -m gapbird.train`` (``gapbird-train``).

Every field of the observation kind's settings record is a flag
(``--obs-type grey --help`` lists grey frames' own); the run's options
(``--out``, ``--resume``, ``--minutes``, ...) change no weights.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
import types
import typing
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

from gapbird._cli import deprecated_flag
from gapbird.benchmark import parse_seeds
from gapbird.envs import ENV_IDS, TEST_SEEDS
from gapbird.features import TRANSFORMS
from gapbird.files import check_writable
from gapbird.protocol import id_of_options, tick_limit

from .settings import KINDS, MAX_SEED, GreySettings, Settings, StateSettings, from_record

# Each numeric setting's range: (low, high or None, whether low itself is allowed);
# any other is above 0.
RANGES: dict[str, tuple[float, float | None, bool]] = {
    "seed": (0, MAX_SEED, True),
    "lr": (0, 1, False),
    "gamma": (0, 1, False),
    "gae_lambda": (0, 1, True),
    "clip": (0, 1, False),
    "entropy": (0, None, True),
    "crash_cost": (0, None, True),
    "value_coef": (0, None, True),
    "eval_every": (0, None, True),
    "frame_stack": (1, 16, True),
    "train_sticky": (-1, 1, True),
}


CHOICES: dict[str, list[str]] = {
    "env_id": list(ENV_IDS),
    "features": ["none", *TRANSFORMS],
    "critic": ["frames", "state"],
    "critic_features": ["none", *TRANSFORMS],
    "actor": ["trunk", "guess"],
    "actor_features": ["none", *TRANSFORMS],
}
"""The settings that are words, and the words each takes."""


def _number(name: str, kind: Callable[[str], Any]) -> Callable[[str], Any]:
    low, high, closed = RANGES.get(name, (0, None, False))
    if high is None:
        wanted = f"a number {'of' if closed else 'above'} {low:g}{' or more' if closed else ''}"
    else:
        wanted = (
            f"{'[' if closed else '('}{low:g}, {high:,}]"
            if kind is int
            else f"{'[' if closed else '('}{low:g}, {high:g}]"
        )

    def convert(text: str) -> Any:
        try:
            value = kind(text.replace("_", ""))
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected {'an integer' if kind is int else 'a number'}, given {text!r}"
            ) from None
        if not ((low <= value if closed else low < value) and (high is None or value <= high)):
            raise argparse.ArgumentTypeError(f"expected {wanted}, given {text}")
        return value

    return convert


def _pair(text: str) -> tuple[int, int]:
    parts = text.lower().replace("x", ",").split(",")
    try:
        a, b = (int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected two integers as HxW or H,W, given {text!r}") from None
    if a < 1 or b < 1:
        raise argparse.ArgumentTypeError(f"expected positive sizes, given {text!r}")
    return a, b


def _seeds(text: str) -> str:
    seeds = parse_seeds(text)
    if set(seeds) & set(TEST_SEEDS):
        raise argparse.ArgumentTypeError(f"{text}: the benchmark's test seeds choose nothing; give others (2000-2499)")
    return text


def add_settings(parser: argparse.ArgumentParser, kind: type[Settings]) -> None:
    """One flag a field of ``kind``, its default and help the field's."""
    hints = typing.get_type_hints(kind)
    group = parser.add_argument_group(f"{kind.obs_type} settings (docs/training.md says why each default)")
    for f in dataclasses.fields(kind):
        flag = "--" + f.name.replace("_", "-")
        hint = hints[f.name]
        show = f"{f.metadata['help']} ({f.default})"
        if f.name in CHOICES:
            group.add_argument(flag, choices=CHOICES[f.name], default=f.default, help=show)
        elif f.name == "select_seeds":
            group.add_argument(flag, type=_seeds, default=f.default, metavar="A-B", help=show)
        elif hint is bool:
            group.add_argument(flag, action=argparse.BooleanOptionalAction, default=f.default, help=f.metadata["help"])
        elif typing.get_origin(hint) is tuple or isinstance(hint, types.GenericAlias):
            text = "x".join(str(v) for v in f.default)  # type: ignore[union-attr]
            group.add_argument(
                flag, type=_pair, default=f.default, metavar="AxB", help=f"{f.metadata['help']} ({text})"
            )
        else:
            group.add_argument(flag, type=_number(f.name, hint), default=f.default, help=show)


def parser(kind: type[Settings]) -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m gapbird.train",
        description="Trains a Gapbird agent with PPO inside one jax.jit (the games step in the same compiled "
        "program as the network), on the state vector or on grey frames, under a registered id's protocol.",
        epilog="Writes OUT/policy.npz (the greedy policy that did best on --select-seeds), OUT/curve.csv, "
        "OUT/curve.png, OUT/figures.json and OUT/checkpoint.npz; score the policy with python -m gapbird.benchmark "
        "--agent OUT/policy.npz. Ctrl-C stops at the next update, leaving all of them. '--obs-type grey --help' "
        "lists grey frames' settings. docs/training.md explains every default.",
    )
    p.add_argument("--obs-type", choices=list(KINDS), default="state", help="what the agent observes (state)")
    p.add_argument("--out", type=Path, default=Path("runs/gapbird"), help="the run's folder (runs/gapbird)")
    p.add_argument(
        "--resume",
        type=Path,
        default=None,
        metavar="OUT",
        help="go on with the run in OUT from its checkpoint, by its own settings",
    )
    p.add_argument(
        "--minutes", type=_number("minutes", float), default=None, help="a cap on the wall clock (none: the steps)"
    )
    p.add_argument(
        "--checkpoint-every",
        type=_number("checkpoint_every", int),
        default=200,
        help="updates between checkpoints (200)",
    )
    p.add_argument("--quiet", action="store_true", help="no progress, only the summary")
    add_settings(p, kind)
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
    argv = list(sys.argv[1:] if argv is None else argv)
    first = argparse.ArgumentParser(add_help=False)
    first.add_argument("--obs-type", "--obs", dest="obs_type", default="state")
    known, _ = first.parse_known_args(argv)
    obs_type = "grey" if known.obs_type == "pixels" else known.obs_type
    if obs_type not in KINDS:
        parser(StateSettings).error(f"argument --obs-type: expected one of {', '.join(KINDS)}, given {obs_type!r}")
    kind = KINDS[obs_type]
    command = parser(kind)
    args = command.parse_args(argv)
    if args.resume is not None:
        given = {a.split("=")[0] for a in argv if a.startswith("--")}
        allowed = {"--resume", "--minutes", "--quiet", "--checkpoint-every", "--obs-type"}
        if extra := sorted(given - allowed):
            command.error(f"--resume goes on by the run's own settings; {extra[0]} cannot change them")
        return args, _resumed_settings(command, args.resume)
    values = {f.name: getattr(args, f.name) for f in dataclasses.fields(kind)}
    old = (args.frame_skip, args.repeat_action_probability, args.max_episode_steps, args.max_ticks)
    if any(v is not None for v in old):
        values["env_id"] = id_of_old_flags(command, args)
    try:
        settings = kind(**values)
        check(settings)
    except ValueError as error:
        command.error(str(error))
    try:  # the run's folder, found writable before any work
        args.out.mkdir(parents=True, exist_ok=True)
        check_writable(args.out / "policy.npz")
    except OSError as error:
        command.error(f"--out {args.out}: {error}")
    return args, settings


def _resumed_settings(command: argparse.ArgumentParser, out: Path) -> Settings:
    import json

    import numpy as np

    path = out / "checkpoint.npz"
    try:
        with np.load(path, allow_pickle=False) as npz:
            return from_record(json.loads(str(npz["meta"]))["settings"])
    except FileNotFoundError:
        command.error(f"--resume {out}: no checkpoint there ({path})")
    except (OSError, ValueError, KeyError, TypeError) as error:
        command.error(f"--resume {out}: {path} is not a readable checkpoint ({error})")


def check(settings: Settings) -> None:
    """What no single flag can check: the settings against each other."""
    rows = settings.envs * settings.rollout
    if rows % settings.minibatches:
        raise ValueError(
            f"--minibatches {settings.minibatches}: must divide the rollout's {rows:,} rows (--envs x --rollout)"
        )
    if settings.train_sticky < 0 and settings.train_sticky != -1:
        raise ValueError(f"--train-sticky {settings.train_sticky:g}: a probability in [0, 1], or -1 for the id's")
    last_game = (settings.seed + 1) * 1_000_000 + settings.envs - 1
    if last_game >= TEST_SEEDS.start:
        raise ValueError(f"--seed {settings.seed}: the games' seeds would reach the benchmark's test seeds")
    if isinstance(settings, GreySettings):
        settings.conv_output()


def report(figures: dict[str, Any], out: Path) -> None:
    kept = figures["kept"]
    rate = figures["steps_per_second"]
    print(
        f"{figures['steps']:,} steps in {figures['seconds'] / 60:.1f} min"
        + ("" if rate is None else f", {rate:,} steps/s")
        + f" (compiling and the first call {figures['compile_and_first_call_seconds']:.0f} s, "
        f"evaluations {figures['evaluation_seconds']:.0f} s)"
        + (" - stopped by Ctrl-C" if figures["interrupted"] else "")
    )
    if kept:
        print(f"kept the greedy policy of step {kept['steps']:,}: mean {kept['mean']:.2f} on the selection seeds")
    refs = figures["references"]
    if refs:
        print("yardsticks (the shipped table, test set): " + ", ".join(f"{k} {v:.2f}" for k, v in refs.items()))
    print(f"files in {out}: policy.npz, curve.csv, curve.png, figures.json, checkpoint.npz")
    print(f"score it: python -m gapbird.benchmark --env-id {figures['env_id']} --agent {out / 'policy.npz'}")


def main(argv: Sequence[str] | None = None) -> None:
    args, settings = parse(argv)
    from .loop import Run, train  # JAX is imported here, after the arguments are checked

    out = args.resume if args.resume is not None else args.out
    run = Run(out=out, minutes=args.minutes, quiet=args.quiet, checkpoint_every=args.checkpoint_every)
    figures = train(settings, run, resume=args.resume is not None)
    report(figures, out)
    if figures["interrupted"]:
        print(f"stopped early: go on with python -m gapbird.train --resume {out}", file=sys.stderr)
        raise SystemExit(130)

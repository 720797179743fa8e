"""Watch an agent play in the game's window, at the game's pace.

    python -m gapbird.watch [--seed N] [--agent PATH] [--env-id ID]

The window is the game's own ("World", 28 ticks a second), the game played
by the id's rules (Gapbird-v2 unless given). As in the game, ``s`` starts a
new world (the draws going on from where they are) and the final world's
printed line is written to standard output when the game ends or the window
is closed. Space does nothing here: the agent has the keys.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

import gapbird
from gapbird import agent as agents
from gapbird.envs import MAX_SEED, GapbirdEnv
from gapbird.protocol import DEFAULT_ENV_ID, env_id_argument, settings_of


def watch(player: agents.Agent, seed: int, env_id: str = DEFAULT_ENV_ID) -> str:
    """Plays one game (restarted by ``s``) under ``env_id`` until it ends or the
    window is closed.

    Returns:
        The final world's printed line.
    """
    env = GapbirdEnv(render_mode="human", **{**settings_of(env_id), **player.env_options})
    try:
        obs, _ = env.reset(seed=seed)
        while True:
            obs, _, terminated, truncated, _ = env.step(int(player.act(obs)))
            window = env.window
            if window is None or not window.is_open:
                break
            if "s" in window.poll_keys():
                obs, _ = env.reset()
                continue
            if terminated or truncated:
                break
        return str(env.state)
    finally:
        env.close()


def seed_of(text: str) -> int:
    """An argparse type: a seed, 0 to 2**64 - 1."""
    try:
        seed = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, given {text!r}") from None
    if not 0 <= seed <= MAX_SEED:
        raise argparse.ArgumentTypeError(f"expected a seed from 0 to {MAX_SEED}, given {seed}")
    return seed


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m gapbird.watch", description="An agent plays in the game's window (s: a new world)."
    )
    parser.add_argument("--seed", type=seed_of, default=0, help="the game gapbird-sim --seed N plays (0)")
    parser.add_argument(
        "--agent", default="state", help="a policy.npz, or a shipped agent: state, grey, state-v1 or grey-v1 (state)"
    )
    env_id_argument(parser)
    parser.add_argument(
        "--force-env-id", action="store_true", help="play an agent trained under another id by --env-id's rules anyway"
    )
    args = parser.parse_args(argv)
    try:
        player = agents.load(args.agent)
    except (OSError, ValueError) as e:  # each names the file
        parser.error(f"argument --agent: {e}")
    if player.env_id is not None and player.env_id != args.env_id and not args.force_env_id:
        parser.error(
            f"--agent {args.agent} was trained under {player.env_id}, not {args.env_id}: give --env-id "
            f"{player.env_id}, or --force-env-id"
        )
    # The window's module (SDL2) and a display, or one line saying which is missing.
    try:
        window_error = gapbird.WindowError
    except ImportError as e:
        parser.exit(2, f"{parser.prog}: {e}\n")
    try:
        line = watch(player, args.seed, args.env_id)
    except window_error as e:
        parser.exit(2, f"{parser.prog}: {e}\n")
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()

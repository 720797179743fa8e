"""Watch an agent play in the game's window, at the game's pace.

    python -m gapbird.watch [--seed N] [--agent PATH]

The window is the game's own ("World", 28 ticks a second), with the ceiling
rule. As in the game, ``s`` starts a new world (the draws going on from where
they are) and the final world's printed line is written to standard output
when the game ends or the window is closed. Space does nothing here: the
agent has the keys.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from gapbird import agent as agents
from gapbird._cli import deprecated_flag
from gapbird.envs import DEFAULTS, GapbirdEnv


def watch(player: agents.Agent, seed: int, max_episode_steps: int = DEFAULTS["max_episode_steps"]) -> str:
    """Plays one game (restarted by ``s``) until it ends or the window is
    closed.

    Returns:
        The final world's printed line.
    """
    env = GapbirdEnv(render_mode="human", ceiling=True, max_episode_steps=max_episode_steps, **player.env_options)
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


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m gapbird.watch", description="An agent plays in the game's window (s: a new world)."
    )
    parser.add_argument("--seed", type=int, default=0, help="the game gapbird-sim --seed N plays (0)")
    parser.add_argument("--agent", default="state", help="a policy.npz, or a shipped agent: state or grey (state)")
    steps = DEFAULTS["max_episode_steps"]
    parser.add_argument("--max-episode-steps", type=int, default=steps, help=f"the game's tick limit ({steps})")
    deprecated_flag(parser, "--max-ticks", "--max-episode-steps", "max_episode_steps", int)
    args = parser.parse_args(argv)
    line = watch(agents.load(args.agent), args.seed, args.max_episode_steps)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()

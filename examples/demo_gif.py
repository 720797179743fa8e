"""The animated picture of the front page: the shipped agent playing a seeded
game, drawn from the env's own frames, written as a GIF.

    .venv/bin/python examples/demo_gif.py [--seed N] [--seconds S] [--out docs/demo.gif]

The game is played by the id the shipped agent was trained under
(``Gapbird-v2``: the ceiling rule, 4 ticks a step, sticky actions), one
frame every ``--every`` ticks (rounded up to whole steps), shrunk to
``--width`` pixels wide; the GIF plays at the game's own speed. The same
command makes the same file.
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import numpy as np
from PIL import Image

import gapbird
import gapbird.agent


def frames(seed: int, ticks: int, every: int) -> tuple[list[np.ndarray], int]:
    """Every ``every``-th frame of the first ``ticks`` ticks of the game of
    ``seed`` played by the shipped agent (or fewer, if it ends sooner), and
    the ticks played."""
    agent = gapbird.agent.load()
    rules = gapbird.ENV_IDS[agent.env_id or "Gapbird-v1"]
    env = gapbird.GapbirdEnv(render_mode="rgb_array", **rules, **agent.env_options)
    obs, info = env.reset(seed=seed)
    shots = [env.render()]
    while info["ticks"] < ticks:
        obs, _, terminated, truncated, info = env.step(int(agent.act(obs)))
        if info["ticks"] % every == 0 or terminated or truncated:
            shots.append(env.render())
        if terminated or truncated:
            break
    env.close()
    return [shot for shot in shots if shot is not None], int(info["ticks"])


def write_gif(shots: list[np.ndarray], path: Path, width: int, frame_ms: int) -> None:
    """The frames shrunk to ``width`` and written with one palette: the game
    draws in a few flat colours, so the palette of the last frame (pipes,
    bird, score and ground all on it) serves every frame without dithering."""
    height = round(shots[0].shape[0] * width / shots[0].shape[1])
    small = [Image.fromarray(shot).resize((width, height), Image.Resampling.BOX) for shot in shots]
    palette = small[-1].quantize(colors=64, dither=Image.Dither.NONE)
    images = [image.quantize(palette=palette, dither=Image.Dither.NONE) for image in small]
    path.parent.mkdir(parents=True, exist_ok=True)
    images[0].save(path, save_all=True, append_images=images[1:], duration=frame_ms, loop=0, optimize=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    # 1002: the first seed from 1000 whose game the shipped agent plays for the picture's 16 s (1000 ends at 137 ticks).
    parser.add_argument("--seed", type=int, default=1002, help="the game's seed (as gapbird-sim --seed) (1002)")
    parser.add_argument("--seconds", type=float, default=16.0, help="how much of the game, in the game's seconds")
    parser.add_argument("--every", type=int, default=2, help="keep one frame every N ticks")
    parser.add_argument("--width", type=int, default=240, help="the picture's width in pixels")
    parser.add_argument("--out", type=Path, default=Path("docs/demo.gif"))
    args = parser.parse_args()

    # A frame only exists where a step ends: whole steps of the agent's frame skip.
    agent_id = gapbird.agent.load().env_id or "Gapbird-v1"
    every = math.lcm(args.every, int(gapbird.ENV_IDS[agent_id].get("frame_skip", 1)))
    shots, played = frames(args.seed, round(args.seconds * gapbird.FPS), every)
    write_gif(shots, args.out, args.width, round(1000 * every / gapbird.FPS))
    print(f"{args.out}: {len(shots)} frames of {played} ticks, {args.out.stat().st_size:,} bytes")


if __name__ == "__main__":
    main()

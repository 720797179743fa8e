"""A Python loop over Gapbird: one seeded game with a hand-written pilot,
saved and restored half-way, its last frame written as PNG; then 1,024 games
stepped together on two threads.

    .venv/bin/python examples/play.py [--seed N] [--png FILE]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import gapbird
from gapbird import pilot  # flap when below the middle of the next opening


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=3, help="the game's seed (as gapbird-sim --seed)")
    parser.add_argument("--png", help="write the last frame of the single game here")
    args = parser.parse_args()

    env = gapbird.GapbirdEnv(render_mode="rgb_array", max_episode_ticks=5_000)
    obs, info = env.reset(seed=args.seed)
    snapshot, snapshot_tick = None, 0
    while True:
        obs, reward, terminated, truncated, info = env.step(int(pilot(obs)))
        if info["ticks"] == 100:
            snapshot, snapshot_tick = env.save(), info["ticks"]
        if terminated or truncated:
            break
    print(
        f"one game: {info['ticks']} ticks, score {info['score']:.1f}, "
        f"{'truncated' if truncated else 'the bird crashed'}"
    )
    if args.png:
        from PIL import Image

        frame = env.render()
        assert frame is not None
        Image.fromarray(frame).save(args.png)
        print(f"last frame: {args.png}")
    if snapshot is not None:
        # Restoring the snapshot and flying the same pilot replays the same game.
        env.restore(snapshot)
        obs = env.observe()
        ticks = snapshot_tick
        while True:
            obs, _, terminated, truncated, again = env.step(int(pilot(obs)))
            if terminated or truncated:
                break
        print(
            f"replayed from tick {ticks}: ends at tick {again['ticks']} "
            f"({'the same' if again['ticks'] == info['ticks'] else 'NOT the same'})"
        )
    env.close()

    envs = gapbird.GapbirdVectorEnv(num_envs=1024, threads=2, final_states=False)
    obs, _ = envs.reset(seed=args.seed)
    start, episodes, steps = time.perf_counter(), 0, 2_000
    for _ in range(steps):
        obs, _, ended, cut, _ = envs.step(pilot(obs))
        episodes += int(np.count_nonzero(ended | cut))
    seconds = time.perf_counter() - start
    print(
        f"1,024 games, {steps} steps on 2 threads: {episodes} episodes ended, "
        f"{1024 * steps / seconds / 1e6:.1f} M steps/s with this Python pilot"
    )
    envs.close()


if __name__ == "__main__":
    main()

"""Run by scripts/test-wheel-bare inside a bare Debian root, with the wheel
installed (not a pytest module): the games, par's schedule and the frame must
equal what the build's gapbird-sim printed and drew (cases.json and last.png
beside this file), on a machine with no display, no font and no SDL2. With
GAPBIRD_CHECK_HOST=1 (a virtual environment on the build machine, which has
all of those) the checks of a bare system are left out; with
GAPBIRD_CHECK_TEXT_MAY_DIFFER=1 (a source build, drawing with the system's
Cairo and FreeType) the last frame's text may differ, its scene may not."""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import gymnasium as gym
import numpy as np

import gapbird

HERE = Path(__file__).parent
cases = json.loads((HERE / "cases.json").read_text())


def check(what: str, ok: bool, detail: str = "") -> None:
    print(f"{'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}", flush=True)
    if not ok:
        sys.exit(1)


def read_png(path: Path) -> np.ndarray:
    """An 8-bit RGB or RGBA PNG, not interlaced, as (h, w, 3) uint8 (the
    alpha, if any, must be opaque): Python's zlib and the five row filters."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        (length,), kind = struct.unpack(">I", data[at : at + 4]), data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    rows = np.zeros((height, stride), np.uint8)
    prior = np.zeros(stride, np.int32)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], np.frombuffer(raw, np.uint8, stride, y * (stride + 1) + 1)
        line = line.astype(np.int32)
        if kind == 2:  # up
            line = (line + prior) & 255
        elif kind in (1, 3, 4):  # sub, average, Paeth: each byte needs the one to its left
            out = [0] * stride
            for x in range(stride):
                left = out[x - step] if x >= step else 0
                up = int(prior[x])
                if kind == 1:
                    guess = left
                elif kind == 3:
                    guess = (left + up) // 2
                else:
                    corner = int(prior[x - step]) if x >= step else 0
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                out[x] = (int(line[x]) + guess) & 255
            line = np.array(out, np.int32)
        rows[y] = line
        prior = line
    pixels = rows.reshape(height, width, step)
    if step == 4:
        assert (pixels[..., 3] == 255).all()
    return pixels[..., :3]


bare = os.environ.get("GAPBIRD_CHECK_HOST") != "1"
print(f"Python {sys.version.split()[0]}, numpy {np.__version__}, gapbird {gapbird.__version__}", flush=True)
# Nothing of a desktop here.
if bare:
    check("no display", "DISPLAY" not in os.environ and "WAYLAND_DISPLAY" not in os.environ)
    fonts = Path("/usr/share/fonts")
    check("no font installed", shutil.which("fc-list") is None and not (fonts.exists() and any(fonts.rglob("*"))))
    maps = open("/proc/self/maps").read()
    loaded = sorted({line.split()[-1] for line in maps.splitlines() if ".so" in line.split()[-1]})
    desktop = [
        lib
        for lib in loaded
        if any(
            name in lib for name in ("SDL", "X11", "xcb", "wayland", "cairo", "fontconfig", "freetype", "png", "pulse")
        )
    ]
    ours = [Path(lib).name for lib in loaded if "/gapbird" in lib and "site-packages/numpy" not in lib]
    check(
        "import gapbird",
        "gapbird._window" not in sys.modules and not desktop,
        f"{len(loaded)} shared objects loaded, none of a desktop; the package's: {' '.join(ours)}",
    )


def import_times(runs: int = 7) -> str:
    """python -X importtime -c "import gapbird": the median run's total and parts, in ms."""
    totals = []
    for _ in range(runs):
        done = subprocess.run(
            [sys.executable, "-X", "importtime", "-c", "import gapbird"], capture_output=True, text=True, check=True
        )
        parts = {
            line.split("|")[2].strip(): int(line.split("|")[1]) / 1000
            for line in done.stderr.splitlines()
            if line.startswith("import time:")
            and "|" in line
            and line.split("|")[2].strip() in ("gapbird", "gapbird._gapbird", "numpy", "gymnasium")
        }
        totals.append(parts)
    totals.sort(key=lambda p: p["gapbird"])
    median = totals[runs // 2]
    return ", ".join(f"{name} {median[name]:.0f}" for name in ("gapbird", "gymnasium", "numpy", "gapbird._gapbird"))


print(f"figure: import gapbird (median of 7 runs, cumulative ms): {import_times()}", flush=True)

# A seeded game without keys: gapbird-sim --seed N.
gapbird.seed(cases["plain_seed"])
state = gapbird.initial_state()
while not gapbird.invalid_state(state):
    state = gapbird.next_state(state)
check(f"gapbird-sim --seed {cases['plain_seed']}", str(state) == cases["plain"], str(state)[:60] + "...")

# A keyed game under the ceiling rule, and its last frame: gapbird-sim --ceiling --keys ... --png.
presses = {int(key.split(":")[0]) for key in cases["keys"].split(",") if key}
env = gapbird.GapbirdEnv(ceiling=True, max_episode_ticks=cases["limit"], render_mode="rgb_array")
env.reset(seed=cases["keyed_seed"])
for step in range(cases["limit"]):
    _, _, terminated, truncated, info = env.step(int(step in presses))
    if terminated or truncated:
        break
check(
    f"gapbird-sim --seed {cases['keyed_seed']} --ceiling --keys (par's) --ticks {cases['limit']}",
    info.get("final_state") == cases["keyed"],
    f"{step + 1} steps, score {info['score']}",
)
found = gapbird.par(cases["keyed_seed"], max_episode_ticks=cases["limit"])
check(f"gapbird-sim --seed {cases['keyed_seed']} --par --ticks {cases['limit']}", found.keys() == cases["keys"])
protocol = {"frame_skip": 4, "repeat_action_probability": 0.1}
found = gapbird.par(cases["keyed_seed"], max_episode_ticks=cases["limit"], **protocol)
# One action a step of 4 ticks; gapbird-sim names the tick a step starts at.
flaps = ",".join(f"{4 * step}:space" for step in np.flatnonzero(found.actions))
check("gapbird-sim ... --par --frame-skip 4 --sticky 0.1 (closed-loop par)", flaps == cases["protocol_keys"])
frame, drawn = env.render(), read_png(HERE / "last.png")
differing = int((frame != drawn).any(axis=-1).sum()) if frame.shape == drawn.shape else "?"
if os.environ.get("GAPBIRD_CHECK_TEXT_MAY_DIFFER") == "1":
    # A source build draws with the system's Cairo and FreeType, whose text
    # antialiasing changes between versions: the scene must be the same
    # pixels, the score's text (the band at the top right) may differ.
    ys, xs = np.nonzero((frame != drawn).any(axis=-1)) if frame.shape == drawn.shape else ([0], [0])
    check(
        "its last frame: the scene pixel for pixel the PNG gapbird-sim wrote, the score's text aside",
        frame.shape == drawn.shape and (len(ys) == 0 or (max(ys) < 80 and min(xs) >= 480)),
        f"{frame.shape[1]} x {frame.shape[0]}, {differing} pixels differ"
        + (f", in rows {min(ys)}-{max(ys)}, columns {min(xs)}-{max(xs)}" if len(ys) else ""),
    )
else:
    check(
        "its last frame, pixel for pixel the PNG gapbird-sim wrote",
        frame.shape == drawn.shape and np.array_equal(frame, drawn),
        f"{frame.shape[1]} x {frame.shape[0]}, {differing} pixels differ",
    )


# 1,024 games on 2 threads, the same as on 1.
def vector_run(threads: int) -> tuple[np.ndarray, np.ndarray, float]:
    envs = gym.make_vec("Gapbird-v1", num_envs=1024, vectorization_mode="vector_entry_point", threads=threads)
    obs, _ = envs.reset(seed=0)
    total = np.zeros(1024)
    start = time.perf_counter()
    for _ in range(500):
        obs, reward, _, _, _ = envs.step(gapbird.pilot(obs))
        total += reward
    seconds = time.perf_counter() - start
    envs.close()
    return obs, total, 1024 * 500 / seconds


obs2, total2, rate2 = vector_run(2)
obs1, total1, _ = vector_run(1)
check(
    "a vector env of 1,024 games on 2 threads, as on 1",
    np.array_equal(obs1, obs2) and np.array_equal(total1, total2) and total2.sum() > 0,
    f"{rate2 / 1e6:.2f} M steps/s with the pilot, mean return {total2.mean():.1f}",
)

# The window: asked for, it says what is missing.
if bare:
    try:
        _ = gapbird.Window
        check("the window without SDL2", False, "gapbird.Window loaded")
    except ImportError as e:
        check(
            "the window without SDL2 says so",
            "libSDL2-2.0.so.0" in str(e) and "render_mode='rgb_array'" in str(e),
            str(e),
        )

# With JAX installed (GAPBIRD_CHECK_JAX=1): the wheel's XLA handle inside jit,
# a scanned rollout equal to the vector env's Python loop.
if os.environ.get("GAPBIRD_CHECK_JAX") == "1":
    import jax
    import jax.numpy as jnp

    from gapbird.protocol import settings_of

    envs = gapbird.GapbirdVectorEnv(256, threads=2, **settings_of("Gapbird-v1"))
    actions = (np.random.default_rng(1).random((300, 256)) < 0.1).astype(np.int32)
    envs.reset(seed=3)
    looped = [envs.step(a)[:4] for a in actions]
    envs.reset(seed=3)
    handle, reset, step = envs.xla()

    def body(h: jax.Array, a: jax.Array) -> tuple[jax.Array, tuple[jax.Array, ...]]:
        h, (o, r, te, tr, _) = step(h, a)
        return h, (o, r, te, tr)

    rollout = jax.jit(lambda h, a: jax.lax.scan(body, reset(h)[0], a))
    _, scanned = rollout(handle, jnp.asarray(actions))
    same = all(
        np.array_equal(np.asarray(scanned[k][t]), np.asarray(looped[t][k], dtype=np.asarray(scanned[k]).dtype))
        for t in range(len(actions))
        for k in range(4)
    )
    ends = int(np.asarray(scanned[2]).sum())
    check(
        "a scanned rollout through the XLA handle, as the Python loop",
        same and ends > 0,
        f"jax {jax.__version__}, 256 games x 300 steps, {ends} crashes",
    )

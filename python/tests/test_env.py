"""GapbirdEnv: Gymnasium's checker, the sim's games, exact save and restore,
frames, and the game window."""

from __future__ import annotations

import os
import shutil
import subprocess
import time

import gymnasium as gym
import numpy as np
import pytest
from conftest import read_png_rgb, run_sim
from gymnasium.utils.env_checker import check_env

import gapbird
from gapbird import pilot


@pytest.mark.parametrize("obs_type, frame_stack", [("state", 1), ("grey", 1), ("grey", 4), ("rgb", 1)])
@pytest.mark.filterwarnings("error")
def test_gymnasiums_checker_passes_without_a_display_and_with_warnings_as_errors(obs_type, frame_stack, monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    env = gym.make("Gapbird-v2", obs_type=obs_type, frame_stack=frame_stack, disable_env_checker=True)
    check_env(env.unwrapped)
    obs, _ = env.reset(seed=0)
    assert env.observation_space.contains(obs)
    env.close()


def test_state_observations_stay_inside_their_bounds_far_above_the_scene():
    env = gapbird.GapbirdEnv()  # the game's rules: the bird may fly up for ever
    obs, _ = env.reset(seed=5)
    for _ in range(300):
        obs, *_ = env.step(1)
    assert env.state.bird[0] < -960  # far above: its height is clipped to the bound
    assert env.observation_space.contains(obs)
    assert obs[0] == env.observation_space.low[0]
    assert dict(zip(gapbird.OBSERVATION_NAMES, obs, strict=True))["bird_y"] == -1.0


@pytest.mark.parametrize(
    "kwargs, seed, sim_args",
    [
        ({}, 17, ["--seed", "17"]),
        ({"bonus": False}, 3, ["--seed", "3", "--bonus", "off"]),
        ({"script": [10, 20, 1000, 100, 1100, 110, 300, 250]}, None, ["--script", "10,20,1000,100,1100,110,300,250"]),
    ],
)
def test_whole_games_are_the_sims(sim, kwargs, seed, sim_args):
    env = gym.make("Gapbird-v0", **kwargs)
    obs, _ = env.reset(seed=seed)
    keys, states = [], []
    for tick in range(3000):
        action = pilot(obs)
        if action:
            keys.append(f"{tick}:space")
        obs, reward, terminated, truncated, info = env.step(action)
        states.append(str(env.unwrapped.state))
        if terminated:
            assert info["final_state"] == states[-1]
            break
    assert len(states) > 30 and info["ticks"] == len(states)
    args = [*sim_args, "--max-episode-ticks", str(len(states))]
    if keys:
        args += ["--keys", ",".join(keys)]
    assert run_sim(sim, *args).strip() == states[-1]


@pytest.mark.parametrize("frame_skip", [1, 3, 4])
def test_the_rewards_summed_in_order_are_the_score_under_any_frame_skip(frame_skip):
    best = gapbird.par(0, max_episode_ticks=3_000, frame_skip=frame_skip)
    env = gapbird.GapbirdEnv(frame_skip=frame_skip, max_episode_ticks=3_000)
    env.reset(seed=0)
    total = 0.0
    for action in best.actions:
        _, reward, terminated, truncated, info = env.step(action)
        total += reward
    assert (terminated or truncated) and info["ticks"] == best.ticks > 1_000  # long enough to drift
    assert total == info["score"] == best.score


def test_save_and_restore_replay_exactly():
    env = gapbird.GapbirdEnv()
    obs, _ = env.reset(seed=11)
    for _ in range(100):
        obs, *_ = env.step(pilot(obs))
    snapshot = env.save()

    def rest(e, o):
        out = []
        for _ in range(300):
            o, r, terminated, truncated, _ = e.step(pilot(o))
            out.append((o.tobytes(), r, terminated))
            if terminated:
                break
        return out

    first = rest(env, obs)
    env.restore(snapshot)
    assert rest(env, obs) == first
    other = gapbird.GapbirdEnv()  # another env: the snapshot is all it needs
    other.restore(snapshot)
    np.testing.assert_array_equal(other.observe(), obs)
    assert rest(other, obs) == first
    world = env.state
    other.set_state(world)
    assert other.state == world
    with pytest.raises(TypeError, match="set_state: expected a State"):
        other.set_state(snapshot)


def test_rgb_frames_are_the_sims_png(sim, tmp_path):
    env = gym.make("Gapbird-v0", obs_type="rgb", render_mode="rgb_array")
    obs, _ = env.reset(seed=2)
    for tick in range(40):
        obs, *_ = env.step(1 if tick % 9 == 0 else 0)
    png = tmp_path / "f.png"
    run_sim(sim, "--state", str(env.unwrapped.state), "--ticks", "0", "--png", str(png))
    assert np.array_equal(obs, read_png_rgb(png))
    assert np.array_equal(env.render(), obs)


def test_grey_frames_and_options():
    env = gym.make("Gapbird-v0", obs_type="grey", grey_size=(96, 64), frame_stack=4)
    obs, _ = env.reset(seed=1)
    assert obs.shape == (4, 96, 64) and obs.dtype == np.uint8
    assert all(np.array_equal(obs[0], obs[k]) for k in range(4))  # the first frame, repeated
    later, *_ = env.step(0)
    assert np.array_equal(later[:3], obs[1:])  # the oldest frame leaves, the newest comes last
    assert env.metadata["render_fps"] == 28
    with pytest.raises(ValueError, match="obs_type"):
        gym.make("Gapbird-v0", obs_type="colour")
    short = gapbird.GapbirdEnv(max_episode_ticks=5)
    short.reset(seed=1)
    results = [short.step(1) for _ in range(5)]
    assert results[-1][3] is True and not any(r[3] for r in results[:-1])


def test_the_window_is_loaded_only_when_asked_for():
    # Importing the package and making a human-mode env load neither the
    # window's module nor SDL2; where the module cannot be loaded (no SDL2),
    # the first frame says what is missing and what to do instead.
    code = (
        "import sys, gymnasium, gapbird\n"
        "env = gymnasium.make('Gapbird-v0', render_mode='human')\n"
        "maps = open('/proc/self/maps').read()\n"
        "assert 'gapbird._window' not in sys.modules and 'libSDL2' not in maps, maps\n"
        "sys.modules['gapbird._window'] = None  # it cannot be imported\n"
        "for where, call in (('reset', lambda: env.reset(seed=1)), ('Window', lambda: gapbird.Window)):\n"
        "    try:\n"
        "        call()\n"
        "    except ImportError as e:\n"
        "        print(where, e)\n"
    )
    done = subprocess.run([os.sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split()[0] for line in lines] == ["reset", "Window"], done.stdout
    for line in lines:
        assert "the game window needs SDL2 (libSDL2-2.0.so.0)" in line, line
        assert "or use render_mode='rgb_array'" in line, line


def window_pixels(name: str, env: dict[str, str]) -> np.ndarray:
    """The contents of the X window called `name`, as (h, w, 3) RGB, read
    with xwd (a 24-bit TrueColor screen: 32 bits a pixel)."""
    info = subprocess.run(["xwininfo", "-name", name], env=env, capture_output=True, text=True, check=True)
    window = info.stdout.split("Window id: ")[1].split()[0]
    dump = subprocess.run(["xwd", "-silent", "-id", window], env=env, capture_output=True, check=True).stdout
    fields = np.frombuffer(dump[:100], ">u4")
    header, width, height, bits, line = fields[0], fields[4], fields[5], fields[11], fields[12]
    order = "<" if fields[7] == 0 else ">"  # the pixels' byte order: LSBFirst or MSBFirst
    red, green, blue, colours = fields[14], fields[15], fields[16], fields[19]
    assert bits == 32 and (red, green, blue) == (0xFF0000, 0xFF00, 0xFF)
    start = header + 12 * colours
    pixels = np.frombuffer(dump[start : start + height * line], order + "u4").reshape(height, line // 4)
    pixels = pixels[:, :width]
    return np.stack([(pixels >> 16) & 255, (pixels >> 8) & 255, pixels & 255], axis=-1).astype(np.uint8)


def test_human_rendering_opens_the_window_and_says_when_there_is_no_display(tmp_path):
    headless = dict(os.environ)
    headless.pop("DISPLAY", None)
    headless.pop("WAYLAND_DISPLAY", None)
    code = "import gymnasium, gapbird\nenv = gymnasium.make('Gapbird-v0', render_mode='human')\nenv.reset(seed=1)\n"
    done = subprocess.run([os.sys.executable, "-c", code], env=headless, capture_output=True, text=True)
    assert done.returncode != 0
    assert "cannot open a window: no display (DISPLAY is not set)" in done.stderr

    if shutil.which("Xvfb") is None or shutil.which("xwininfo") is None:
        pytest.fail("Xvfb and xwininfo are needed (scripts/deps installs them)")
    display = f":{90 + os.getpid() % 500}"
    xvfb = subprocess.Popen(
        ["Xvfb", display, "-screen", "0", "800x1000x24", "-nolisten", "tcp"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    running: list[subprocess.Popen] = []
    try:
        shown = dict(os.environ, DISPLAY=display)
        for _ in range(100):
            if subprocess.run(["xwininfo", "-root"], env=shown, capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        code = (
            "import sys, time, gymnasium, gapbird\n"
            "env = gymnasium.make('Gapbird-v0', render_mode='human')\n"
            "env.reset(seed=1)\n"
            "start = time.monotonic()\n"
            "for _ in range(14): env.step(0)\n"
            "print('half a second:', round(time.monotonic() - start, 2), flush=True)\n"
            "sys.stdin.readline()\n"
            "env.close()\n"
        )
        game = subprocess.Popen(
            [os.sys.executable, "-c", code],
            env=shown,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        running.append(game)
        line = game.stdout.readline()
        seconds = float(line.split(":")[1])
        assert 0.4 < seconds < 2.0  # 14 frames at 28 a second
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=shown, capture_output=True, text=True)
        assert '"World": ' in tree.stdout and "640x960" in tree.stdout, tree.stdout
        # On the screen, pixel for pixel: the frame of the world after those steps.
        same_game = gym.make("Gapbird-v0", render_mode="rgb_array")
        same_game.reset(seed=1)
        for _ in range(14):
            same_game.step(0)
        assert np.array_equal(window_pixels("World", shown), same_game.render())
        game.communicate("\n", timeout=20)
        assert game.returncode == 0
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=shown, capture_output=True, text=True)
        assert '"World": ' not in tree.stdout
    finally:
        for process in running:
            if process.poll() is None:
                process.kill()
                process.wait()
        xvfb.terminate()
        xvfb.wait()


def test_the_ceiling_rule_ends_a_game_above_the_scene_and_is_off_by_default():
    def flap_until_end(env, limit=400):
        env.reset(seed=3)
        for tick in range(1, limit + 1):
            _, _, terminated, truncated, info = env.step(1)
            if terminated or truncated:
                return tick, terminated, info
        return limit, False, None

    ticks, terminated, info = flap_until_end(gym.make("Gapbird-Ceiling-v0"))
    assert terminated and ticks < 100
    y, _ = gapbird.read_state(info["final_state"]).bird
    assert y + 57 <= 0  # wholly above the scene
    plain_ticks, plain_terminated, _ = flap_until_end(gapbird.GapbirdEnv())
    assert plain_ticks > ticks  # the game's own rules let it fly on up there


@pytest.mark.parametrize("seed", [1, 2])
def test_par_replays_in_the_env_and_in_the_sim_and_beats_the_pilot(sim, seed):
    limit = 400
    result = gapbird.par(seed=seed, max_episode_ticks=limit)
    assert result.actions.dtype == np.uint8 and len(result.actions) == result.ticks
    env = gapbird.GapbirdEnv(ceiling=True, max_episode_ticks=limit)
    env.reset(seed=seed)
    for action in result.actions:
        _, _, terminated, truncated, info = env.step(int(action))
    assert info["ticks"] == result.ticks and info["score"] == result.score
    assert terminated == result.over and truncated == result.reached_limit
    # The sim's --par finds the same schedule.
    assert run_sim(sim, "--seed", str(seed), "--par", "--ticks", str(limit)).strip() == result.keys()
    # The pilot, under the same rule, survives no longer.
    env.reset(seed=seed)
    obs, ticks = env.observe(), 0
    while True:
        obs, _, terminated, truncated, _ = env.step(int(gapbird.pilot(obs)))
        ticks += 1
        if terminated or truncated:
            break
    assert ticks <= result.ticks

"""The one list of settings: every layer takes the C++ env's settings under
their names, with its defaults, and every value reaches the one check."""

from __future__ import annotations

import importlib
import inspect
import os
import pkgutil
import subprocess
import sys
from pathlib import Path

import pytest

import gapbird
from gapbird import _gapbird, protocol, train
from gapbird.envs import DEFAULTS, EVALUATION_TICKS, SETTINGS, GameSettings, GapbirdEnv, GapbirdVectorEnv

EXPORTED = {s["name"]: s["default"] for s in _gapbird.SETTINGS}


def test_the_envs_take_every_setting_by_one_signature_with_the_exported_defaults() -> None:
    assert list(SETTINGS) == list(EXPORTED) and DEFAULTS == EXPORTED
    # One signature for both envs: the settings as keywords, written once.
    assert list(GameSettings.__annotations__) == list(EXPORTED)
    for owner in (GapbirdEnv, GapbirdVectorEnv):
        parameters = inspect.signature(owner.__init__).parameters
        assert parameters["settings"].kind is inspect.Parameter.VAR_KEYWORD, owner.__name__
        assert not set(parameters) & set(EXPORTED), owner.__name__
        assert owner(**({"num_envs": 1} if owner is GapbirdVectorEnv else {})).settings == EXPORTED
        # The contract's Arguments section names every setting.
        doc = inspect.getdoc(owner) or ""
        for section in ("Action Space:", "Observation Space:", "Rewards:", "Episode End:", "Arguments:"):
            assert section in doc, (owner.__name__, section)
        for name in EXPORTED:
            assert f"    {name}: " in doc, (owner.__name__, name)
    with pytest.raises(TypeError, match="unknown setting 'frame_skips'"):
        GapbirdEnv(frame_skips=2)  # type: ignore[call-arg]


def test_par_the_trainer_and_the_benchmark_play_by_the_ids_one_limit(tmp_path: Path) -> None:
    assert protocol.tick_limit("Gapbird-v1") == EVALUATION_TICKS == 10_000
    assert train.StateSettings().env_id == train.GreySettings().env_id == protocol.DEFAULT_ENV_ID == "Gapbird-v2"
    assert set(train.GreySettings().env_options()) <= set(protocol.OBSERVED)
    pytest.importorskip("jax")
    from gapbird.train import cli, loop

    # The trainer's games are the id's, whatever the agent observes.
    _, settings = cli.parse(["--obs-type", "grey", "--envs", "4", "--out", str(tmp_path)])
    games = loop.make_games(settings)
    assert {k: games.settings[k] for k in protocol.ENV_IDS["Gapbird-v2"]} == protocol.ENV_IDS["Gapbird-v2"]
    assert games.settings["obs_type"] == "grey"


def test_the_sim_states_the_same_defaults(sim: Path) -> None:
    helped = subprocess.run([str(sim), "--help"], capture_output=True, text=True, check=True).stdout
    assert f"(default {'on' if EXPORTED['bonus'] else 'off'})" in helped
    assert f"at most {EXPORTED['max_episode_ticks']})" in helped
    assert f"(default {EVALUATION_TICKS})" in helped
    for env_id in protocol.ENV_IDS:
        assert env_id in helped


# Every path into a game: a bad value meets the C++ check, with its message.
LAYERS = {
    "GapbirdEnv": lambda **s: GapbirdEnv(**s),
    "GapbirdVectorEnv": lambda **s: GapbirdVectorEnv(2, **s),
    "par": lambda **s: gapbird.par(0, **{k: v for k, v in s.items() if k in ("bonus", "script")}),
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize(
    "setting, value, error, message",
    [
        ("frame_stack", 0, ValueError, "frame_stack: expected an integer from 1 to 16, given 0"),
        (
            "max_episode_ticks",
            2**63,
            ValueError,
            "max_episode_ticks: expected an integer from 0 to 9223372036854775807",
        ),
        ("obs_type", "pixels", ValueError, 'obs_type: expected one of "state", "grey", "rgb", given "pixels"'),
        ("grey_size", (84,), TypeError, r"grey_size: expected \(height, width\)"),
        ("bonus", "yes", TypeError, "bonus: expected True or False"),
        ("script", [1, float("inf")], ValueError, 'script: value 2 is not a number: "\\+inf.0"'),
    ],
)
def test_a_bad_value_gets_one_message_whichever_way_it_came(
    layer: str, setting: str, value: object, error: type[Exception], message: str
) -> None:
    if layer == "par" and setting not in ("bonus", "script"):
        pytest.skip("par plays the ceiling rule's game from its own limit: only bonus and script reach it")
    with pytest.raises(error, match=message):
        LAYERS[layer](**{setting: value})


def test_the_adapters_pass_every_setting_on() -> None:
    sb3 = pytest.importorskip("stable_baselines3")
    assert sb3
    from gapbird.sb3 import GapbirdVecEnv

    with pytest.raises(ValueError, match="frame_stack: expected an integer from 1 to 16"):
        GapbirdVecEnv(2, frame_stack=40)
    with pytest.raises(TypeError, match="max_ticks"):
        GapbirdVecEnv(2, max_ticks=10)
    with pytest.raises(ValueError, match="Gapbird-v1 fixes the rules; given frame_skip"):
        GapbirdVecEnv(2, env_id="Gapbird-v1", frame_skip=2)


def test_no_public_name_keeps_the_old_spellings() -> None:
    """max_ticks and pixels were 0.2.0's names for max_episode_steps and grey."""
    for info in pkgutil.iter_modules(gapbird.__path__):
        if info.name.startswith("_") or info.name in ("ray", "sb3"):
            continue
        module = importlib.import_module(f"gapbird.{info.name}")
        for name, member in vars(module).items():
            if name.startswith("_") or not callable(member) or getattr(member, "__module__", "") != module.__name__:
                continue
            targets = [member.__init__] if inspect.isclass(member) else [member]
            for target in targets:
                try:
                    parameters = inspect.signature(target).parameters
                except (TypeError, ValueError):
                    continue
                assert "max_ticks" not in parameters, f"{module.__name__}.{name}"
        fields = getattr(getattr(module, "Settings", None), "__dataclass_fields__", {})
        assert "max_ticks" not in fields and "obs" not in fields


@pytest.mark.parametrize(
    "module, old, new",
    [
        ("gapbird.evaluate", ["--seeds", "3"], "python -m gapbird.benchmark"),
    ],
)
def test_old_commands_still_work_and_name_their_new_spelling(
    module: str, old: list[str], new: str, tmp_path: Path
) -> None:
    env = {**os.environ, "XDG_CACHE_HOME": str(tmp_path)}
    done = subprocess.run(
        [sys.executable, "-m", module, *old, "--agent", "state"], capture_output=True, text=True, env=env
    )
    assert done.returncode == 0, done.stderr
    assert "is deprecated" in done.stderr and new in done.stderr
    assert "Gapbird-v2: 1 seeds (3)" in done.stdout

"""The one list of settings: every layer takes the C++ env's settings under
their names, with its defaults, and every value reaches the one check."""

from __future__ import annotations

import importlib
import inspect
import pkgutil
import subprocess
import sys
from pathlib import Path

import pytest

import gapbird
from gapbird import _gapbird, evaluate, train
from gapbird.envs import DEFAULTS, EVALUATION_TICKS, SETTINGS, GapbirdEnv, GapbirdVectorEnv

EXPORTED = {s["name"]: s["default"] for s in _gapbird.SETTINGS}


def settings_in(function: object) -> dict[str, object]:
    """The parameters of a function that are game settings, with their defaults."""
    return {name: p.default for name, p in inspect.signature(function).parameters.items() if name in EXPORTED}


def test_the_envs_take_every_setting_with_the_exported_default() -> None:
    assert list(SETTINGS) == list(EXPORTED) and DEFAULTS == EXPORTED
    for layer in (GapbirdEnv.__init__, GapbirdVectorEnv.__init__):
        assert settings_in(layer) == EXPORTED, layer.__qualname__
        # The contract's Arguments section names every setting.
        owner = GapbirdEnv if layer is GapbirdEnv.__init__ else GapbirdVectorEnv
        doc = inspect.getdoc(owner) or ""
        for section in ("Action Space:", "Observation Space:", "Rewards:", "Episode End:", "Arguments:"):
            assert section in doc, (owner.__name__, section)
        for name in EXPORTED:
            assert f"    {name}: " in doc, (owner.__name__, name)


def test_par_and_the_evaluations_share_one_limit() -> None:
    assert settings_in(gapbird.par) == {
        "bonus": EXPORTED["bonus"],
        "script": EXPORTED["script"],
        "frame_skip": EXPORTED["frame_skip"],
        "repeat_action_probability": EXPORTED["repeat_action_probability"],
        "max_episode_ticks": EVALUATION_TICKS,
        "max_episode_steps": None,  # 0.2.0's name, deprecated
    }
    assert inspect.signature(evaluate.play).parameters["max_episode_steps"].default == EVALUATION_TICKS
    assert train.Settings().max_episode_steps == EVALUATION_TICKS
    assert set(train.env_options(train.Settings())) <= set(EXPORTED)
    # The trainer plays the benchmark's protocol when asked, and its agent carries it.
    _, protocol = train.parse(["--steps", "1", "--frame-skip", "4", "--repeat-action-probability", "0.1"])
    assert train.env_options(protocol) == {"obs_type": "state", "frame_skip": 4, "repeat_action_probability": 0.1}


def test_the_sim_states_the_same_defaults(sim: Path) -> None:
    helped = subprocess.run([str(sim), "--help"], capture_output=True, text=True, check=True).stdout
    assert f"(default {'on' if EXPORTED['bonus'] else 'off'})" in helped
    assert f"at most {EXPORTED['max_episode_steps']})" in helped
    assert f"(default {EVALUATION_TICKS})" in helped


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
            "max_episode_steps",
            2**63,
            ValueError,
            "max_episode_steps: expected an integer from 1 to 9223372036854775807",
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
        ("gapbird.evaluate", ["--max-ticks", "40"], "--max-episode-steps"),
    ],
)
def test_old_flags_still_work_and_name_their_new_spelling(
    module: str, old: list[str], new: str, tmp_path: Path
) -> None:
    done = subprocess.run(
        [sys.executable, "-m", module, "--seeds", "3", "--par-cache", str(tmp_path / "par.json"), *old],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    assert f"{old[0]} {old[1]} is deprecated" in done.stderr and new in done.stderr
    assert "at most 40 ticks" in done.stdout

"""Every program and script answers --help at once, without doing its work."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import ROOT

PROGRAMS = [
    "gapbird",
    "gapbird-dev",
    "gapbird-sim",
    "gapbird-bench",
    "gapbird-par-bench",
    "gapbird-protocol-bench",
    "gapbird-survival-bench",
    "gapbird-soak",
    "velm-image",
    "velm-pack",
    "velmok",
]
MODULES = ["gapbird.train", "gapbird.benchmark", "gapbird.watch", "gapbird.evaluate"]
SCRIPTS = sorted(
    p.name for p in (ROOT / "scripts").iterdir() if p.is_file() and os.access(p, os.X_OK) and p.suffix != ".sh"
)
NEEDS_RAY = {"bench/ray_rollout.py", "examples/train.py"}
PYTHON_FILES = sorted(str(p.relative_to(ROOT)) for d in ("bench", "examples") for p in (ROOT / d).glob("*.py"))


def answers_help(command: list[str], name: str) -> str:
    # A program that starts its work instead blows the timeout: no program's
    # help takes more than an import.
    done = subprocess.run(
        [*command, "--help"], capture_output=True, text=True, timeout=60, cwd=ROOT, stdin=subprocess.DEVNULL
    )
    assert done.returncode == 0, done.stderr
    text = done.stdout + done.stderr
    # Help names the command or its usage; work would print something else.
    assert "usage" in text.lower() or name in text, text
    return text


@pytest.mark.parametrize("name", PROGRAMS)
def test_the_build_programs_answer_help(sim: Path, name: str) -> None:
    # gapbird-bench's help is Google Benchmark's, which names its flags.
    answers_help([str(sim.parent / name)], "benchmark_filter" if name == "gapbird-bench" else name)


@pytest.mark.parametrize("name", SCRIPTS)
def test_the_scripts_answer_help(name: str) -> None:
    answers_help([str(ROOT / "scripts" / name)], name)


@pytest.mark.parametrize("target", MODULES + PYTHON_FILES)
def test_the_python_commands_answer_help(target: str) -> None:
    if target in NEEDS_RAY:
        pytest.importorskip("ray")
    answers_help([sys.executable, *(["-m", target] if target in MODULES else [target])], Path(target).name)

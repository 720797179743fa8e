"""The documentation: every ``python`` block of the front page and of every
page under docs/ runs as shown, and the built site shows what a reader
comes for.

The blocks run each in a fresh interpreter with the installed package; a block
right after the line ``<!-- not run -->`` is shown only. The site's checks run
when GAPBIRD_SITE names a site that ``scripts/docs`` built: headless Chromium
renders the home page and the API page, the rendered documents must hold the
title, the animated picture and the environments' classes with the docstrings
made at import time, and the screenshots are kept in build/site-shots/ for a
person to look at.
"""

from __future__ import annotations

import html
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from gapbird.envs import SETTINGS

ROOT = Path(__file__).resolve().parents[2]
# Every page's python blocks run as a reader would run them.
RUN = ("README.md", *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md")))
NOT_RUN = "<!-- not run -->"
FENCE = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)
# Extras a block may need; without them installed its block is skipped.
EXTRAS = ("stable_baselines3", "ray", "torch", "jax")


def python_blocks(text: str) -> list[tuple[int, str]]:
    """The python blocks to run in a Markdown text: (line number, code)."""
    blocks = []
    for match in FENCE.finditer(text):
        before = text[: match.start()].rstrip().rsplit("\n", 1)[-1]
        if before.strip() != NOT_RUN:
            blocks.append((text.count("\n", 0, match.start()) + 1, match.group(1)))
    return blocks


BLOCKS = [(page, line, code) for page in RUN for line, code in python_blocks((ROOT / page).read_text())]


def test_blocks_are_found_and_the_marker_leaves_one_out() -> None:
    sample = "text\n\n```python\nprint(1)\n```\n\n<!-- not run -->\n```python\nprint(2)\n```\n```sh\nls\n```\n"
    assert python_blocks(sample) == [(3, "print(1)\n")]
    for page in ("README.md", "docs/env.md", "docs/ray.md"):
        assert any(p == page for p, _, _ in BLOCKS), f"{page} has no python block to run"


def test_the_cpp_example_on_the_page_is_the_one_the_suite_builds() -> None:
    page = (ROOT / "docs" / "env.md").read_text()
    shown = page.split("This is `examples/cpp/main.cpp`", 1)[1].split("```c++\n", 1)[1].split("```\n", 1)[0]
    assert shown == (ROOT / "examples" / "cpp" / "main.cpp").read_text()


@pytest.mark.parametrize(("page", "line", "code"), BLOCKS, ids=[f"{p}:{n}" for p, n, _ in BLOCKS])
def test_code_block_runs(page: str, line: int, code: str, tmp_path: Path) -> None:
    for extra in EXTRAS:
        if re.search(rf"^\s*(from|import) {extra}\b", code, re.MULTILINE):
            pytest.importorskip(extra)
    done = subprocess.run(
        [sys.executable, "-W", "error::DeprecationWarning", "-W", "error::FutureWarning", "-c", code],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert done.returncode == 0, f"{page}, the block at line {line}:\n{done.stderr}"


# ---- the README's first hour, from a fresh clone -------------------------------------------


def readme_command(marker: str) -> str:
    """The README's indented command line that holds ``marker``."""
    for line in (ROOT / "README.md").read_text().splitlines():
        if line.startswith("    ") and marker in line:
            return line.strip()
    raise AssertionError(f"README.md has no command line with {marker!r}")


@pytest.mark.slow
def test_the_readmes_install_line_first_block_and_benchmark_work_in_a_fresh_clone(tmp_path: Path) -> None:
    # What a newcomer does: clone, run the install line as written, run the
    # first python block and the benchmark command with the venv it made.
    clone = tmp_path / "gapbird"
    subprocess.run(["git", "clone", "--quiet", str(ROOT), str(clone)], check=True, timeout=300)
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("VIRTUAL_ENV", "PYTHON"))}
    environment["CMAKE_BUILD_PARALLEL_LEVEL"] = str(min(os.cpu_count() or 2, 8))
    install = readme_command(".venv/bin/pip install .")
    done = subprocess.run(
        ["bash", "-c", install], cwd=clone, env=environment, capture_output=True, text=True, timeout=1800
    )
    assert done.returncode == 0, f"{install}:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    python = str(clone / ".venv" / "bin" / "python")
    _, code = python_blocks((clone / "README.md").read_text())[0]
    done = subprocess.run([python, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and "mean score on 100 test seeds" in done.stdout, done.stderr
    benchmark = readme_command("gapbird.benchmark --agent state").split("#")[0].split()
    done = subprocess.run(
        [python, *benchmark[1:]], cwd=tmp_path, capture_output=True, text=True, timeout=1200, env=environment
    )
    # Without matplotlib (not in the plain install) the profile is skipped
    # with a note, and the tables and the JSON line are still printed.
    assert done.returncode == 0, done.stderr
    assert '"iqm"' in done.stdout.splitlines()[-1] and "needs matplotlib" in done.stderr


# ---- the built site ------------------------------------------------------------------------

SITE = os.environ.get("GAPBIRD_SITE")
SHOTS = ROOT / "build" / "site-shots"
# The game's colours, in the picture and nowhere in the theme: the ground is in
# every frame, the pipes only once the first pair has scrolled in.
GROUND_BROWN = (132, 60, 36)
PIPE_GREEN = (0, 255, 0)
# What each page must show once rendered: its title, and what it is there for.
PAGES = {
    "index.html": ("Gapbird", [r'<img[^>]+src="demo\.gif"']),
    "api.html": ("Python API - Gapbird", [r'id="gapbird.GapbirdEnv"', r'id="gapbird.GapbirdVectorEnv"']),
}

needs_site = pytest.mark.skipif(not SITE, reason="GAPBIRD_SITE names no built site (scripts/docs builds one)")


def chromium(*args: str, profile: Path) -> subprocess.CompletedProcess[str]:
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.fail("no chromium on PATH (scripts/deps installs Debian's chromium)")
    command = [browser, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}", *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=120, check=False)


@pytest.fixture(scope="module")
def site() -> Path:
    assert SITE
    path = Path(SITE) if Path(SITE).is_absolute() else ROOT / SITE
    if not (path / "index.html").exists():
        pytest.fail(f"{path} holds no built site: run scripts/docs first")
    return path


@needs_site
@pytest.mark.parametrize("page", PAGES)
def test_the_rendered_page_shows_its_title_and_content(page: str, site: Path, tmp_path: Path) -> None:
    title, patterns = PAGES[page]
    url = (site / page).as_uri()
    dom = chromium("--virtual-time-budget=5000", "--dump-dom", url, profile=tmp_path / "profile")
    assert dom.returncode == 0, dom.stderr
    found = re.search(r"<title>(.*?)</title>", dom.stdout, re.DOTALL)
    assert found and html.unescape(found.group(1)).strip() == title
    for pattern in patterns:
        assert re.search(pattern, dom.stdout), f"{page}: nothing matches {pattern}"
    if page == "api.html":
        # Made when the module is imported, from the C++ settings: proof the
        # page was generated by inspecting the package, not by reading its source.
        text = html.unescape(re.sub(r"<[^>]+>", "", dom.stdout))
        assert SETTINGS["repeat_action_probability"].meaning in text

    SHOTS.mkdir(parents=True, exist_ok=True)
    shot = SHOTS / page.replace(".html", ".png")
    shot.unlink(missing_ok=True)
    done = chromium(
        "--hide-scrollbars", "--window-size=1280,1600", f"--screenshot={shot}", url, profile=tmp_path / "profile"
    )
    assert done.returncode == 0 and shot.exists(), done.stderr
    with Image.open(shot) as image:
        pixels = np.asarray(image.convert("RGB"))
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) > 16, f"{shot} is blank"
    if page == "index.html":
        # The animated picture was drawn, not just named: its ground is on the
        # screen, whichever frame the browser shows when the shot is taken.
        assert (pixels == GROUND_BROWN).all(axis=2).sum() > 2000, f"{shot}: the animated picture is not drawn"
        with Image.open(site / "demo.gif") as gif:
            assert gif.n_frames > 100
            gif.seek(gif.n_frames // 2)
            middle = np.asarray(gif.convert("RGB"))
        assert (middle == PIPE_GREEN).all(axis=2).sum() > 500, "demo.gif: no pipe in the middle of the game"


@needs_site
def test_the_site_fetches_nothing_from_the_network(site: Path) -> None:
    remote = re.compile(r"<(?:link|script)\b[^>]*\b(?:href|src)=[\"']?(?:https?:)?//", re.IGNORECASE)
    pages = sorted(site.rglob("*.html"))
    assert pages
    for page in pages:
        for line in page.read_text(encoding="utf-8").splitlines():
            assert not remote.search(line), f"{page.relative_to(site)} loads from the network: {line.strip()[:200]}"

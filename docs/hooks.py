"""MkDocs hooks: the site's home page is the repository's README.md and its
changes page CHANGELOG.md, so the front page has one source. Their links are
written for the repository (``docs/env.md``, ``CHANGELOG.md``); here they
become the site's (``env.md``, ``changelog.md``). A page's link to a source
file outside docs/ (``../python/gapbird/train.py``) becomes its text alone:
the site holds no copy of the source.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any

from mkdocs.structure.files import File, Files
from mkdocs.structure.pages import Page

ROOT = Path(__file__).resolve().parent.parent
PAGES = {"index.md": "README.md", "changelog.md": "CHANGELOG.md"}
OUTSIDE = re.compile(r"\[([^\]]+)\]\(\.\./[^)\s]+\)")


def site_links(text: str, at_root: bool) -> str:
    """``text`` with its links made the site's; ``at_root``: a text of the
    repository's root folder."""
    if at_root:
        text = text.replace("](docs/", "](").replace("](CHANGELOG.md", "](changelog.md")
    else:
        text = text.replace("](../CHANGELOG.md", "](changelog.md").replace("](../README.md", "](index.md")
    return OUTSIDE.sub(r"\1", text)


def on_files(files: Files, config: Any) -> Files:
    for page, source in PAGES.items():
        files.append(File.generated(config, page, content=(ROOT / source).read_text(encoding="utf-8")))
    return files


def on_page_markdown(markdown: str, page: Page, config: Any, files: Files) -> str:
    return site_links(markdown, page.file.src_uri in PAGES)

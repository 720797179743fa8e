"""What the package's commands share: the old spellings of flags that a
release renamed, kept working for one more release."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence
from typing import Any


class _Deprecated(argparse.Action):
    """Stores the value under the new flag's name and says, once a use, which
    spelling replaces the old one."""

    def __init__(self, option_strings: Sequence[str], dest: str, new: str = "", **kwargs: Any) -> None:
        self.new = new
        self.renames: Callable[[Any], Any] = kwargs.pop("renames", lambda value: value)
        super().__init__(option_strings, dest, **kwargs)

    def __call__(
        self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any, option: str | None = None
    ) -> None:
        new_value = self.renames(values)
        hint = self.new if new_value == values else f"{self.new} {new_value}"
        print(
            f"{parser.prog}: {option} {values} is deprecated and goes in the next release; use {hint}",
            file=sys.stderr,
        )
        setattr(namespace, self.dest, new_value)


def deprecated_flag(
    parser: argparse.ArgumentParser,
    old: str,
    new: str,
    dest: str,
    type: Callable[[str], Any] = str,
    renames: Callable[[Any], Any] | None = None,
) -> None:
    """Adds ``old`` as a hidden alias of the flag ``new`` (stored in ``dest``);
    ``renames`` maps an old value to its new spelling."""
    extra: dict[str, Any] = {"new": new}
    if renames is not None:
        extra["renames"] = renames
    parser.add_argument(old, dest=dest, type=type, action=_Deprecated, help=argparse.SUPPRESS, **extra)

"""Files as the package writes them: whole or not at all.

Every file the package writes (policies, par's tables and cache, figures) is
written beside its place under a temporary name and renamed over it once
complete, so a failure midway (a full disk, an interrupt) leaves the file
that was there before intact and no partial file behind. An existing file
keeps its permission bits; a symbolic link is followed and its target
replaced (the link stays); an existing file that is not a regular file (a
device, a FIFO) is written into, as asked. The C++ programs write their
outputs the same way (``platform/files``).

Every error is an ``OSError`` that names the file: ``cannot write PATH: REASON``.
"""

from __future__ import annotations

import errno
import os
import secrets
import stat
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import IO, Any


def _error(kind: type[OSError], number: int | None, path: str | Path, reason: str) -> OSError:
    """The one kind of message, ``cannot write PATH: REASON``, with the path as
    the caller gave it (not the temporary name) and the system's error number."""
    error = kind(f"cannot write {path}: {reason}")
    error.errno = number
    return error


def _failure(error: OSError, path: str | Path) -> OSError:
    return _error(type(error), error.errno, path, error.strerror or str(error))


def _open_aside(target: Path, mode: int) -> tuple[int, Path]:
    """A new file beside ``target``, opened for writing (its name never taken before)."""
    while True:
        aside = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
        try:
            return os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode), aside
        except FileExistsError:
            continue


@contextmanager
def replacing(path: str | Path, text: bool = False) -> Iterator[IO[Any]]:
    """A file to write the whole new content of ``path`` into.

    Nothing is visible at ``path`` until the ``with`` block ends without an
    exception; then the content is flushed to the disk and renamed into
    place. On an exception the content written aside is removed and ``path``
    stays as it was.

    Args:
        path: the file to write; its folder must exist.
        text: a text file (UTF-8) instead of a binary one.

    Raises:
        OSError: naming ``path``, when the file cannot be made, written or
            renamed into place.
    """
    target = Path(os.path.realpath(path))
    try:
        existing = target.stat()
    except FileNotFoundError:
        existing = None
    except OSError as e:
        raise _failure(e, path) from e
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        # A device or a FIFO: there is no file to keep, the bytes go where asked.
        try:
            with open(target, "w" if text else "wb", encoding="utf-8" if text else None) as device:
                yield device
        except OSError as e:
            raise _failure(e, path) from e
        return
    try:
        fd, aside = _open_aside(target, 0o666 if existing is None else 0o600)
    except OSError as e:
        raise _failure(e, path) from e
    try:
        with os.fdopen(fd, "w" if text else "wb", encoding="utf-8" if text else None) as out:
            if existing is not None:
                os.fchmod(out.fileno(), stat.S_IMODE(existing.st_mode))
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(aside, target)
    except BaseException as e:
        aside.unlink(missing_ok=True)
        if isinstance(e, OSError):
            raise _failure(e, path) from e
        raise


def write_text(path: str | Path, text: str) -> None:
    """``text`` as the whole new content of ``path`` (UTF-8), whole or not at all."""
    with replacing(path, text=True) as out:
        out.write(text)


def check_writable(path: str | Path) -> None:
    """Whether a file could be written at ``path`` now, found before any work
    whose result would go there: its folder exists and takes new files, and
    ``path`` is not a folder. Writes nothing that stays.

    Raises:
        OSError: naming ``path`` and what is wrong.
    """
    target = Path(os.path.realpath(path))
    if target.is_dir():
        raise _error(IsADirectoryError, errno.EISDIR, path, "it is a folder")
    if not target.parent.is_dir():
        if target.parent.exists():
            raise _error(NotADirectoryError, errno.ENOTDIR, path, f"{Path(path).parent} is not a folder")
        raise _error(FileNotFoundError, errno.ENOENT, path, f"there is no folder {Path(path).parent}")
    if target.exists() and not target.is_file():
        return  # a device or a FIFO is written into, not made
    try:
        fd, aside = _open_aside(target, 0o600)
    except OSError as e:
        raise _failure(e, path) from e
    os.close(fd)
    aside.unlink()

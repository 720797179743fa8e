"""Type stubs of the window's extension module (SDL2; imported on first use)."""

from gapbird._gapbird import State

class WindowError(RuntimeError): ...

class Window:
    """The game's window, titled "World"."""

    def __init__(self) -> None: ...
    def open(self) -> None: ...
    def show(self, state: State) -> bool:
        """Shows the state's frame; False once the player closed the window."""
    def poll_keys(self) -> list[str]:
        """The keys pressed since the last call (" ", "s", "escape", ...), oldest first."""
    def close(self) -> None: ...
    @property
    def is_open(self) -> bool: ...

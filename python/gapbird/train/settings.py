"""A run's settings: one record a kind of observation, every field a flag.

``StateSettings`` trains on the 18-value state vector, ``GreySettings`` on
stacked grey frames. Each field's default is the shipped agent's recipe;
docs/training.md ("The settings and why") gives the reason for each value,
once. The command line (``cli.py``) makes one flag of every field, so a
setting has no other home.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, ClassVar

from gapbird.protocol import DEFAULT_ENV_ID

MAX_SEED = 2**32 - 1
"""The largest run seed JAX's keys take (the games' seeds, 1,000,000
(seed + 1) + i, must also stay below the test seeds: cli.check)."""
CONVOLUTIONS: tuple[tuple[int, int], ...] = ((4, 4), (2, 2))
"""The grey network's convolutions, (kernel, stride) each, no padding; each
stride is its kernel (windows that do not overlap: a reshape and one matrix
product inside jit)."""


def _f(default: Any, help: str) -> Any:
    return field(default=default, metadata={"help": help})


@dataclass(frozen=True)
class Settings:
    """What every run shares: the protocol, the budget and PPO's numbers."""

    obs_type: ClassVar[str]

    env_id: str = _f(DEFAULT_ENV_ID, "the protocol the games are played by, a registered id")
    seed: int = _f(1, "seeds the network, the sampling and the games (0 to 2**32 - 1)")
    steps: int = _f(1_000_000_000, "the budget in environment steps")
    envs: int = _f(512, "games stepped together")
    rollout: int = _f(128, "steps of every game between updates")
    epochs: int = _f(2, "passes over a rollout")
    minibatches: int = _f(32, "minibatches a pass")
    lr: float = _f(1e-3, "Adam's learning rate at the start")
    anneal_lr: bool = _f(True, "the learning rate falls linearly to 0 at the step budget")
    gamma: float = _f(0.995, "discount a step")
    gae_lambda: float = _f(0.95, "GAE's lambda")
    clip: float = _f(0.2, "PPO's clip of the probability ratio")
    entropy: float = _f(0.005, "weight of the entropy bonus")
    crash_cost: float = _f(0.0, "taken from the reward of a crash, in units of a bird that never crashes")
    value_coef: float = _f(0.5, "weight of the value loss")
    max_grad_norm: float = _f(0.5, "the gradients' global norm is clipped to this")
    train_sticky: float = _f(-1.0, "sticky actions of the training games (-1: the id's); evaluations play the id's")
    threads: int = _f(2, "threads of the C++ batch that steps the games (the caller's included)")
    updates_per_call: int = _f(10, "updates one jitted call makes (Python runs between calls)")
    eval_every: int = _f(0, "steps between evaluations of the greedy policy on --select-seeds (0: at the end only)")
    select_seeds: str = _f("2000-2499", "seeds the greedy policy is played on; the best one is kept")

    @property
    def steps_per_update(self) -> int:
        return self.envs * self.rollout

    @property
    def updates(self) -> int:
        """Updates the budget buys (the last one may end past ``steps``)."""
        return -(-self.steps // self.steps_per_update)

    def env_options(self) -> dict[str, Any]:
        """What the policy observes, as env settings (the id sets the rules)."""
        return {"obs_type": self.obs_type}

    @property
    def reads_states(self) -> bool:
        """Whether training also steps the games' state vectors beside the
        actor's observations (for the value, or the trunk's guess)."""
        return False

    def record(self) -> dict[str, Any]:
        """Every setting, for figures.json and the checkpoint."""
        return {"obs_type": self.obs_type, **dataclasses.asdict(self)}


@dataclass(frozen=True)
class StateSettings(Settings):
    """PPO on the state vector: actor and critic apart, each a small MLP."""

    obs_type: ClassVar[str] = "state"

    hidden: int = _f(64, "width of the actor's and the critic's two hidden layers")
    features: str = _f("none", "what the agent computes from the state vector first: none or clearances")


@dataclass(frozen=True)
class GreySettings(Settings):
    """PPO on stacked grey frames: a small convolutional trunk shared by both heads."""

    obs_type: ClassVar[str] = "grey"

    steps: int = _f(100_000_000, "the budget in environment steps")
    envs: int = _f(128, "games stepped together")
    rollout: int = _f(64, "steps of every game between updates")
    minibatches: int = _f(8, "minibatches a pass")
    entropy: float = _f(0.01, "weight of the entropy bonus")
    updates_per_call: int = _f(4, "updates one jitted call makes (Python runs between calls)")
    grey_size: tuple[int, int] = _f((48, 32), "the frame's (height, width) in pixels")
    frame_stack: int = _f(2, "frames an observation stacks, oldest first")
    channels: tuple[int, int] = _f((16, 32), "the two convolutions' output channels")
    hidden: int = _f(128, "width of the layer after the convolutions")
    critic: str = _f(
        "state", "what the value reads in training: frames (the actor's trunk) or state (the games' state vectors)"
    )
    critic_features: str = _f("margins", "with critic state: what the value computes from the state vector first")
    critic_hidden: int = _f(64, "with critic state: width of the value's two hidden layers")
    aux_coef: float = _f(0.0, "weight of the trunk's guess of the state vector (0: none)")
    actor: str = _f(
        "trunk", "what the policy reads: trunk (its features) or guess (an MLP of the guessed state vector)"
    )
    actor_features: str = _f("clearances", "with actor guess: what the policy computes from the guess first")
    actor_hidden: int = _f(64, "with actor guess: width of the policy's two hidden layers")

    def env_options(self) -> dict[str, Any]:
        return {"obs_type": "grey", "grey_size": tuple(self.grey_size), "frame_stack": self.frame_stack}

    @property
    def reads_states(self) -> bool:
        return self.critic == "state" or self.aux_coef > 0 or self.actor == "guess"

    def conv_output(self) -> tuple[int, int, int]:
        """The last convolution's (channels, height, width)."""
        h, w = self.grey_size
        for k, s in CONVOLUTIONS:
            h, w = (h - k) // s + 1, (w - k) // s + 1
        if h < 1 or w < 1:
            raise ValueError(f"--grey-size {self.grey_size[0]}x{self.grey_size[1]}: too small for the convolutions")
        return self.channels[-1], h, w


KINDS: dict[str, type[Settings]] = {"state": StateSettings, "grey": GreySettings}
"""The settings record of each kind of observation the trainer learns from."""


def from_record(record: dict[str, Any]) -> Settings:
    """The settings a ``record()`` wrote (a checkpoint's, figures.json's)."""
    kind = KINDS[record["obs_type"]]
    names = {f.name: f for f in dataclasses.fields(kind)}
    values = {k: (tuple(v) if isinstance(v, list) else v) for k, v in record.items() if k in names}
    return kind(**values)  # type: ignore[arg-type]

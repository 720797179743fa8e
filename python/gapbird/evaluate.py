"""0.3.0's command for scoring an agent, kept for one release: it runs
``python -m gapbird.benchmark``, which plays the agent, par, the pilot and
random play under one id on the same seeds.

    python -m gapbird.evaluate --seeds 1000-1099 [--agent PATH]
    # is now
    python -m gapbird.benchmark --seeds 1000-1099 [--agent PATH] [--env-id ID]
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from gapbird import benchmark
from gapbird.protocol import DEFAULT_ENV_ID, tick_limit


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m gapbird.evaluate",
        description="Deprecated: runs python -m gapbird.benchmark (an agent beside par, the pilot and random play).",
    )
    parser.add_argument("--agent", default="state", help="a policy.npz, or a shipped agent: state or grey (state)")
    parser.add_argument("--seeds", required=True, help="A-B (both included), A, or A,B,...")
    parser.add_argument("--env-id", default=DEFAULT_ENV_ID, help=f"the protocol ({DEFAULT_ENV_ID})")
    parser.add_argument(
        "--max-episode-steps", "--max-ticks", dest="limit", type=int, default=None, help=argparse.SUPPRESS
    )
    args = parser.parse_args(argv)
    if args.limit is not None and args.limit != tick_limit(args.env_id):
        parser.error(
            f"--max-episode-steps {args.limit}: the id fixes the limit ({args.env_id}: "
            f"{tick_limit(args.env_id):,} ticks); choose an id with --env-id"
        )
    forwarded = ["--agent", args.agent, "--seeds", args.seeds, "--env-id", args.env_id]
    print(
        "python -m gapbird.evaluate is deprecated and goes in the next release; running: python -m gapbird.benchmark "
        + " ".join(forwarded),
        file=sys.stderr,
    )
    benchmark.main(forwarded)


if __name__ == "__main__":
    main()

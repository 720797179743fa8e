"""The baselines on one picture: each agent's IQM with its 95 % interval, from
the JSON line that ``python -m gapbird.benchmark`` prints last.

    .venv/bin/python bench/baselines.py --out docs/baselines-v2.png \\
        "random play=runs/bench-random.log" "the pilot=runs/bench-pilot.log" ...

Each argument is LABEL=FILE, FILE holding the benchmark's output (its last
line of JSON is read); the bars are drawn in the order given, top to bottom.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path
from typing import Any


def last_json(path: Path) -> dict[str, Any]:
    for line in reversed(path.read_text().splitlines()):
        if line.startswith("{"):
            figures: dict[str, Any] = json.loads(line)
            return figures
    raise SystemExit(f"{path}: no line of JSON (the benchmark's output ends with one)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rows", nargs="+", metavar="LABEL=FILE")
    parser.add_argument("--out", type=Path, default=Path("runs/baselines.png"))
    args = parser.parse_args()
    rows = []
    for row in args.rows:
        label, sep, file = row.partition("=")
        if not sep or not label or not file:
            parser.error(f"{row!r}: expected LABEL=FILE")
        figures = last_json(Path(file))
        rows.append((label, figures, int(figures["runs"])))

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 0.45 * len(rows) + 1.3), dpi=120)
    for y, (_, figures, runs) in enumerate(rows):
        value, low, high = figures["iqm"]
        ax.barh(y, value, color="#4c72b0" if runs > 1 else "#8c8c8c", height=0.6)
        ax.errorbar(value, y, xerr=[[value - low], [high - value]], color="black", capsize=3, linewidth=1)
        ax.text(
            high + 0.01, y, f"{value:.3f}" + (f"  ({runs} runs pooled)" if runs > 1 else ""), va="center", fontsize=8
        )
    ax.set_yticks(range(len(rows)), [label for label, _, _ in rows], fontsize=8)
    ax.invert_yaxis()
    ax.set_xlim(0, 1.08)
    ax.axvline(1.0, color="#c44e52", linewidth=1)
    ax.text(1.01, len(rows) - 1, "par", color="#c44e52", fontsize=8, va="center")
    ax.set_xlabel("IQM of par-normalised scores, 95 % interval (random play 0, par 1)")
    first = rows[0][1]
    ax.set_title(f"{first['id']}, {first['seeds']} test seeds", fontsize=10)
    ax.grid(axis="x", alpha=0.3)
    fig.tight_layout()
    args.out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.out)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()

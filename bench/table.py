#!/usr/bin/python3
"""Prints the rows the roads of one scripts/bench run wrote (JSON lines) as
one table: road, figure, p50, p99, throughput, baseline, ratio, target, and
whether the target was met. Steps of a road's breakdown follow its figures,
indented, without ratio or target.

    table.py RESULTS [--markdown]
"""

import json
import sys

from benchlib import fmt_rate, fmt_time, target_text


def cells(row):
    kind = row["kind"]
    p50 = fmt_time(row["p50"]) if row.get("p50") is not None else "-"
    p99 = fmt_time(row["p99"]) if row.get("p99") is not None else "-"
    rate = fmt_rate(row["rate"], row["rate_unit"]) if row.get("rate") is not None else "-"
    if kind == "step":
        return [row["road"], "  " + row["figure"], p50, p99, rate, "", "", "", ""]
    if kind == "time":
        base = "%s %s" % (row["baseline"], fmt_time(row["base_p50"]))
    else:
        base = "%s %s" % (row["baseline"], fmt_rate(row["base_rate"], row["rate_unit"]))
    ratio = "%.2fx" % row["ratio"] if row["ratio"] < 1000 else "%.0fx" % row["ratio"]
    met = {None: "-", True: "met", False: "NOT met"}[row["met"]]
    return [row["road"], row["figure"], p50, p99, rate, base, ratio, target_text(row["target"]), met]


HEAD = ["road", "figure", "p50", "p99", "throughput", "baseline (p50 or rate)", "ratio",
        "target", "met"]


def main(path, markdown=False):
    rows = []
    with open(path) as f:
        for line in f:
            if line.strip():
                rows.append(json.loads(line))
    table = [HEAD] + [cells(r) for r in rows]
    if markdown:
        print("| " + " | ".join(HEAD) + " |")
        print("|" + "---|" * len(HEAD))
        for line in table[1:]:
            print("| " + " | ".join(c.strip() or " " for c in line) + " |")
        return 0
    widths = [max(len(line[i]) for line in table) for i in range(len(HEAD))]
    rule = "  ".join("-" * w for w in widths)
    print(rule)
    for i, line in enumerate(table):
        print("  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip())
        if i == 0:
            print(rule)
    print(rule)
    missed = [r for r in rows if r.get("met") is False]
    print("%d figures with a target, %d met, %d not met"
          % (sum(r.get("met") is not None for r in rows),
             sum(r.get("met") is True for r in rows), len(missed)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], "--markdown" in sys.argv[2:]))

#!/usr/bin/python3
"""Runs one benchmark program and prints each figure beside its baselines.

Naming rule for benchmarks: "fig/<group>/<what>" is a figure and
"base/<group>/<what>" a baseline measured in the same run; every figure is
printed with the ratio to each baseline of its group. Counters (for example
p50_us, p99_us, events_per_s) are printed as they come.
"""
import json
import subprocess
import sys
from collections import defaultdict


def main(program, extra):
    out = subprocess.run([program, "--benchmark_format=json", *extra],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"]
            if b.get("run_type", "iteration") == "iteration"]
    groups = defaultdict(lambda: {"fig": [], "base": []})
    for b in runs:
        kind, _, rest = b["name"].partition("/")
        group = rest.split("/")[0] if rest else b["name"]
        groups[group]["fig" if kind != "base" else "base"].append(b)

    def fmt(b):
        extras = {k: v for k, v in b.items()
                  if k not in ("name", "run_name", "run_type", "repetitions",
                               "repetition_index", "threads", "iterations",
                               "real_time", "cpu_time", "time_unit",
                               "family_index", "per_family_instance_index",
                               "aggregate_name", "aggregate_unit")
                  and isinstance(v, (int, float))}
        tail = "".join(f"  {k}={v:.4g}" for k, v in sorted(extras.items()))
        return f"{b['real_time']:12.3f} {b['time_unit']}{tail}"

    for group, g in groups.items():
        for b in g["base"]:
            print(f"  baseline {b['name']:<48} {fmt(b)}")
        for b in g["fig"]:
            print(f"  figure   {b['name']:<48} {fmt(b)}")
            for base in g["base"]:
                ratio = b["real_time"] / base["real_time"] if base["real_time"] else float("inf")
                print(f"           ratio to {base['name']:<39} {ratio:10.2f}x")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])

"""What every road's driver shares: percentiles, the rows of the final table,
the benchmark programs' JSON, and the world the programs run in.

A road prints its lines as it goes and appends one JSON row per figure to the
file named by VEXA_BENCH_RESULTS; bench/table.py prints them as one table at
the end of scripts/bench. A row holds the figure's p50 and p99, its
throughput where it has one, the baseline measured in the same run, their
ratio and the target with its verdict.
"""

import json
import os
import statistics
import subprocess
import sys
import time

# Target kinds:
#   ("max_ratio", x): figure p50 / baseline p50 <= x  (times)
#   ("min_ratio", x): figure / baseline >= x          (throughputs)
#   ("min_value", x): figure >= x, in the figure's own unit
#   ("max_excess", s): figure p50 - baseline p50 <= s seconds
NONE = None

BUILD = os.environ.get("VEXA_BUILD_DIR", "")


def percentile(values, fraction):
    """The nearest-rank percentile of values (fraction in 0..1)."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    if fraction == 0.5:
        return statistics.median(ordered)
    rank = max(0, min(len(ordered) - 1, int(round(fraction * len(ordered) + 0.5)) - 1))
    return ordered[rank]


def fmt_time(seconds):
    if seconds != seconds:
        return "-"
    if seconds >= 1.0:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    return "%.1f us" % (seconds * 1e6)


def fmt_rate(value, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return "%.2f %s%s" % (value / scale, prefix, unit)
    return "%.3g %s" % (value, unit)


def verdict(target, figure, baseline):
    """True, False or None (no target) for one figure against its baseline."""
    if target is None:
        return None
    kind, limit = target
    if kind == "max_ratio":
        return figure <= limit * baseline
    if kind == "min_ratio":
        return figure >= limit * baseline
    if kind == "min_value":
        return figure >= limit
    if kind == "max_excess":
        return figure - baseline <= limit
    raise ValueError("unknown target kind %r" % kind)


def target_text(target):
    if target is None:
        return "-"
    kind, limit = target
    return {"max_ratio": "<= %gx" % limit,
            "min_ratio": ">= %gx" % limit,
            "min_value": ">= %g" % limit,
            "max_excess": "<= base + %s" % fmt_time(limit)}[kind]


def _write_row(row):
    path = os.environ.get("VEXA_BENCH_RESULTS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(row) + "\n")


def latency(road, figure, times, baseline_name, baseline_times, target=None, rate=None):
    """One latency figure (seconds per sample) beside its baseline.

    rate: (value, unit) of the figure's throughput, where it has one.
    """
    p50, p99 = percentile(times, 0.5), percentile(times, 0.99)
    b50 = percentile(baseline_times, 0.5)
    ratio = p50 / b50 if b50 else float("inf")
    met = verdict(target, p50, b50)
    row = {"road": road, "figure": figure, "kind": "time", "p50": p50, "p99": p99,
           "samples": len(times), "baseline": baseline_name, "base_p50": b50,
           "base_p99": percentile(baseline_times, 0.99), "ratio": ratio,
           "target": target, "met": met}
    if rate:
        row["rate"], row["rate_unit"] = rate
    _write_row(row)
    print("  %-44s p50 %10s  p99 %10s%s" % (figure, fmt_time(p50), fmt_time(p99),
                                           "  %s" % fmt_rate(*rate) if rate else ""))
    print("  %-44s p50 %10s  p99 %10s" % ("  beside " + baseline_name, fmt_time(b50),
                                          fmt_time(row["base_p99"])))
    print("  %-44s %.2fx  target %s%s" % ("  ratio", ratio, target_text(target),
                                         "" if met is None else ("  met" if met else "  NOT met")))
    return row


def throughput(road, figure, value, unit, baseline_name, baseline_value, target=None,
               p50=None, p99=None):
    """One throughput figure (higher is better) beside its baseline.

    p50, p99: seconds per unit of work, where the road has such samples.
    """
    ratio = value / baseline_value if baseline_value else float("inf")
    met = verdict(target, value, baseline_value)
    row = {"road": road, "figure": figure, "kind": "rate", "rate": value, "rate_unit": unit,
           "baseline": baseline_name, "base_rate": baseline_value, "ratio": ratio,
           "target": target, "met": met, "p50": p50, "p99": p99}
    _write_row(row)
    print("  %-44s %s" % (figure, fmt_rate(value, unit)))
    print("  %-44s %s" % ("  beside " + baseline_name, fmt_rate(baseline_value, unit)))
    print("  %-44s %.3gx  target %s%s" % ("  ratio", ratio, target_text(target),
                                          "" if met is None else ("  met" if met else "  NOT met")))
    return row


def step(road, figure, times):
    """One step of a road's breakdown: printed, and kept in the table
    without a baseline or target of its own."""
    p50, p99 = percentile(times, 0.5), percentile(times, 0.99)
    row = {"road": road, "figure": figure, "kind": "step", "p50": p50, "p99": p99,
           "samples": len(times)}
    _write_row(row)
    print("  %-44s p50 %10s  p99 %10s  (step)" % (figure, fmt_time(p50), fmt_time(p99)))
    return row


def run_benchmark(argv, world=None, extra_env=None, timeout=600):
    """Runs a Google Benchmark program (inside world when given) and returns
    {name: result} of its iteration runs, with counters as keys."""
    argv = list(argv) + ["--benchmark_format=json"]
    if world is None:
        env = dict(os.environ, **(extra_env or {}))
        done = subprocess.run(argv, stdout=subprocess.PIPE, env=env, timeout=timeout, check=True)
        out = done.stdout
    else:
        done = world.run(argv, env=extra_env, timeout=timeout, stdout=subprocess.PIPE)
        if done.returncode != 0:
            raise RuntimeError("%s ended with %s" % (argv[0], done.returncode))
        out = done.stdout
    try:
        report = json.loads(out)
    except ValueError:
        raise RuntimeError("%s printed no report (no benchmark matched?)" % " ".join(argv)) from None
    results = {}
    for b in report["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            if b.get("error_occurred"):
                raise RuntimeError("%s: %s" % (b["name"], b.get("error_message")))
            results[b["name"]] = b
    return results


def samples_file(world=None):
    """A fresh file for a program's raw samples, and its path inside world."""
    folder = "/tmp"
    name = "vexa-bench-%d-%d.samples" % (os.getpid(), int(time.monotonic() * 1e6))
    inside = os.path.join(folder, name)
    outside = world.host_path(inside) if world is not None else inside
    return inside, outside


def read_samples(path):
    """Lines of "<series> <seconds>" written by a benchmark program."""
    series = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.strip().rpartition(" ")
            if name:
                series.setdefault(name, []).append(float(value))
    os.unlink(path)
    return series


def program(name):
    """A program of the build, as a path the world sees."""
    return os.path.join(BUILD, "bin", name)


def require_build():
    if not BUILD:
        print("bench: VEXA_BUILD_DIR is not set", file=sys.stderr)
        sys.exit(2)

#!/usr/bin/env python3
"""Compares two builds of a Google Benchmark program row by row, interleaved in one run.

    scripts/bench-ab.py OLD_BINARY NEW_BINARY [--rounds 9] [--cpu 3] [--filter REGEX]

Runs the two binaries in turn, ROUNDS times each (A B B A A B ... so that neither always runs
first), pinned to one core, and prints for every row the median bytes per second of each and
the ratio new / old. A shared machine's slow spells then fall on both builds alike.
"""

import argparse
import json
import statistics
import subprocess


def run(binary, cpu, filt, min_time):
    cmd = ["taskset", "-c", str(cpu), binary, "--benchmark_format=json", f"--benchmark_min_time={min_time}"]
    if filt:
        cmd.append(f"--benchmark_filter={filt}")
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True, text=True).stdout
    return {b["name"]: b.get("bytes_per_second", 1e9 / b["real_time"]) for b in json.loads(out)["benchmarks"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--cpu", type=int, default=3)
    ap.add_argument("--filter", default="")
    ap.add_argument("--min-time", default="0.1")
    args = ap.parse_args()
    samples = {"old": {}, "new": {}}
    order = []
    for i in range(args.rounds):
        order += [("old", "new"), ("new", "old")][i % 2]
    for which in order:
        for name, v in run(getattr(args, which), args.cpu, args.filter, args.min_time).items():
            samples[which].setdefault(name, []).append(v)
    print(f"{'row':36} {'old MB/s':>10} {'new MB/s':>10} {'new/old':>8}")
    for name in samples["old"]:
        if name not in samples["new"]:
            continue
        o = statistics.median(samples["old"][name]) / 1e6
        n = statistics.median(samples["new"][name]) / 1e6
        print(f"{name:36} {o:10.1f} {n:10.1f} {n / o:8.3f}")


if __name__ == "__main__":
    main()

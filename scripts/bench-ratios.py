#!/usr/bin/env python3
"""Table of the JSON benchmark's throughput with ratios to the peer and limit rows.

Runs builds/default/bench/json_bench with nine repetitions and reads the medians, or reads the
JSON output of an earlier run given as argument. The repetitions of all rows are run in a random
interleaved order, so that a slow spell of a shared machine spreads over every row instead of
shifting the ratios between rows:

    scripts/bench-ratios.py                      # run the benchmark
    scripts/bench-ratios.py results.json         # read a saved --benchmark_format=json run
    scripts/bench-ratios.py --filter 'config_.*' --save results.json
    ORU_JSON_PATH=sse2 scripts/bench-ratios.py --cpu 3  # pinned, on the SSE2 path

Row names are "<document>/<row>". For every document the table gives each row's median time
per document in ns (per iteration: the cold document rotates over its texts, one per
iteration), for our rows the time per token the walk takes (the "tokens" counter), its median throughput in MB/s (10^6 bytes per second) and its speed as a ratio to
the document's peer_rapidjson, peer_simdjson, peer_jsmn and limit_memchr rows ("-" for a row
the run does not have), with the coefficient of variation over the repetitions as a hint of how
noisy the run was. When a run has no median aggregates (one repetition), the median of the plain
runs is used. The tokenizer's path (ORU_JSON_PATH, set in the environment) heads the table.
"""

import argparse
import json
import pathlib
import statistics
import subprocess
import sys

PEER_ROWS = ("peer_rapidjson", "peer_simdjson", "peer_jsmn")
LIMIT_ROW = "limit_memchr"
REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_BENCH = REPO / "builds" / "default" / "bench" / "json_bench"


def run_bench(bench, repetitions, filt, cpu):
    cmd = ([] if cpu is None else ["taskset", "-c", str(cpu)]) + [
        str(bench),
        "--benchmark_format=json",
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=true",
    ]
    if filt:
        cmd.append(f"--benchmark_filter={filt}")
    print("running:", " ".join(cmd), file=sys.stderr)
    try:
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, check=True, text=True)
    except FileNotFoundError:
        sys.exit(f"bench-ratios: {bench} not found; build it with "
                 "`cmake --build --preset default --target json_bench`")
    except subprocess.CalledProcessError as e:
        sys.exit(f"bench-ratios: {bench} failed with exit status {e.returncode}")
    return proc.stdout


def medians(results):
    """Median bytes/s and its coefficient of variation (or None) per run name, in the order the
    rows were registered (the order they first appear in, for output without family indices),
    whatever order an interleaved run gave them."""
    aggregated = {}
    cvs = {}
    tokens = {}
    plain = {}
    rank = {}
    for b in results.get("benchmarks", []):
        name = b.get("run_name", b.get("name"))
        rate = b.get("bytes_per_second")
        if name is None or rate is None:
            continue
        ns = b.get("cpu_time", 0.0) * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}.get(b.get("time_unit", "ns"), 1)
        if b.get("tokens"):
            tokens[name] = b["tokens"]
        if name not in rank:
            rank[name] = (b.get("family_index", len(rank)), len(rank))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                aggregated[name] = (rate, ns)
            elif b.get("aggregate_name") == "cv":
                cvs[name] = rate
        else:
            plain.setdefault(name, []).append((rate, ns))
    out = {}
    for name in sorted(rank, key=rank.get):
        if name in aggregated:
            out[name] = (aggregated[name][0], cvs.get(name), aggregated[name][1], tokens.get(name))
        elif name in plain:
            runs = [r for r, _ in plain[name]]
            cv = statistics.stdev(runs) / statistics.mean(runs) if len(runs) > 1 else None
            out[name] = (statistics.median(runs), cv, statistics.median(t for _, t in plain[name]),
                         tokens.get(name))
    return out


def ratio(value, base):
    # three significant digits: the limit row is two orders of magnitude faster than the rest
    return f"{value / base:.3g}" if base else "-"


def table(rates):
    docs = {}
    for name, rate in rates.items():
        doc, _, row = name.partition("/")
        docs.setdefault(doc, {})[row or doc] = rate

    header = ("document", "row", "ns/doc", "ns/token", "median MB/s", "cv %") + tuple(
        "x " + p.removeprefix("peer_") for p in PEER_ROWS) + ("x limit",)
    lines = []
    for doc, rows in docs.items():
        peers = [rows.get(p, (None,))[0] for p in PEER_ROWS]
        limit = rows.get(LIMIT_ROW, (None,))[0]
        for row, (rate, cv, ns, toks) in rows.items():
            per_token = f"{ns / toks:.2f}" if toks and row.startswith("oru_walk") else "-"
            lines.append((doc, row, f"{ns:.0f}" if ns >= 10 else f"{ns:.2f}", per_token, f"{rate / 1e6:.1f}",
                          "-" if cv is None else f"{cv * 100:.1f}",
                          *(ratio(rate, p) for p in peers), ratio(rate, limit)))

    widths = [max(len(r[i]) for r in [header] + lines) for i in range(len(header))]
    def fmt(r):
        # text columns left, numbers right
        return "  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
    print(fmt(header))
    print("  ".join("-" * w for w in widths))
    prev = None
    for r in lines:
        if prev is not None and r[0] != prev:
            print()
        prev = r[0]
        print(fmt(r))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("results", nargs="?", help="JSON output of an earlier run (default: run the benchmark)")
    ap.add_argument("--bench", default=str(DEFAULT_BENCH), help="benchmark program (default: %(default)s)")
    ap.add_argument("--repetitions", type=int, default=9, help="repetitions per row (default: %(default)s)")
    ap.add_argument("--filter", help="--benchmark_filter regular expression")
    ap.add_argument("--cpu", type=int, help="pin the run to this core (taskset)")
    ap.add_argument("--save", help="also write the raw JSON of the run to this file")
    args = ap.parse_args()

    if args.results:
        text = pathlib.Path(args.results).read_text()
    else:
        text = run_bench(args.bench, args.repetitions, args.filter, args.cpu)
        if args.save:
            pathlib.Path(args.save).write_text(text)
    try:
        results = json.loads(text)
    except json.JSONDecodeError as e:
        sys.exit(f"bench-ratios: not benchmark JSON output: {e}")

    ctx = results.get("context", {})
    if ctx:
        print(f"{ctx.get('date', '?')}  {ctx.get('num_cpus', '?')} cpus @ {ctx.get('mhz_per_cpu', '?')} MHz  "
              f"load {ctx.get('load_avg', '?')}")
        if "oru_json_path" in ctx:
            print(f"oru tokenizer path: {ctx['oru_json_path']}")
        if "simdjson_kernel" in ctx:
            print(f"peer_simdjson kernel: {ctx['simdjson_kernel']}")
        if ctx.get("library_build_type") == "debug":
            print("note: the benchmark library reports a debug build (Debian's package does); "
                  "the measured code is built by this project")
    rates = medians(results)
    if not rates:
        sys.exit("bench-ratios: no rows with bytes/s in the results")
    table(rates)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs each vorla benchmark beside its peer, one case per process, and
prints one table of medians.

Every benchmark named ..._vorla... that has a twin named ..._libav... (or
..._evp...) is a case. Each round runs the vorla side and the peer in their
own fresh processes, pinned to one core with taskset, the order alternating
from round to round; the bench disables transparent huge pages for itself
unless --keep-thp is given. The table gives, per case and size, the median
time of each side and their ratio, the median fresh-page faults per run
and the median peak heap of each side.

    bench/run.py                           # every case, 5 rounds (3 at 1 GB)
    bench/run.py --filter 'real_mp4_fragmented|ts_demux' --rounds 3
    bench/run.py --filter 'real_mp4_fragmented' --big-rounds 5   # fragmented MP4, 64 KiB and 1316-byte pushes
    bench/run.py --list
"""
import argparse
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

PEERS = ("libav", "evp")
SIZE = re.compile(r"^(\d+(?:MB|GB)|\d+x\d+|small)$")


def list_benchmarks(bench):
    out = subprocess.run([bench, "--benchmark_list_tests"], check=True, capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


def cases(names):
    """(case, size, vorla name, peer name) for each vorla benchmark with a twin."""
    known = set(names)
    found = []
    for name in names:
        at = name.find("vorla")
        if at < 0:
            continue
        for peer in PEERS:
            twin = name[:at] + peer + name[at + 5:]
            if twin in known:
                break
        else:
            continue
        label = re.sub(r"/iterations:\d+", "", name[:at] + name[at + 5:])
        label = label.removeprefix("BM_")
        parts = [p for p in re.split(r"_", label.replace("/", "_/")) if p]
        size = next((p for p in parts if SIZE.match(p)), "-")
        case = "_".join(p for p in parts if p != size).replace("_/", "/").strip("_")
        found.append((case, size, name, twin))
    return found


def run_one(bench, name, cpu, keep_thp):
    """Median-ready figures of one fresh process: time in ms, faults per run, peak MiB."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    try:
        cmd = ["taskset", "-c", str(cpu), bench, "--benchmark_filter=^" + re.escape(name) + "$",
               "--benchmark_out=" + out, "--benchmark_out_format=json"]
        if keep_thp:
            cmd.append("--keep_thp")
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or [""])[-1]
            raise RuntimeError(f"{name} exited {done.returncode}: {last}")
        with open(out) as f:
            report = json.load(f)
    finally:
        os.unlink(out)
    runs = [b for b in report["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        raise RuntimeError(f"{name} reported nothing")
    b = runs[-1]
    if b.get("error_occurred"):
        raise RuntimeError(f"{name}: {b.get('error_message')}")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return {"ms": b["real_time"] * scale, "faults": b.get("faults_per_run"), "peak": b.get("peak_MiB")}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, digits=3):
    """`digits` significant digits, never an exponent; whole numbers from 100 up."""
    if v is None:
        return "-"
    if v == 0:
        return "0"
    places = max(0, digits - 1 - math.floor(math.log10(abs(v))))
    return f"{v:.{places}f}"


def row(case, size, vorla, peer):
    v_ms, p_ms = median([r["ms"] for r in vorla]), median([r["ms"] for r in peer])
    ratio = v_ms / p_ms if v_ms is not None and p_ms else None
    return (f"| {case} | {size} | {fmt(v_ms)} | {fmt(p_ms)} | {fmt(ratio)} "
            f"| {fmt(median([r['faults'] for r in vorla]))} / {fmt(median([r['faults'] for r in peer]))} "
            f"| {fmt(median([r['peak'] for r in vorla]))} / {fmt(median([r['peak'] for r in peer]))} "
            f"| {len(vorla)} |")


HEADER = ("| case | size | vorla ms | peer ms | vorla/peer | faults per run vorla / peer "
          "| peak MiB vorla / peer | rounds |\n|---|---|---|---|---|---|---|---|")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", default=os.path.join(here, "..", "build", "dev", "bench", "vorla_bench"),
                    help="the vorla_bench binary (default: build/dev/bench/vorla_bench)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds per case (default 5)")
    ap.add_argument("--big-rounds", type=int, default=3, help="rounds per 1 GB case (default 3)")
    ap.add_argument("--cpu", type=int, default=(os.cpu_count() or 1) - 1, help="core to pin to (default: the last)")
    ap.add_argument("--filter", default="", help="regular expression on 'case size'")
    ap.add_argument("--keep-thp", action="store_true", help="leave transparent huge pages as the system has them")
    ap.add_argument("--list", action="store_true", help="list the cases and stop")
    ap.add_argument("--json", help="also write every round's figures here")
    args = ap.parse_args()

    if not os.access(args.bench, os.X_OK):
        sys.exit(f"no bench at {args.bench}: configure with -DVORLA_BENCH=ON and build vorla_bench")
    if not shutil.which("taskset"):
        sys.exit("taskset is needed (util-linux)")
    selected = [c for c in cases(list_benchmarks(args.bench)) if re.search(args.filter, f"{c[0]} {c[1]}")]
    if args.list:
        for case, size, vorla, peer in selected:
            print(f"{case} {size}: {vorla} / {peer}")
        return
    load = open("/proc/loadavg").read().split()[:3]
    print(f"# {len(selected)} cases on core {args.cpu}, {args.rounds} rounds ({args.big_rounds} at 1 GB), "
          f"huge pages {'as the system has them' if args.keep_thp else 'disabled'}, load {' '.join(load)} at start")
    print(HEADER, flush=True)
    results = []
    for case, size, vorla_name, peer_name in selected:
        rounds = args.big_rounds if size.endswith("GB") else args.rounds
        vorla, peer = [], []
        try:
            for r in range(rounds):
                order = [(vorla_name, vorla), (peer_name, peer)]
                for name, into in order if r % 2 == 0 else reversed(order):
                    into.append(run_one(args.bench, name, args.cpu, args.keep_thp))
        except RuntimeError as e:
            print(f"| {case} | {size} | failed: {e} |", flush=True)
            continue
        line = row(case, size, vorla, peer)
        results.append({"case": case, "size": size, "vorla": vorla, "peer": peer, "line": line})
        print(line, flush=True)
    load = open("/proc/loadavg").read().split()[:3]
    print(f"# load {' '.join(load)} at end")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()

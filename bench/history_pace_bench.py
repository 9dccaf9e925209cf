#!/usr/bin/env python3
"""How far the history scan gets with a distant node, and how the page fares meanwhile.

A development node (anvil, from testing/devnode) holds a 1500-block chain with a payment from the
development account every 25th block; a proxy of ours holds every node call (a batch counts as
one) for 200 ms before passing it on, as a node 200 ms away would. Two engines take turns, BEFORE
(an engine program named with --before; left out when none is named) and AFTER (default
build/release of this tree), each with a fresh data folder reading the node through the proxy: a
watch-only wallet for the development address is imported, and for 20 s from the import's answer api/state is asked every 100 ms, as a
page would. Each run reports the last block the scan had read at 20 s (the state's scan text), when
it passed block 120, and api/state's median, 99th percentile and worst time. Three repetitions by
default, interleaved.

Usage: bench/history_pace_bench.py [--before ENGINE] [--after ENGINE] [--repeat N] [--delay SECONDS]
Everything runs on 127.0.0.1 and stops with the script.
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_engine import DEV_ADDRESS, ROOT, DevNode, Engine, NodeProxy, rpc  # noqa: E402
from engine_waits_bench import figures  # noqa: E402

CHAIN_BLOCKS = 1500
PAYMENT_EVERY = 25
WINDOW = 20.0
MARK = 120
SCANNED = re.compile(r"block (\d+)")


def build_chain(node):
    """A payment from the development account every PAYMENT_EVERY blocks, empty blocks between."""
    for _ in range(CHAIN_BLOCKS // PAYMENT_EVERY):
        rpc(node.port, "eth_sendTransaction",
            [{"from": DEV_ADDRESS, "to": "0x00000000000000000000000000000000000000d1", "value": "0x1"}])
        node.mine(PAYMENT_EVERY - 1)
    head = int(rpc(node.port, "eth_blockNumber"), 16)
    if head < CHAIN_BLOCKS - 1:
        sys.exit(f"the chain has {head + 1} blocks, not {CHAIN_BLOCKS}")
    return head


def scanned_to(state):
    """The last block the scan has read, from the state's scan text; None before the first."""
    m = SCANNED.search(state.get("node", {}).get("scan", ""))
    return int(m.group(1)) if m else None


def one_run(program, work, proxy_port, delay):
    engine = Engine(program, work, f"http://127.0.0.1:{proxy_port}")
    try:
        engine.ok("POST", "api/import", {"mode": "watch", "data": DEV_ADDRESS})
        start = time.monotonic()
        until = start + WINDOW
        samples, passed, last, moves = [], None, None, []
        while time.monotonic() < until:
            asked = time.monotonic()
            status, state = engine.page("GET", "api/state")
            samples.append(time.monotonic() - asked)
            if status != 200:
                sys.exit(f"api/state answered {status}: {state}; its times would mean nothing")
            at = scanned_to(state)
            if at is not None:
                if at != last:
                    moves.append((round(time.monotonic() - start, 1), at))
                last = at
                if passed is None and at >= MARK:
                    passed = time.monotonic() - start
            time.sleep(max(0.0, 0.1 - (time.monotonic() - asked)))
        return {"scanned_to": last, "passed": passed, "moves": moves, "state": figures(samples)}
    finally:
        engine.stop()


def show(which, rep, r):
    s = r["state"]
    passed = f"{r['passed']:6.1f} s" if r["passed"] is not None else "   never"
    print(f"{which:7} run {rep}   scanned to {str(r['scanned_to']):>5} at {WINDOW:.0f} s   "
          f"past block {MARK}: {passed}   api/state ms p50 {s['p50']:6.1f} p99 {s['p99']:6.1f} "
          f"max {s['max']:6.1f} (n={s['n']})", flush=True)
    print(f"{'':13}scan moves (s after the import, block): {r['moves']}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="another build's engine program, measured in the same rounds")
    ap.add_argument("--after", default=os.path.join(ROOT, "build/release/engine/orvane-wallet-engine"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--delay", type=float, default=0.2)
    args = ap.parse_args()
    engines = ([("before", args.before)] if args.before else []) + [("after", args.after)]
    for _, program in engines:
        if not os.path.exists(program):
            sys.exit(f"no engine at {program}")
    work = tempfile.mkdtemp(prefix="history-pace.")
    node = DevNode(work)
    try:
        head = build_chain(node)
        proxy = NodeProxy(node.port)
        proxy.delay = args.delay
        print(f"history pace: a {head + 1}-block chain, every node call held {args.delay * 1000:.0f} ms; "
              f"scan position {WINDOW:.0f} s after a watch-only import", flush=True)
        results = {which: [] for which, _ in engines}
        for rep in range(1, args.repeat + 1):
            for which, program in engines:
                r = one_run(program, work, proxy.port, args.delay)
                results[which].append(r)
                show(which, rep, r)
        for which, runs in results.items():
            tos = [r["scanned_to"] if r["scanned_to"] is not None else -1 for r in runs]
            p99 = [r["state"]["p99"] for r in runs]
            print(f"{which:7} scanned to at {WINDOW:.0f} s: {tos} (median {statistics.median(tos)}); "
                  f"api/state p99 ms: {[round(p, 1) for p in p99]} (worst {max(p99):.1f})")
    finally:
        node.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""How long the page and a website wait for the engine while it waits on a slow node.

Two engines side by side in one run (BEFORE, another build's engine named with --before, and AFTER,
default build/release of this tree), each with a fresh data folder, reading a development node (anvil,
from testing/devnode) through a proxy of ours that holds every node call for a while:

  scan      the node 200 ms away; a watch-only wallet while the refresher scans 2000 blocks of
            history. api/state is asked every 100 ms and a website's eth_accounts every 100 ms.
  reverted  the node 20 ms away; five sends from the wallet that fail on chain, 300 blocks under
            the head; the page asks api/tx for the five every second, as it did before it knew a
            failed send is final, and api/state every 100 ms.

Reports the median, 99th percentile and worst of each series, and the ratio after/before.

Usage: bench/engine_waits_bench.py --before ENGINE [--after ENGINE] [--duration SECONDS]
Everything runs on 127.0.0.1 and stops with the script.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_engine import DEV_ADDRESS, DEV_KEY, ROOT, DevNode, Engine, NodeProxy, rpc  # noqa: E402

# Creation code whose contract reverts whatever it is sent: PUSH 0 PUSH 0 REVERT.
REVERTER = "0x6005600c60003960056000f360006000fd"


def every(period, until, call, into, failures):
    """Calls `call` every `period` seconds (from the start of the last call) until `until`; the
    first call that fails is noted in `failures` and ends the series."""
    while time.monotonic() < until:
        started = time.monotonic()
        try:
            call()
        except Exception as e:  # noqa: BLE001 - any failure makes the series meaningless
            failures.append(str(e))
            return
        into.append(time.monotonic() - started)
        time.sleep(max(0.0, period - (time.monotonic() - started)))


def figures(samples):
    if not samples:
        return None
    s = sorted(samples)
    return {"n": len(s), "p50": statistics.median(s) * 1000, "p99": s[min(len(s) - 1, int(len(s) * 0.99))] * 1000,
            "max": s[-1] * 1000}


def poll(engine, duration, website=False, tx_hashes=()):
    until = time.monotonic() + duration
    state, accounts, failures = [], [], []
    threads = [threading.Thread(target=every, args=(0.1, until, lambda: engine.timed_get("api/state"), state, failures))]
    if website:
        threads.append(threading.Thread(target=every, args=(0.1, until, engine.eth_accounts, accounts, failures)))
    if tx_hashes:
        def page_tracks():
            def track(h):
                try:
                    engine.timed_get("api/tx/" + h)
                except Exception as e:  # noqa: BLE001
                    failures.append(str(e))
            askers = [threading.Thread(target=track, args=(h,)) for h in tx_hashes]
            for a in askers:
                a.start()
            for a in askers:
                a.join()
        threads.append(threading.Thread(target=every, args=(1.0, until, page_tracks, [], failures)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        sys.exit(f"a timed call failed: {failures[0]}")
    return figures(state), figures(accounts)


def scan_case(program, work, node, proxy, duration):
    node.mine(2100)  # a whole scan's worth of blocks below the head
    proxy.delay = 0.0
    engine = Engine(program, work, f"http://127.0.0.1:{proxy.port}")
    try:
        engine.ok("POST", "api/import", {"mode": "watch", "data": DEV_ADDRESS})
        engine.ok("POST", "api/bridge/on", {"on": True})
        proxy.delay = 0.2
        time.sleep(6)  # the refresher's first tick, then its scan steps hold the node
        return poll(engine, duration, website=True)
    finally:
        engine.stop()
        proxy.delay = 0.0


def reverted_case(program, work, node, proxy, duration):
    proxy.delay = 0.0
    def receipt_of(h):
        # The node answers before it mines: the receipt comes a moment later.
        for _ in range(100):
            r = rpc(node.port, "eth_getTransactionReceipt", [h])
            if r is not None:
                return r
            time.sleep(0.05)
        return None
    deploy = rpc(node.port, "eth_sendTransaction", [{"from": DEV_ADDRESS, "data": REVERTER, "gas": "0x30000"}])
    contract = receipt_of(deploy)["contractAddress"]
    engine = Engine(program, work, f"http://127.0.0.1:{proxy.port}")
    try:
        engine.ok("POST", "api/import", {"mode": "key", "data": DEV_KEY, "password": "bench password"})
        status, _ = engine.page("POST", "api/unlock", {"password": "bench password"})
        hashes = []
        for _ in range(5):
            quote = engine.ok("POST", "api/send/quote", {"to": contract, "amount": "0.001"})
            hashes.append(engine.ok("POST", "api/send", {"quote_id": quote["quote_id"]})["hash"])
        for h in hashes:
            r = receipt_of(h)
            if r is None or r.get("status") != "0x0":
                sys.exit(f"send {h} did not fail on chain: {r}")
        node.mine(300)
        proxy.delay = 0.02
        time.sleep(6)
        return poll(engine, duration, tx_hashes=hashes)
    finally:
        engine.stop()
        proxy.delay = 0.0


def show(name, before, after):
    if before is None or after is None:
        return
    ratio = after["p99"] / before["p99"] if before["p99"] else float("nan")
    print(f"{name:34} {before['p50']:9.1f} {before['p99']:9.1f} {before['max']:9.1f}   "
          f"{after['p50']:9.1f} {after['p99']:9.1f} {after['max']:9.1f}   {ratio:8.4f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True, help="another build's engine program, measured in the same rounds")
    ap.add_argument("--after", default=os.path.join(ROOT, "build/release/engine/orvane-wallet-engine"))
    ap.add_argument("--duration", type=float, default=60.0)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="engine-waits.")
    node = DevNode(work)
    proxy = NodeProxy(node.port)
    results = {}
    try:
        for case in (scan_case, reverted_case):
            for which, program in (("before", args.before), ("after", args.after)):
                print(f"{case.__name__} {which}: {program}", file=sys.stderr)
                results[(case.__name__, which)] = case(program, work, node, proxy, args.duration)
    finally:
        node.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{'milliseconds':34} {'before':>9} {'':9} {'':9}   {'after':>9}")
    print(f"{'':34} {'p50':>9} {'p99':>9} {'max':>9}   {'p50':>9} {'p99':>9} {'max':>9}   {'p99 ratio':>8}")
    show("scan, 200 ms node: api/state", results[("scan_case", "before")][0], results[("scan_case", "after")][0])
    show("scan, 200 ms node: eth_accounts", results[("scan_case", "before")][1], results[("scan_case", "after")][1])
    show("5 reverted, 20 ms node: api/state", results[("reverted_case", "before")][0],
         results[("reverted_case", "after")][0])


if __name__ == "__main__":
    main()

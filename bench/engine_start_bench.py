#!/usr/bin/env python3
"""The engine's own time against a node whose broadcasts hang.

Two engines builds compared in one run (BEFORE, another build's engine named with --before, and
AFTER, default build/release of this tree), each reading a development node (anvil, from
testing/devnode) through a proxy of ours that passes every call on at once but holds each
broadcast (eth_sendRawTransaction) for --hold seconds and then answers 502:

  start      a data folder whose history holds 3 open payments of the development account that the
             node never saw, at free nonces, so the follow sends each again: the time from the
             engine's start to its ENGINE line, and then the longest time api/state's head stood
             still over --watch seconds while the node makes a block every second.
  idle lock  a wallet set to lock after one minute without requests, left alone while the follow
             sends its payments again: a look at api/state is itself a request, so one engine per
             look, each looked at once, at 61 s, 64 s, 67 s, 75 s, 90 s and 120 s; the lock came
             between the last look that found it open and the first that found it locked.

Usage: bench/engine_start_bench.py --before ENGINE [--after ENGINE] [--hold SECONDS] [--watch SECONDS]
Everything runs on 127.0.0.1 and stops with the script.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_engine import CHAIN_ID, DEV_ADDRESS, ROOT, DevNode, Engine, NodeProxy, rpc  # noqa: E402

LOOKS = [61, 64, 67, 75, 90, 120]


def open_payments(node_port):
    """Three open payments of the development account at free nonces, as history.json holds them."""
    nonce = int(rpc(node_port, "eth_getTransactionCount", [DEV_ADDRESS, "pending"]), 16)
    genesis = rpc(node_port, "eth_getBlockByNumber", ["0x0", False])["hash"]
    return [{"hash": "0x" + "c" * 63 + str(i), "to": DEV_ADDRESS, "value": "0x1", "sent_unix": int(time.time()),
             "sentences": ["Send"], "chain_id": CHAIN_ID, "genesis": genesis, "from": DEV_ADDRESS,
             "nonce": nonce + i, "state": "open", "block": 0, "raw": "0x02f86c" + "1" * 40} for i in range(3)]


def started(program, work, node_url, history):
    """An engine on a data folder prepared with `history`, and the seconds its ENGINE line took."""
    data = tempfile.mkdtemp(dir=work)
    with open(os.path.join(data, "history.json"), "w") as f:
        json.dump(history, f)
    at = time.monotonic()
    engine = Engine(program, work, node_url, data=data)
    return engine, time.monotonic() - at


def head_stall(engine, node, seconds):
    """The longest time api/state's head stood still while the node made a block every second."""
    stop = time.monotonic() + seconds
    ticker = threading.Thread(target=lambda: [node.mine(1) or time.sleep(1) for _ in range(int(seconds) + 5)],
                              daemon=True)
    ticker.start()
    last, since, longest = None, time.monotonic(), 0.0
    while time.monotonic() < stop:
        _, state = engine.page("GET", "api/state")
        block = state["node"]["block"]
        now = time.monotonic()
        if block != last:
            last, since = block, now
        longest = max(longest, now - since)
        time.sleep(0.2)
    return longest


def idle_lock_look(program, work, node_url, history, look, out):
    engine, _ = started(program, work, node_url, history)
    try:
        engine.ok("POST", "api/settings", {"idle_lock_min": 1})
        created = engine.ok("POST", "api/create", {"password": "correct horse"})
        checks = [{"index": i, "word": created["words"][i]} for i in (0, 11, 23)]
        engine.ok("POST", "api/create/confirm", {"checks": checks})
        last = time.monotonic()
        time.sleep(max(0.0, last + look - time.monotonic()))
        _, state = engine.page("GET", "api/state")
        out[look] = state["phase"] == "unlock"
    finally:
        engine.stop()


def run(label, program, node, proxy_url, watch):
    work = tempfile.mkdtemp(prefix="orvane-start-bench-")
    try:
        history = open_payments(node.port)
        engine, start = started(program, work, proxy_url, history)
        try:
            stall = head_stall(engine, node, watch)
        finally:
            engine.stop()
        locked = {}
        looks = [threading.Thread(target=idle_lock_look, args=(program, work, proxy_url, history, look, locked))
                 for look in LOOKS]
        for t in looks:
            t.start()
        for t in looks:
            t.join()
        open_at = max([look for look in LOOKS if not locked.get(look)], default=None)
        locked_at = min([look for look in LOOKS if locked.get(look)], default=None)
        print(f"{label:6}  start {start:6.1f} s   head still at most {stall:5.1f} s   "
              f"idle lock (1 min): open at {open_at} s, locked by {locked_at} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--before", required=True)
    p.add_argument("--after", default=os.path.join(ROOT, "build/release/engine/orvane-wallet-engine"))
    p.add_argument("--hold", type=float, default=40.0)
    p.add_argument("--watch", type=float, default=60.0)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="orvane-start-bench-node-")
    node = DevNode(work)
    try:
        # Every call passes at once but a broadcast, held and then answered 502.
        proxy = NodeProxy(node.port, lambda body: a.hold if b"eth_sendRawTransaction" in body else None)
        url = f"http://127.0.0.1:{proxy.port}"
        print(f"broadcasts held {a.hold:.0f} s then answered 502; the node makes a block every second")
        for label, program in (("before", a.before), ("after", a.after)):
            run(label, program, node, url, a.watch)
    finally:
        node.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

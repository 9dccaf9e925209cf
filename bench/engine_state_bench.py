#!/usr/bin/env python3
"""The state document's cost as the payment history grows, and what another route waits behind it.

Each engine (BEFORE, another build's engine named with --before, and AFTER, default build/release of
this tree) is started for each history size (0, 1,000, 10,000 and 100,000 payments in history.json)
with a fresh data folder that also holds a history scan of 2,000 rows for the watched account
(some of them the payments' own transactions), on one development node (anvil, from
testing/devnode) that holds the scanned blocks. Each round then changes the state (a GET
api/settings, which takes the state lock) and times the GET api/state that rebuilds the document;
a GET api/settings sent 5 ms after it is timed too, as the wait of any other route behind the
rebuild. Every answer timed must be a 200 with a JSON body; anything else stops the run.

Reports per engine and size the median and 90th percentile of both, and the ratio to the same
engine's empty history.

With --writing the wallet is the development account's key instead (imported and unlocked), and
payments of its own go out one after another through api/send/quote and api/send for as long as
the rounds last, so that each round's api/state meets the history being recorded and written; the
payments sent are counted in the report.

Usage: bench/engine_state_bench.py [--before ENGINE] [--after ENGINE] [--rounds N] [--sizes 0,1000,...] [--writing]
Everything runs on 127.0.0.1 and stops with the script.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_engine import ROOT, free_port  # noqa: E402

WATCHED = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"
OTHER = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8"
SCANNED = 2000
DELAY = 0.005
DEV_KEY = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80"
PASSWORD = "bench password"


class BenchError(Exception):
    pass


def rpc(port, method, params=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("POST", "/", json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or []}),
                 {"Content-Type": "application/json"})
    response = conn.getresponse()
    answer = json.loads(response.read())
    conn.close()
    if response.status != 200 or "error" in answer:
        raise BenchError(f"node: {method}: {response.status} {answer.get('error')}")
    return answer["result"]


def wait_for_node(port):
    for _ in range(300):
        try:
            return rpc(port, "eth_blockNumber")
        except (OSError, BenchError):
            time.sleep(0.1)
    raise BenchError("the development node did not answer")


def tx_hash(n):
    # 52 hex digits, not a transaction hash's 64, and small times: 100,000 records then stay under
    # the engine's 16 MB bound on a data file.
    return "0x" + format(n, "052x")


def write_data(folder, payments, genesis, head):
    """history.json with `payments` records and history-scan.json with 2,000 rows; every tenth
    scanned row is a payment's transaction, the rest are only scanned; times interleave and tie."""
    os.makedirs(folder)
    # The watched account's own payments: History shows only the wallet in use's.
    history = [{"hash": tx_hash(i + 1), "to": OTHER, "value": "0x1", "sent_unix": 1_000_000 + i,
                "sentences": [], "from": WATCHED} for i in range(payments)]
    with open(os.path.join(folder, "history.json"), "w") as f:
        json.dump(history, f, separators=(",", ":"))
    entries = []
    for j in range(SCANNED):
        block = head - j
        shared = payments > 0 and j % 10 == 0
        entries.append({
            "hash": tx_hash(payments - j // 10) if shared and payments - j // 10 > 0 else tx_hash(10**9 + j),
            "kind": "received", "block": block, "block_hash": "", "from": OTHER.lower(), "to": WATCHED.lower(),
            "value": "1000000000000000000", "fee": "21000000000000", "ok": True,
            "time": 1_000_000 + payments - j // 2})
    scan = {"genesis": genesis, "address": WATCHED.lower(), "scanned_to": head, "entries": entries}
    with open(os.path.join(folder, "history-scan.json"), "w") as f:
        json.dump(scan, f)


class Engine:
    def __init__(self, program, data, node_port):
        signer = os.path.join(os.path.dirname(os.path.dirname(program)), "signer/orvane-signer")
        self.process = subprocess.Popen(
            [program, "--data-dir", data, "--port", "0", "--bridge-port", str(free_port()),
             "--rpc", f"http://127.0.0.1:{node_port}", "--signer", signer],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env=dict(os.environ, ORVANE_WALLET_UPDATE_BASE="http://127.0.0.1:9/releases", ORVANE_SIGNER_LIGHT_KDF="1"))
        line = self.process.stdout.readline()
        if not line.startswith("ENGINE "):
            self.stop()
            raise BenchError(f"no ENGINE line from {program}")
        url = json.loads(line[len("ENGINE "):])["url"]
        rest = url[len("http://"):]
        host, path = rest.split("/", 1)
        self.port = int(host.split(":")[1])
        self.prefix = "/" + path

    def call(self, method, route, body=None):
        """One request on a new connection: (seconds, parsed JSON). Stops the run unless it is a 200."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        started = time.perf_counter()
        conn.request(method, self.prefix + route, json.dumps(body) if body is not None else None, headers)
        response = conn.getresponse()
        data = response.read()
        took = time.perf_counter() - started
        conn.close()
        if response.status != 200:
            raise BenchError(f"{method} {route}: answered {response.status}: {data[:200]!r}")
        try:
            return took, json.loads(data)
        except ValueError:
            raise BenchError(f"{method} {route}: the answer is not JSON: {data[:200]!r}")

    def stop(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()


def wait_for_rows(engine, payments, writing=False):
    """Until the state shows the watched account's scanned rows (the refresher has read the scan),
    and the payments' rows when there are any (the newest of both kinds are among the rows shown)."""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        _, state = engine.call("GET", "api/state")
        scanned = writing or any(row.get("from_scan") for row in state["history"])
        sent = any(not row.get("from_scan") for row in state["history"])
        if scanned and (sent or payments == 0):
            return state
        time.sleep(0.2)
    raise BenchError(f"the engine did not show both the scanned rows and the payments ({payments}) within 300 s")


class Payer:
    """Sends payments through the page's road, one after another, until stopped."""

    def __init__(self, engine):
        self.engine = engine
        self.sent = 0
        self.error = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        try:
            while not self.done.is_set():
                _, quote = self.engine.call("POST", "api/send/quote", {"to": OTHER, "amount": "0.000001"})
                self.engine.call("POST", "api/send", {"quote_id": quote["quote_id"]})
                self.sent += 1
        except BenchError as e:
            self.error = e

    def stop(self):
        self.done.set()
        self.thread.join()
        if self.error:
            raise self.error


def measure(engine, rounds, writing=False):
    payer = Payer(engine) if writing else None
    try:
        return measure_rounds(engine, rounds), payer.sent if payer else 0
    finally:
        if payer:
            payer.stop()


def measure_rounds(engine, rounds):
    state_times, other_times = [], []
    for _ in range(rounds):
        engine.call("GET", "api/settings")  # takes the lock: the next api/state rebuilds the document
        other = {}

        def other_route():
            time.sleep(DELAY)
            other["took"], _ = engine.call("GET", "api/settings")

        t = threading.Thread(target=other_route)
        t.start()
        took, state = engine.call("GET", "api/state")
        t.join()
        if "history" not in state:
            raise BenchError("api/state: no history in the answer")
        state_times.append(took)
        other_times.append(other["took"])
        time.sleep(0.02)
    return state_times, other_times


def ms(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before")
    parser.add_argument("--after", default=os.path.join(ROOT, "build/release/engine/orvane-wallet-engine"))
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--sizes", default="0,1000,10000,100000")
    parser.add_argument("--writing", action="store_true")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    engines = ([("before", os.path.abspath(args.before))] if args.before else []) + [
        ("after", os.path.abspath(args.after))]
    for _, program in engines:
        if not os.path.exists(program):
            print(f"engine_state_bench: no engine program at {program}")
            return 2
    anvil = os.path.join(ROOT, "testing/devnode/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil")
    if not os.path.exists(anvil):
        print("engine_state_bench: the development node is not installed (scripts/setup test installs it)")
        return 2
    work = tempfile.mkdtemp(prefix="engine-state-bench.")
    node = None
    try:
        node_port = free_port()
        node = subprocess.Popen([anvil, "--host", "127.0.0.1", "--port", str(node_port), "--chain-id", "31337",
                                 "--silent"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_node(node_port)
        rpc(node_port, "anvil_mine", [hex(SCANNED + 10)])
        head = int(rpc(node_port, "eth_blockNumber"), 16)
        genesis = rpc(node_port, "eth_getBlockByNumber", ["0x0", False])["hash"]
        print(f"api/state rebuilt after a change ({SCANNED} scanned rows), and a GET api/settings sent "
              f"{DELAY * 1000:.0f} ms after it; {args.rounds} rounds; milliseconds, median / 90th percentile")
        results = {}
        for size in sizes:
            for label, program in engines:
                data = os.path.join(work, f"{label}-{size}")
                write_data(data, size, genesis, head)
                engine = Engine(program, data, node_port)
                try:
                    if args.writing:
                        engine.call("POST", "api/import", {"mode": "key", "data": DEV_KEY, "password": PASSWORD})
                        engine.call("POST", "api/unlock", {"password": PASSWORD})
                    else:
                        engine.call("POST", "api/import", {"mode": "watch", "data": WATCHED})
                    wait_for_rows(engine, size, args.writing)
                    (state_times, other_times), sent = measure(engine, args.rounds, args.writing)
                finally:
                    engine.stop()
                results[(label, size)] = statistics.median(state_times)
                base = results.get((label, sizes[0]))
                ratio = f"  ({results[(label, size)] / base:.2f}x the {sizes[0]}-payment state)" if base else ""
                writes = f"  [{sent} payments sent meanwhile]" if args.writing else ""
                print(f"  {label:6} {size:>7} payments: api/state {ms(state_times, 0.5):8.2f} / {ms(state_times, 0.9):8.2f}"
                      f"   api/settings meanwhile {ms(other_times, 0.5):8.2f} / {ms(other_times, 0.9):8.2f}{ratio}{writes}",
                      flush=True)
        return 0
    except BenchError as e:
        print(f"engine_state_bench: {e}")
        return 1
    finally:
        if node is not None:
            node.send_signal(signal.SIGKILL)
            node.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

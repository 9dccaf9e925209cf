#!/usr/bin/env python3
"""The engine at rest: CPU time and wake-ups of an engine that nobody talks to, following a
reachable development node and watching the node's funded development account (its refresher
reads the chain, the account's balance and its history every 5 s).

Usage: bench/engine_idle.py [ENGINE_PROGRAM ...]
  Each engine program (default: this tree's build/release/engine/orvane-wallet-engine) is started
  with a fresh data folder on free loopback ports, its signer the orvane-signer of the same build
  tree, all of them at once on one development node (testing/devnode, installed by
  scripts/setup test). After a settling time, over IDLE_SECONDS (20) of rest, it prints per engine the
  CPU time per second of rest (/proc/PID/task/*/schedstat), and per thread its CPU time and how
  often it slept and woke (context switches, /proc/PID/task/*/status); the thread that wakes every
  5 s is the refresher. Then, where strace is installed, it counts each engine's system calls over
  STRACE_SECONDS (10) of rest (strace -c -f), epoll_wait and poll among them.
The update checker looks at a closed loopback port, and its first check (due 25 s after the start,
inside the window otherwise) is put off for an hour: a one-off check at start is not the cost of
rest, and it would reach the release host.
Everything stays on 127.0.0.1.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECONDS = float(os.environ.get("IDLE_SECONDS", "20"))
STRACE_SECONDS = float(os.environ.get("STRACE_SECONDS", "10"))
SETTLE = 12.0
DEV_ACCOUNT = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"
ENGINE_ENV = dict(os.environ, ORVANE_WALLET_UPDATE_BASE="http://127.0.0.1:9/releases",
                  ORVANE_WALLET_UPDATE_FIRST_SECS="3600")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(schedstat_path):
    # The scheduler's own count of time on a CPU, in nanoseconds: finer than the clock ticks of
    # /proc/PID/stat, which cannot tell 0 from 9 ms.
    with open(schedstat_path) as f:
        return int(f.read().split()[0]) / 1e9


def switches(status_path):
    total = 0
    with open(status_path) as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split(":")[1])
    return total


def threads(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            out[tid] = (cpu_seconds(base + "/schedstat"), switches(base + "/status"))
        except OSError:
            pass
    return out


def wait_for_node(port):
    body = b'{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}'
    request = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
               + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    for _ in range(300):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(request)
                if s.recv(100).startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def watch_account(page_url):
    """The development account, watched: the refresher then reads its balance and history too."""
    rest = page_url[len("http://"):]
    host, path = rest.split("/", 1)
    port = int(host.split(":")[1])
    body = json.dumps({"mode": "watch", "data": DEV_ACCOUNT}).encode()
    request = (f"POST /{path}api/import HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer.startswith(b"HTTP/1.1 200")


def main():
    programs = [os.path.abspath(p) for p in sys.argv[1:]] or [
        os.path.join(ROOT, "build/release/engine/orvane-wallet-engine")]
    anvil = os.path.join(ROOT, "testing/devnode/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil")
    if not os.path.exists(anvil):
        print("engine_idle: the development node is not installed (scripts/setup test installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="engine-idle.")
    children = []
    try:
        node_port = free_port()
        node = subprocess.Popen([anvil, "--host", "127.0.0.1", "--port", str(node_port), "--chain-id", "31337",
                                 "--silent"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(node)
        if not wait_for_node(node_port):
            print("engine_idle: the development node did not answer")
            return 1
        engines = []
        for i, program in enumerate(programs):
            data = os.path.join(work, f"engine{i}")
            os.makedirs(data)
            signer = os.path.join(os.path.dirname(os.path.dirname(program)), "signer/orvane-signer")
            p = subprocess.Popen([program, "--data-dir", data, "--port", "0", "--bridge-port", str(free_port()),
                                  "--rpc", f"http://127.0.0.1:{node_port}", "--signer", signer],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=ENGINE_ENV)
            children.append(p)
            line = p.stdout.readline()
            if not line.startswith("ENGINE "):
                print(f"engine_idle: no ENGINE line from {program}")
                return 1
            if not watch_account(json.loads(line[len("ENGINE "):])["url"]):
                print(f"engine_idle: {program} did not take the watched account")
                return 1
            engines.append((program, p))
        time.sleep(SETTLE)
        before = [threads(p.pid) for _, p in engines]
        time.sleep(SECONDS)
        after = [threads(p.pid) for _, p in engines]
        print(f"The engine at rest for {SECONDS:.0f} s, watching an account on a reachable node (refresher every 5 s)")
        for (program, p), t0, t1 in zip(engines, before, after):
            used = sum(c1 - t0.get(tid, (0.0, 0))[0] for tid, (c1, _) in t1.items())
            print(f"  {program}")
            print(f"    CPU: {used * 1000 / SECONDS:6.3f} ms per second of rest")
            for tid in sorted(t1, key=int):
                c0, s0 = t0.get(tid, (0.0, 0))
                c1, s1 = t1[tid]
                if c1 - c0 > 0 or s1 - s0 > 0:
                    print(f"    thread {tid}: {(c1 - c0) * 1000:8.2f} ms CPU, {(s1 - s0) / SECONDS:8.1f} wake-ups a second")
        if shutil.which("strace"):
            for program, p in engines:
                out = os.path.join(work, f"strace.{p.pid}")
                subprocess.run(["timeout", "-s", "INT", str(STRACE_SECONDS), "strace", "-c", "-f", "-p", str(p.pid),
                                "-o", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                calls = {}
                with open(out) as f:
                    for line in f:
                        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
                        if m and m.group(2) != "total":
                            calls[m.group(2)] = int(m.group(1))
                top = sorted(calls.items(), key=lambda kv: -kv[1])[:6]
                print(f"  {program}: system calls in {STRACE_SECONDS:.0f} s of rest: {sum(calls.values())} "
                      f"(epoll_wait {calls.get('epoll_wait', 0)}); most: "
                      + ", ".join(f"{name} {n}" for name, n in top))
        return 0
    finally:
        for c in children:
            c.send_signal(signal.SIGKILL)
            c.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

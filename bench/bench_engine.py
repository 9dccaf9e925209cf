"""What the engine benchmarks share: the development node (anvil, from testing/devnode), a proxy of
ours in front of it, and an engine program started on a data folder of its own, all on 127.0.0.1."""

import http.client
import http.server
import json
import os
import re
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEV_KEY = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80"
DEV_ADDRESS = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"
CHAIN_ID = 1337
ORIGIN = "http://127.0.0.1:5173"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rpc(port, method, params=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or []})
    conn.request("POST", "/", body, {"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    conn.close()
    if "error" in answer:
        raise RuntimeError(f"{method}: {answer['error']}")
    return answer["result"]


class DevNode:
    def __init__(self, work):
        anvil = os.path.join(ROOT, "testing/devnode/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil")
        if not os.path.exists(anvil):
            sys.exit("anvil is not installed: (cd testing/devnode && npm ci --ignore-scripts)")
        self.port = free_port()
        self.log = open(os.path.join(work, "node.log"), "w")
        # The first account of anvil's standard mnemonic is DEV_ADDRESS.
        self.proc = subprocess.Popen(
            [anvil, "--host", "127.0.0.1", "--port", str(self.port), "--chain-id", str(CHAIN_ID), "--accounts", "1",
             "--balance", "1000", "--silent"], stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(600):
            try:
                rpc(self.port, "eth_chainId")
                return
            except OSError:
                time.sleep(0.1)
        sys.exit("the development node did not start")

    def mine(self, blocks):
        rpc(self.port, "anvil_mine", [hex(blocks)])

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class NodeProxy:
    """Passes each JSON-RPC POST on to the node after holding it `delay` seconds (the caller may
    change it between rounds). `refused`, when given, is asked about each body first: for a call
    it names, the seconds to hold it before answering 502 without passing it on; None passes it."""

    def __init__(self, node_port, refused=None):
        self.delay = 0.0
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                hold = refused(body) if refused else None
                if hold is not None:
                    time.sleep(hold)
                    answer, status = b"bad gateway", 502
                else:
                    time.sleep(proxy.delay)
                    conn = http.client.HTTPConnection("127.0.0.1", node_port, timeout=120)
                    conn.request("POST", "/", body, {"Content-Type": "application/json"})
                    answer, status = conn.getresponse().read(), 200
                    conn.close()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(answer)))
                    self.end_headers()
                    self.wfile.write(answer)
                except OSError:
                    pass  # the engine went away while its call was held

            def handle(self):
                try:
                    super().handle()
                except OSError:
                    pass  # the engine closed a connection it no longer needed

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class Engine:
    def __init__(self, program, work, node_url, data=None):
        signer = os.path.join(os.path.dirname(program), "..", "signer", "orvane-signer")
        self.data = data or tempfile.mkdtemp(dir=work)
        self.bridge_port = free_port()
        # The update checker looks at a closed loopback port: nothing leaves the machine.
        env = dict(os.environ, ORVANE_SIGNER_LIGHT_KDF="1", ORVANE_WALLET_UPDATE_BASE="http://127.0.0.1:9/releases")
        env.pop("ORVANE_WALLET_RPC", None)
        self.err = open(os.path.join(self.data, "engine.err"), "w")
        self.proc = subprocess.Popen(
            [program, "--data-dir", self.data, "--port", "0", "--bridge-port", str(self.bridge_port), "--rpc",
             node_url, "--signer", os.path.abspath(signer)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, env=env, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r'"url":"http://127\.0\.0\.1:(\d+)(/t/[0-9a-f]+/)"', line)
        if not m:
            sys.exit(f"no ENGINE line from {program}: {line!r}")
        self.port, self.prefix = int(m.group(1)), m.group(2)

    def page(self, method, path, body=None, timeout=600):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request(method, self.prefix + path, None if body is None else json.dumps(body),
                     {"Content-Type": "application/json"} if body is not None else {})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, json.loads(data) if data else None

    def ok(self, method, path, body=None):
        status, answer = self.page(method, path, body)
        if status != 200:
            sys.exit(f"{path}: {status} {answer}")
        return answer

    def timed_get(self, path):
        """A timed page call: anything but a 200 stops the run, since its time would mean nothing."""
        status, answer = self.page("GET", path)
        if status != 200:
            raise RuntimeError(f"{path}: {status} {answer}")

    def eth_accounts(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.bridge_port, timeout=600)
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "eth_accounts", "params": []})
        conn.request("POST", "/rpc", body, {"Content-Type": "application/json", "Origin": ORIGIN})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        if r.status != 200 or "result" not in json.loads(data or b"null"):
            raise RuntimeError(f"eth_accounts: {r.status} {data[:200]!r}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

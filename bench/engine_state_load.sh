#!/bin/bash
# Loads the engine's api/state with wrk over loopback and, in the same run, nginx serving a static
# file of the same size with keep-alive off, so that both close every connection. Reports requests
# per second and the 99th-percentile latency of both, and their ratios.
#
# Usage: bench/engine_state_load.sh [ENGINE_PROGRAM | PAGE_URL]
#   ENGINE_PROGRAM  started here with a fresh data folder on free loopback ports (default:
#                   build/release/engine/orvane-wallet-engine); its signer is SIGNER, else the
#                   orvane-signer of the same build tree. Its node URL is a closed loopback port, so
#                   nothing leaves the machine.
#   PAGE_URL        an engine already running: the url of its ENGINE line,
#                   "http://127.0.0.1:PORT/t/TOKEN/".
# Environment: CONNECTIONS (50), THREADS (4), DURATION (10s), SIGNER, CROWD (500), SLOW (2000).
# wrk and nginx (Debian packages) are installed when missing. Run it on a release build.
#
# When it starts the engine itself, it goes on to load it harder, each phase bounded in time:
#   - wrk with CROWD connections on api/state (errors should be clean refusals only), then one
#     api/state request timed right after it;
#   - SLOW clients on each port at once that send a few bytes of a request and then a byte now and
#     then (the descriptor limit is raised to the hard limit), while a real api/state request is
#     timed;
#   - through the bridge, a 45 KB batch of calls that a stand-in node answers with 100 KB each, and
#     a batch of 10,000 calls (longer than the bridge takes: its expected answer is a 400), with the
#     engine's peak resident memory (VmHWM) after each.
# Any answer other than the expected one (200 unless said) stops the script with an error.
# Everything stays on 127.0.0.1.
set -euo pipefail

CONNECTIONS=${CONNECTIONS:-50}
CROWD=${CROWD:-500}
SLOW=${SLOW:-2000}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARGET=${1:-$ROOT/build/release/engine/orvane-wallet-engine}

need_packages() {
    local missing=()
    command -v wrk >/dev/null || missing+=(wrk)
    command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
    command -v curl >/dev/null || missing+=(curl)
    [ ${#missing[@]} -eq 0 ] && return
    echo "installing ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/engine-state-load.XXXXXX")
ENGINE_PID=""
NGINX_PID=""
NODE_PID=""
BRIDGE_PORT=""
# Each stop goes on whatever the one before it returned: under set -e, the status of a child
# ended by a signal would otherwise leave the rest running.
cleanup() {
    local pid
    for pid in "$NGINX_PID" "$NODE_PID" "$ENGINE_PID"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

# Starts the engine program and takes the url of its ENGINE line as PAGE_URL.
start_engine() {
    local program=$1
    local signer=${SIGNER:-$(dirname "$program")/../signer/orvane-signer}
    [ -x "$program" ] || { echo "no engine program at $program" >&2; exit 2; }
    [ -x "$signer" ] || { echo "no signer program at $signer (set SIGNER)" >&2; exit 2; }
    mkdir -p "$WORK/data"
    BRIDGE_PORT=$(free_port)
    start_stand_in_node
    # The update checker looks at a closed loopback port: nothing leaves the machine.
    ORVANE_WALLET_UPDATE_BASE="http://127.0.0.1:9/releases" "$program" --data-dir "$WORK/data" --port 0 --bridge-port "$BRIDGE_PORT" \
        --rpc "http://127.0.0.1:$NODE_PORT" --signer "$signer" \
        <"$WORK/stdin-never-ends" >"$WORK/engine.out" 2>"$WORK/engine.err" &
    ENGINE_PID=$!
    for _ in $(seq 600); do
        if grep -q '^ENGINE ' "$WORK/engine.out" 2>/dev/null; then
            PAGE_URL=$(sed -n 's/^ENGINE .*"url":"\([^"]*\)".*/\1/p' "$WORK/engine.out" | head -n 1)
            return
        fi
        kill -0 "$ENGINE_PID" 2>/dev/null || { cat "$WORK/engine.err" >&2; echo "the engine stopped" >&2; exit 2; }
        sleep 0.1
    done
    echo "no ENGINE line within 60 s" >&2
    exit 2
}

# A stand-in node on loopback (HTTP/1.1, kept alive): chain 7310, head 0x10, and for any other
# method a 100 KB result, so that a website's batch has answers worth bounding.
start_stand_in_node() {
    NODE_PORT=$(free_port)
    python3 - "$NODE_PORT" <<'PY' >"$WORK/node.log" 2>&1 &
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
BIG = "0x" + "ab" * 50000
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"null")
        def one(c):
            m = c.get("method") if isinstance(c, dict) else None
            r = {"eth_chainId": "0x1c8e", "eth_blockNumber": "0x10", "net_version": "7310"}.get(m, BIG)
            return {"jsonrpc": "2.0", "id": c.get("id") if isinstance(c, dict) else None, "result": r}
        out = json.dumps([one(c) for c in body] if isinstance(body, list) else one(body)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
    NODE_PID=$!
}

start_nginx() {
    local port=$1
    mkdir -p "$WORK/nginx/www" "$WORK/nginx/temp"
    cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $WORK/nginx/temp/body;
    proxy_temp_path $WORK/nginx/temp/proxy;
    fastcgi_temp_path $WORK/nginx/temp/fastcgi;
    uwsgi_temp_path $WORK/nginx/temp/uwsgi;
    scgi_temp_path $WORK/nginx/temp/scgi;
    types { application/json json; }
    server {
        listen 127.0.0.1:$port;
        root $WORK/nginx/www;
        add_header Cache-Control no-store;
        add_header X-Content-Type-Options nosniff;
    }
}
EOF
    local nginx_bin
    nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
    "$nginx_bin" -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
    NGINX_PID=$!
    for _ in $(seq 100); do
        curl -sf -o /dev/null "http://127.0.0.1:$port/state.json" && return
        sleep 0.1
    done
    cat "$WORK/nginx/error.log" >&2
    echo "nginx did not start" >&2
    exit 2
}

# Runs wrk on the url; prints "rps p99_ms non2xx errors". Stops the script when any answer was not a
# 2xx or none came: the figures would then time refusals, not the page.
load() {
    local url=$1 out
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url")
    echo "$out" >"$WORK/last-wrk.txt"
    if echo "$out" | grep -q "Non-2xx or 3xx responses:" || ! echo "$out" | grep -q "Requests/sec:"; then
        echo "$out" >&2
        echo "wrk on $url: answers other than 200; its figures would mean nothing" >&2
        exit 1
    fi
    echo "$out" | awk '
        /Requests\/sec:/ { rps = $2 }
        $1 == "99%" {
            v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
            p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : (unit == "m") ? v * 60000 : v
        }
        /Non-2xx or 3xx responses:/ { non2xx = $5 }
        /Socket errors:/ { errors = $0; sub(/.*Socket errors: /, "", errors); gsub(/ /, "", errors) }
        END { printf "%s %.3f %d %s\n", rps, p99, non2xx, (errors == "" ? "none" : errors) }'
}

need_packages
mkfifo "$WORK/stdin-never-ends"
# Hold the fifo open so the engine's standard input never ends while it runs.
exec 3<>"$WORK/stdin-never-ends"

case "$TARGET" in
    http://*) PAGE_URL=$TARGET ;;
    *) start_engine "$TARGET" ;;
esac
STATE_URL="${PAGE_URL%/}/api/state"

curl -sS -o "$WORK/state.json" -w '%{http_code}' "$STATE_URL" >"$WORK/status"
STATUS=$(cat "$WORK/status")
SIZE=$(wc -c <"$WORK/state.json")
[ "$STATUS" = 200 ] || { echo "api/state answers $STATUS: $(cat "$WORK/state.json")" >&2; exit 1; }

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/www"
head -c "$SIZE" /dev/zero | tr '\0' 'x' >"$WORK/nginx/www/state.json"
# Run as root, nginx's workers read the file as nobody.
chmod -R a+rX "$WORK"
start_nginx "$NGINX_PORT"
NGINX_URL="http://127.0.0.1:$NGINX_PORT/state.json"

echo "api/state: $SIZE bytes; wrk -t$THREADS -c$CONNECTIONS -d$DURATION; keep-alive off on both"
# A short warm-up of each, then the measured runs.
DURATION=2s load "$STATE_URL" >/dev/null
DURATION=2s load "$NGINX_URL" >/dev/null
# Each load runs in this shell (not a process substitution), so that its stop ends the script.
load "$STATE_URL" >"$WORK/engine.figures"
load "$NGINX_URL" >"$WORK/nginx.figures"
read -r E_RPS E_P99 E_NON2XX E_ERR <"$WORK/engine.figures"
read -r N_RPS N_P99 N_NON2XX N_ERR <"$WORK/nginx.figures"

printf '%-8s %12s %10s %8s  %s\n' "" "requests/s" "p99 ms" "non-2xx" "socket errors"
printf '%-8s %12s %10s %8s  %s\n' engine "$E_RPS" "$E_P99" "$E_NON2XX" "$E_ERR"
printf '%-8s %12s %10s %8s  %s\n' nginx "$N_RPS" "$N_P99" "$N_NON2XX" "$N_ERR"
awk -v er="$E_RPS" -v nr="$N_RPS" -v ep="$E_P99" -v np="$N_P99" 'BEGIN {
    printf "engine/nginx: rate %.2fx, p99 %.2fx\n", er / nr, (np > 0 ? ep / np : 0)
    printf "goal: rate at least 0.5x nginx (%s), p99 under 10 ms (%s)\n",
        (er / nr >= 0.5 ? "met" : "missed"), (ep < 10 ? "met" : "missed")
}'

[ -n "$BRIDGE_PORT" ] || exit 0

echo
echo "crowd: wrk -t$THREADS -c$CROWD -d$DURATION on api/state"
CONNECTIONS=$CROWD load "$STATE_URL" >"$WORK/crowd.figures"
read -r C_RPS C_P99 C_NON2XX C_ERR <"$WORK/crowd.figures"
printf '%-8s %12s %10s %8s  %s\n' engine "$C_RPS" "$C_P99" "$C_NON2XX" "$C_ERR"
curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' "$STATE_URL" >"$WORK/after-crowd"
read -r AFTER_STATUS AFTER_TIME <"$WORK/after-crowd"
[ "$AFTER_STATUS" = 200 ] || { echo "api/state right after the crowd answered $AFTER_STATUS" >&2; exit 1; }
echo "api/state right after: $AFTER_STATUS in $AFTER_TIME s"

PID=$ENGINE_PID
python3 - "$PAGE_URL" "$BRIDGE_PORT" "$PID" "$SLOW" <<'PY'
import json, resource, socket, sys, time, urllib.parse
page_url, bridge_port, pid, slow = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
u = urllib.parse.urlparse(page_url)
page_port, prefix = u.port, u.path

def hwm():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1]) // 1024
    return -1

def expect_status(what, status, code=200):
    # Any other answer (a 421 for a Host without our port, a refusal) is fast and means nothing.
    if not status.startswith(f"HTTP/1.1 {code} "):
        sys.exit(f"{what}: answered {status!r}, not {code}")

def timed_state():
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", page_port), timeout=10)
    s.sendall(f"GET {prefix}api/state HTTP/1.1\r\nHost: 127.0.0.1:{page_port}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        try:
            b = s.recv(65536)
        except OSError:
            break
        if not b:
            break
        data += b
    s.close()
    return (time.monotonic() - t) * 1000, data.split(b"\r\n", 1)[0].decode(errors="replace")

def post_bridge(body):
    s = socket.create_connection(("127.0.0.1", bridge_port), timeout=60)
    s.sendall(("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: https://bench.example\r\n"
               "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (bridge_port, len(body))).encode() + body)
    size = 0
    first = b""
    while True:
        try:
            b = s.recv(1 << 20)
        except OSError:
            break
        if not b:
            break
        if not first:
            first = b[:80]
        size += len(b)
    s.close()
    return size, first.split(b"\r\n", 1)[0].decode(errors="replace")

print(f"\nslow clients: {slow} on each port, descriptor limit {hard}; engine VmHWM {hwm()} MB before")
conns = []
t0 = time.monotonic()
for port, head in ((page_port, f"GET {prefix}api/state HTTP/1.1\r\nX: ".encode()),
                   (bridge_port, b"POST /rpc HTTP/1.1\r\nOrigin: https://slow.example\r\nX: ")):
    for i in range(slow):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.setblocking(False)
            s.send(head)
            conns.append(s)
        except OSError:
            pass
print(f"  {len(conns)} slow connections open in {time.monotonic() - t0:.1f} s")
worst = 0.0
for round in range(5):
    for s in conns:
        try:
            s.send(b"x")
        except OSError:
            pass
    ms, status = timed_state()
    expect_status("api/state beside the slow clients", status)
    worst = max(worst, ms)
    print(f"  api/state beside them: {status} in {ms:.1f} ms")
    time.sleep(1)
print(f"  worst {worst:.1f} ms (goal: under 100 ms)")
for s in conns:
    s.close()
time.sleep(1)

big = ("[" + ",".join('{"jsonrpc":"2.0","id":%d,"method":"eth_getBalance","params":[]}' % i
                      for i in range(1, 760)) + "]").encode()
size, status = post_bridge(big)
expect_status("the 759-call batch", status)
print(f"\nbatch of {len(big)} bytes (759 calls, 100 KB answers): {status}, {size} bytes back; VmHWM {hwm()} MB")
many = ("[" + ",".join('{"jsonrpc":"2.0","id":%d,"method":"eth_chainId"}' % i for i in range(10000)) + "]").encode()
size, status = post_bridge(many)
# Longer than the bridge takes: refused whole, and the memory bound holds for the refusal too.
expect_status("the 10,000-call batch", status, 400)
print(f"batch of 10,000 calls ({len(many)} bytes): {status}, {size} bytes back; VmHWM {hwm()} MB (goal: under 64 MB)")
ms, status = timed_state()
expect_status("api/state afterwards", status)
print(f"api/state afterwards: {status} in {ms:.1f} ms")
PY

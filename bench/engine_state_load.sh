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
# Environment: CONNECTIONS (50), THREADS (4), DURATION (10s), SIGNER.
# wrk and nginx (Debian packages) are installed when missing. Run it on a release build.
set -euo pipefail

CONNECTIONS=${CONNECTIONS:-50}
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
cleanup() {
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
    [ -n "$ENGINE_PID" ] && kill "$ENGINE_PID" 2>/dev/null && wait "$ENGINE_PID" 2>/dev/null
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
    "$program" --data-dir "$WORK/data" --port 0 --bridge-port "$(free_port)" \
        --rpc "http://127.0.0.1:$(free_port)" --signer "$signer" \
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

# Runs wrk on the url; prints "rps p99_ms non2xx errors".
load() {
    local url=$1 out
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url")
    echo "$out" >"$WORK/last-wrk.txt"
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
[ "$STATUS" = 200 ] || echo "warning: api/state answers $STATUS: $(cat "$WORK/state.json")" >&2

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
read -r E_RPS E_P99 E_NON2XX E_ERR < <(load "$STATE_URL")
read -r N_RPS N_P99 N_NON2XX N_ERR < <(load "$NGINX_URL")

printf '%-8s %12s %10s %8s  %s\n' "" "requests/s" "p99 ms" "non-2xx" "socket errors"
printf '%-8s %12s %10s %8s  %s\n' engine "$E_RPS" "$E_P99" "$E_NON2XX" "$E_ERR"
printf '%-8s %12s %10s %8s  %s\n' nginx "$N_RPS" "$N_P99" "$N_NON2XX" "$N_ERR"
awk -v er="$E_RPS" -v nr="$N_RPS" -v ep="$E_P99" -v np="$N_P99" 'BEGIN {
    printf "engine/nginx: rate %.2fx, p99 %.2fx\n", er / nr, (np > 0 ? ep / np : 0)
    printf "goal: rate at least 0.5x nginx (%s), p99 under 10 ms (%s)\n",
        (er / nr >= 0.5 ? "met" : "missed"), (ep < 10 ? "met" : "missed")
}'

#!/bin/bash
# The desktop wallet's memory while it idles on the welcome page: starts the window host of a
# build under Xvfb with a fresh data folder and home (no node: a closed loopback port), waits for
# the engine's page, lets it settle, and sums the proportional set size (PSS, from
# /proc/PID/smaps_rollup) over the host and every process below it: WebKit's web and network
# processes, the engine and the signer. Prints one line per process and the total in MB.
#
# Usage: bench/desktop_memory.sh [BUILD_FOLDER]   (default: build/release)
# Environment: SETTLE (seconds idle before measuring, 20).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
SETTLE=${SETTLE:-20}
for f in "$BUILD/window_host/Orvane Wallet" "$BUILD/engine/orvane-wallet-engine" "$BUILD/signer/orvane-signer"; do
    [ -f "$f" ] || { echo "desktop_memory: $f is missing" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=
host_pid=
tree=
cleanup() {
    # The engine ends with its host's pipe and WebKit's processes with their host; any left over are
    # ended by their own ids.
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
    sleep 1
    for p in $tree; do kill -KILL "$p" 2>/dev/null || true; done
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The host looks for the engine, the signer and the page beside its own resolved path.
app="$work/app"
mkdir -p "$app" "$work/home" "$work/run"
chmod 700 "$work/run"
cp "$BUILD/window_host/Orvane Wallet" "$app/Orvane Wallet"
ln -s "$BUILD/engine/orvane-wallet-engine" "$app/orvane-wallet-engine"
ln -s "$BUILD/signer/orvane-signer" "$app/orvane-signer"
ln -s "$ROOT/ui" "$app/ui"

display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1

env -i PATH="$PATH" HOME="$work/home" DISPLAY="$display" XDG_RUNTIME_DIR="$work/run" \
    ORVANE_WALLET_DATA="$work/data" ORVANE_WALLET_RPC="http://127.0.0.1:9" \
    ORVANE_WALLET_UPDATE_BASE="http://127.0.0.1:9/releases" \
    ORVANE_WALLET_URL_FILE="$work/engine.json" ORVANE_SIGNER_LIGHT_KDF=1 \
    NO_AT_BRIDGE=1 ${EXTRA_ENV:-} "$app/Orvane Wallet" </dev/null >/dev/null 2>"$work/host.log" &
host_pid=$!
for _ in $(seq 1 300); do
    [ -s "$work/engine.json" ] && break
    sleep 0.1
done
[ -s "$work/engine.json" ] || { echo "desktop_memory: the engine did not start" >&2; cat "$work/host.log" >&2; exit 1; }
# The figures are the wallet's only when its engine serves the page's state.
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/engine.json")
code=$(curl -s -o /dev/null -w '%{http_code}' "${url}api/state" || true)
[ "$code" = 200 ] || { echo "desktop_memory: the engine's api/state answered ${code:-nothing}, not 200" >&2; exit 1; }
sleep "$SETTLE"

descendants() {
    local p=$1
    echo "$p"
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do descendants "$c"; done
}
total=0
tree=$(descendants "$host_pid")
for p in $tree; do
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    [ -n "${DETAIL:-}" ] && grep -E "^Pss_(Anon|File|Shmem)" /proc/"$p"/smaps_rollup | tr "\n" " " >&2 && echo >&2
    [ -n "$kb" ] || kb=0
    name=$(tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null | cut -c1-60)
    printf '%8.1f MB  %s\n' "$(echo "$kb / 1024" | bc -l)" "$name"
    total=$((total + kb))
done
printf '%8.1f MB  total\n' "$(echo "$total / 1024" | bc -l)"

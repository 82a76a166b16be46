#!/bin/bash
# Compares the agent's HTTP/2 engine (h2-bench-server) with Debian's nghttpd
# serving files of the same sizes, with h2load, in one run:
#   - requests/s at -c 4 -m 100 for 0-byte and 4 KiB bodies
#   - seconds for one 64 MiB body
# Each figure is the best of RUNS runs (default 3). Both servers run one
# worker thread on cleartext HTTP/2 (prior knowledge).
#
#   bench/h2_bench.sh [BUILD_DIR]        # default build
#   REQUESTS=300000 RUNS=5 bench/h2_bench.sh build
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
SERVER="$BUILD/bench/h2-bench-server"
REQUESTS=${REQUESTS:-200000}
RUNS=${RUNS:-3}
[ -x "$SERVER" ] || { echo "missing $SERVER: cmake --build $BUILD --target h2-bench-server" >&2; exit 1; }
for tool in h2load nghttpd; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian nghttp2-client, nghttp2-server)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# best_rps URL: the highest requests/s of RUNS h2load runs.
best_rps() {
  local best=0 rps
  for _ in $(seq 1 "$RUNS"); do
    rps=$(h2load -n "$REQUESTS" -c 4 -m 100 "$1" | awk '/^finished in/ {gsub(",", "", $4); print $4}')
    best=$(awk -v a="$best" -v b="$rps" 'BEGIN {print (b > a) ? b : a}')
  done
  printf '%.0f' "$best"
}

# best_seconds URL: the lowest wall time of RUNS single-request runs.
best_seconds() {
  local best="" t
  for _ in $(seq 1 "$RUNS"); do
    t=$(h2load -n 1 -c 1 "$1" | awk '/^finished in/ {
          v = $3; gsub(",", "", v);
          if (v ~ /ms$/) { sub("ms", "", v); v /= 1000 } else if (v ~ /us$/) { sub("us", "", v); v /= 1e6 } else { sub("s", "", v) }
          print v }')
    best=$(awk -v a="${best:-1e9}" -v b="$t" 'BEGIN {print (b < a) ? b : a}')
  done
  printf '%.3f' "$best"
}

declare -A ours theirs
for size in 0 4096 67108864; do
  head -c "$size" /dev/zero > "$tmp/body"
  p1=$(free_port); p2=$(free_port)
  "$SERVER" --port "$p1" --body "$size" & pids+=($!)
  nghttpd --no-tls -d "$tmp" "$p2" >/dev/null 2>&1 & pids+=($!)
  wait_port "$p1"; wait_port "$p2"
  if [ "$size" -eq 67108864 ]; then
    ours[$size]=$(best_seconds "http://127.0.0.1:$p1/body")
    theirs[$size]=$(best_seconds "http://127.0.0.1:$p2/body")
  else
    ours[$size]=$(best_rps "http://127.0.0.1:$p1/body")
    theirs[$size]=$(best_rps "http://127.0.0.1:$p2/body")
  fi
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  pids=()
done

printf '%-34s %16s %16s\n' "case" "h2-bench-server" "nghttpd"
printf '%-34s %16s %16s\n' "0 B body, -c 4 -m 100 (req/s)" "${ours[0]}" "${theirs[0]}"
printf '%-34s %16s %16s\n' "4 KiB body, -c 4 -m 100 (req/s)" "${ours[4096]}" "${theirs[4096]}"
printf '%-34s %16s %16s\n' "one 64 MiB body (s)" "${ours[67108864]}" "${theirs[67108864]}"

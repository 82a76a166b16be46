#!/bin/bash
# Compares the agent's HTTP/2 engine (h2-bench-server) with Debian's nghttpd
# serving files of the same sizes, with h2load, in one run, over cleartext
# HTTP/2 (prior knowledge) and over TLS 1.3 with ALPN h2 (one throw-away
# certificate for both). Both servers run one worker thread.
#
# Rows, for each transport:
#   - 4 KiB bodies at -c 4 -m 100 and at -c 1 -m 1, 64 KiB bodies at -c 4 -m 10:
#     requests/s, mean request latency, server CPU per request (µs)
#   - one large body (LARGE bytes, default 512 MiB): seconds, server CPU-s per GiB
#   - idle connections (IDLE of them, default 200, SETTINGS exchanged):
#     server RSS per connection (KiB)
# Each figure is the median of RUNS runs (default 3); the last column is
# engine/nghttpd. The server (either) and h2load run on a core each where
# the machine has two or more (bench/lib.sh; PIN=0 turns it off).
#
#   bench/h2_bench.sh [BUILD_DIR]        # default build
#   REQUESTS=300000 RUNS=5 bench/h2_bench.sh build
#   ONLY=tls bench/h2_bench.sh           # or ONLY=plain
#   CASES=idle bench/h2_bench.sh         # some of: load large idle
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
SERVER="$BUILD/bench/h2-bench-server"
REQUESTS=${REQUESTS:-200000}
SERIAL=${SERIAL:-40000}
RUNS=${RUNS:-3}
LARGE=${LARGE:-536870912}
IDLE=${IDLE:-200}
ONLY=${ONLY:-}
CASES=${CASES:-load large idle}
[ -x "$SERVER" ] || { echo "missing $SERVER: cmake --build $BUILD --target h2-bench-server" >&2; exit 1; }
for tool in h2load nghttpd openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian nghttp2-client, nghttp2-server, openssl)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
mkdir -p "$tmp/www"

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_roles server load
# h2load's "time for request" mean, in milliseconds.
mean_ms() {
  awk '/^time for request:/ {
    v = $6
    if (v ~ /us$/) { sub("us", "", v); v /= 1000 } else if (v ~ /ms$/) { sub("ms", "", v) } else { sub("s", "", v); v *= 1000 }
    print v }'
}

# start WHO MODE SIZE: starts a server for one row; sets PID and URL.
start() {
  local who=$1 mode=$2 size=$3 port scheme
  head -c "$size" /dev/zero > "$tmp/www/body"
  port=$(free_port)
  scheme=http
  if [ "$who" = engine ]; then
    if [ "$mode" = tls ]; then
      $(pin server) "$SERVER" --port "$port" --body "$size" --cert "$tmp/cert.pem" --key "$tmp/key.pem" & PID=$!
    else
      $(pin server) "$SERVER" --port "$port" --body "$size" & PID=$!
    fi
  else
    if [ "$mode" = tls ]; then
      $(pin server) nghttpd -d "$tmp/www" "$port" "$tmp/key.pem" "$tmp/cert.pem" >/dev/null 2>&1 & PID=$!
    else
      $(pin server) nghttpd --no-tls -d "$tmp/www" "$port" >/dev/null 2>&1 & PID=$!
    fi
  fi
  [ "$mode" = tls ] && scheme=https
  pids+=("$PID")
  wait_port "$port"
  URL="$scheme://127.0.0.1:$port/body"
}
stop() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
}

# load MODE SIZE N H2LOAD_ARGS...: one row's load for both servers, RUNS
# times each, alternating; prints "rps lat cpu" medians for engine then nghttpd.
load() {
  local mode=$1 size=$2 n=$3; shift 3
  local who r out c0 c1
  for who in engine nghttpd; do : > "$tmp/$who.rps"; : > "$tmp/$who.lat"; : > "$tmp/$who.cpu"; done
  for r in $(seq 1 "$RUNS"); do
    for who in engine nghttpd; do
      start "$who" "$mode" "$size"
      $(pin load) h2load -n 2000 "$@" "$URL" >/dev/null 2>&1 || true  # warm-up
      c0=$(cpu_of "$PID")
      out=$($(pin load) h2load -n "$n" "$@" "$URL")
      c1=$(cpu_of "$PID")
      stop
      echo "$out" | awk '/^finished in/ {gsub(",", "", $4); print $4}' >> "$tmp/$who.rps"
      echo "$out" | mean_ms >> "$tmp/$who.lat"
      awk -v a="$c0" -v b="$c1" -v n="$n" 'BEGIN {printf "%.2f\n", (b - a) * 1e6 / n}' >> "$tmp/$who.cpu"
    done
  done
  for who in engine nghttpd; do
    echo "$(median < "$tmp/$who.rps") $(median < "$tmp/$who.lat") $(median < "$tmp/$who.cpu")"
  done
}

# large MODE: one LARGE body; prints "seconds cpu-s/GiB" for engine then nghttpd.
large() {
  local mode=$1 who r out c0 c1
  for who in engine nghttpd; do : > "$tmp/$who.sec"; : > "$tmp/$who.gib"; done
  for r in $(seq 1 "$RUNS"); do
    for who in engine nghttpd; do
      start "$who" "$mode" "$LARGE"
      c0=$(cpu_of "$PID")
      out=$($(pin load) h2load -n 1 -c 1 -w 24 -W 24 "$URL")
      c1=$(cpu_of "$PID")
      stop
      echo "$out" | awk '/^finished in/ {
          v = $3; gsub(",", "", v);
          if (v ~ /ms$/) { sub("ms", "", v); v /= 1000 } else if (v ~ /us$/) { sub("us", "", v); v /= 1e6 } else { sub("s", "", v) }
          print v }' >> "$tmp/$who.sec"
      awk -v a="$c0" -v b="$c1" -v s="$LARGE" 'BEGIN {printf "%.3f\n", (b - a) / (s / 1073741824)}' >> "$tmp/$who.gib"
    done
  done
  for who in engine nghttpd; do echo "$(median < "$tmp/$who.sec") $(median < "$tmp/$who.gib")"; done
}

# idle MODE: RSS per idle connection (KiB) for engine then nghttpd.
idle() {
  local mode=$1 who r before after holder
  for who in engine nghttpd; do : > "$tmp/$who.rss"; done
  for r in $(seq 1 "$RUNS"); do
    for who in engine nghttpd; do
      start "$who" "$mode" 4096
      h2load -n 100 -c 1 "$URL" >/dev/null 2>&1 || true  # first use of the code paths
      before=$(rss_kib "$PID")
      /usr/bin/python3 "$ROOT/bench/h2_idle_conns.py" "$URL" "$IDLE" > "$tmp/idle.out" 2>&1 & holder=$!
      for _ in $(seq 1 600); do grep -q READY "$tmp/idle.out" && break; sleep 0.05; done
      sleep 0.5
      after=$(rss_kib "$PID")
      kill "$holder" 2>/dev/null || true
      wait "$holder" 2>/dev/null || true
      stop
      awk -v a="$before" -v b="$after" -v n="$IDLE" 'BEGIN {printf "%.1f\n", (b - a) / n}' >> "$tmp/$who.rss"
    done
  done
  for who in engine nghttpd; do median < "$tmp/$who.rss"; done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b + 0 == 0) print "-"; else printf "%.2f", a / b}'; }
row() { printf '%-36s %-18s %12s %12s %7s\n' "$@"; }

row "case" "figure" "engine" "nghttpd" "ratio"
for mode in plain tls; do
  [ -n "$ONLY" ] && [ "$ONLY" != "$mode" ] && continue
  specs=("4 KiB -c4 -m100:4096:$REQUESTS:-c 4 -m 100" "4 KiB -c1 -m1:4096:$SERIAL:-c 1 -m 1" \
         "64 KiB -c4 -m10:65536:$((REQUESTS / 4)):-c 4 -m 10")
  [[ " $CASES " = *" load "* ]] || specs=()
  for spec in "${specs[@]}"; do
    IFS=: read -r name size n args <<< "$spec"
    # shellcheck disable=SC2086
    mapfile -t res < <(load "$mode" "$size" "$n" $args)
    read -r e_rps e_lat e_cpu <<< "${res[0]}"
    read -r t_rps t_lat t_cpu <<< "${res[1]}"
    row "$mode $name" "req/s" "$e_rps" "$t_rps" "$(ratio "$e_rps" "$t_rps")"
    row "" "mean latency (ms)" "$e_lat" "$t_lat" "$(ratio "$e_lat" "$t_lat")"
    row "" "server CPU/req (us)" "$e_cpu" "$t_cpu" "$(ratio "$e_cpu" "$t_cpu")"
  done
  if [[ " $CASES " = *" large "* ]]; then
    mapfile -t res < <(large "$mode")
    read -r e_sec e_gib <<< "${res[0]}"
    read -r t_sec t_gib <<< "${res[1]}"
    row "$mode one $((LARGE >> 20)) MiB body" "seconds" "$e_sec" "$t_sec" "$(ratio "$e_sec" "$t_sec")"
    row "" "server CPU-s/GiB" "$e_gib" "$t_gib" "$(ratio "$e_gib" "$t_gib")"
  fi
  if [[ " $CASES " = *" idle "* ]]; then
    mapfile -t res < <(idle "$mode")
    row "$mode $IDLE idle connections" "RSS/conn (KiB)" "${res[0]}" "${res[1]}" "$(ratio "${res[0]}" "${res[1]}")"
  fi
done
echo "($(pinned_note "the server and h2load on a core each"))"

#!/bin/bash
# HTTP through the dev edge and the agent, next to nginx direct and next to
# nghttpx proxying to the same nginx, in one run:
#
#   direct   client -> nginx
#   nghttpx  client -> nghttpx (one worker, cleartext front) -> nginx (HTTP/1.1)
#   nghttpx-tls  the same behind a TLS 1.3 front
#   nghttpx-h2   the TLS front with an HTTP/2 (h2c) backend to nginx; h2load rows only
#   agent    client -> tovik-devedge (public front) -> TLS/HTTP2 -> tovik-agent -> nginx
#            (HTTP/1.1 for HTTP/1.1 clients, h2c for h2c clients)
#
# On the h2load rows nginx's HTTP/2 is the slowest party: nginx and the
# proxy in front of it each run at nearly a whole core, and the CPU per
# request of either is the time between two answers. Those rows show how
# fast nginx goes behind each proxy, not what a request costs the proxy. So
# the 1 KiB h2load loads run once more with the engine's bench server
# (h2-bench-server, far cheaper per request than nginx) as the h2c service
# behind the agent and behind nghttpx-h2 ("fast backend" rows), where the
# proxies' own cost per request shows.
#
# nginx runs one worker and serves a 1 KiB and a 1 MiB file. Loads, for each
# size: wrk -c32 (one thread) at the HTTP/1.1 fronts, and h2load -c1 -m64
# and -c4 -m100 at the cleartext HTTP/2 fronts (nginx gets a second port for
# it). When the dev edge's public port does not answer HTTP/2 (tried once
# with h2load), the h2load rows run `h2load --h1` (pipelined HTTP/1.1) for
# all three paths and say so.
#
# Every load is a fixed number of requests (wrk stops itself after them), so
# the CPU per request of nginx, of the proxy (nghttpx or the agent) and of
# the dev edge is the change of utime + stime in /proc/<pid>/stat over the
# load, divided by the requests answered. p50 and p99 come from wrk's latency
# distribution and from h2load's per-request log. Each figure is the median
# of RUNS runs (default 1); the summary checks the agent's goals.
#
# nginx, the proxy under load, the dev edge and the load tool each get a
# core where the machine has enough (bench/lib.sh, PIN=0 turns it off):
# unpinned, the CPU per request of one and the same load moved by a third
# from run to run here, with two busy parties put on one core or moved
# between cores.
#
#   bench/http_bench.sh [BUILD_DIR]
#   RUNS=3 KIB_REQUESTS=40000 MIB_REQUESTS=2000 bench/http_bench.sh build
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
AGENT="$BUILD/src/cmd/agent/tovik-agent"
EDGE="$BUILD/tools/devedge/tovik-devedge"
KIB_REQUESTS=${KIB_REQUESTS:-20000}
MIB_REQUESTS=${MIB_REQUESTS:-1000}
RUNS=${RUNS:-1}
FAST="$BUILD/bench/h2-bench-server"
for f in "$AGENT" "$EDGE" "$FAST"; do
  [ -x "$f" ] || { echo "missing $f: cmake --build $BUILD --target tovik-agent tovik-devedge h2-bench-server" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
NGHTTPX=$(command -v nghttpx || echo /usr/sbin/nghttpx)
for tool in "$NGINX" "$NGHTTPX" wrk h2load python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian nginx-light, nghttp2-proxy, wrk, nghttp2-client, python3)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
wrk_pid=""
cleanup() {
  for pid in "${pids[@]}" $wrk_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_roles nginx server edge load
fail() {
  echo "http_bench: $1; the last lines of $2:" >&2
  tail -n 20 "$2" >&2
  exit 1
}
# state KEY: a value from the dev edge's state file ("web" for the web
# service's public endpoint); empty while it is not there.
state() {
  python3 - "$tmp/state.json" "$1" <<'PY' 2>/dev/null || true
import json, sys
s = json.load(open(sys.argv[1]))
key = sys.argv[2]
if key in ("web", "webhtwo", "webfast"):
    print(next((e["endpoint"] for e in s["endpoints"] if e["name"] == key), ""))
elif key == "agents":
    print(len(s["agents"]) or "")
else:
    print(s.get(key, ""))
PY
}

# nginx: one process, the two files, an HTTP/1.1 port and a cleartext HTTP/2 one.
mkdir -p "$tmp/www" "$tmp/nginx"
head -c 1024 /dev/zero | tr '\0' k > "$tmp/www/kib"
head -c 1048576 /dev/zero | tr '\0' m > "$tmp/www/mib"
nginx_port=$(free_port)
nginx_h2_port=$(free_port)
cat > "$tmp/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $tmp/www; }
  server { listen 127.0.0.1:$nginx_h2_port http2; root $tmp/www; }
}
EOF
$(pin nginx) "$NGINX" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" > "$tmp/nginx/out.log" 2>&1 & nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_port" || fail "nginx did not start" "$tmp/nginx/error.log"

# start_nghttpx NAME PORT BACKEND WHAT [TLS_ARGS...]: one nghttpx worker in
# front of nginx on PORT (cleartext without TLS_ARGS), its log in
# $tmp/NAME.log; sets started_pid.
start_nghttpx() {
  local name=$1 port=$2 backend=$3 what=$4 front="127.0.0.1,$2"
  shift 4
  [ $# -gt 0 ] || front="$front;no-tls"
  $(pin server) "$NGHTTPX" --conf=/dev/null --single-process --workers=1 --no-ocsp \
    --frontend="$front" --backend="$backend" \
    --backend-keep-alive-timeout=300s --frontend-keep-alive-timeout=300s \
    --accesslog-file=/dev/null --errorlog-file="$tmp/$name.log" --log-level=WARN "$@" & started_pid=$!
  pids+=("$started_pid")
  wait_port "$port" || fail "$what did not start" "$tmp/$name.log"
}

# nghttpx in front of the same nginx: HTTP/1.1 and HTTP/2 (prior knowledge) on one cleartext port.
nghttpx_port=$(free_port)
start_nghttpx nghttpx "$nghttpx_port" "127.0.0.1,$nginx_port" "nghttpx"
nghttpx_pid=$started_pid
# And behind TLS 1.3 (ALPN h2 and http/1.1): the agent carries every byte
# over TLS to the edge, so this is the proxy that does the same work per
# byte; the cleartext one shows what the TLS hop costs.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$tmp/nghttpx.key" -out "$tmp/nghttpx.crt" > /dev/null 2>&1
tls=(--tls-min-proto-version=TLSv1.3 "$tmp/nghttpx.key" "$tmp/nghttpx.crt")
nghttpx_tls_port=$(free_port)
start_nghttpx nghttpx-tls "$nghttpx_tls_port" "127.0.0.1,$nginx_port" "nghttpx with TLS" "${tls[@]}"
nghttpx_tls_pid=$started_pid
# And the same TLS front proxying HTTP/2 to nginx's h2c port: on the h2load
# rows the agent carries the requests to nginx over HTTP/2, two HPACK
# sessions a request where an HTTP/1.1 backend has one.
nghttpx_h2_port=$(free_port)
start_nghttpx nghttpx-h2 "$nghttpx_h2_port" "127.0.0.1,$nginx_h2_port;;proto=h2" "nghttpx with an HTTP/2 backend" "${tls[@]}"
nghttpx_h2_pid=$started_pid

# The fast h2c backend, on nginx's core (nginx is idle while it serves).
fast_port=$(free_port)
$(pin nginx) "$FAST" --port "$fast_port" --body 1024 > "$tmp/fast.log" 2>&1 & fast_pid=$!
pids+=("$fast_pid")
wait_port "$fast_port" || fail "h2-bench-server did not start" "$tmp/fast.log"
nghttpx_fast_port=$(free_port)
start_nghttpx nghttpx-fast "$nghttpx_fast_port" "127.0.0.1,$fast_port;;proto=h2" "nghttpx in front of h2-bench-server" "${tls[@]}"
nghttpx_fast_pid=$started_pid

# The dev edge with its fake token endpoint, and the agent carrying nginx to it.
$(pin edge) "$EDGE" -listen 127.0.0.1:0 -cert-out "$tmp/edge.crt" -metadata-port 0 -state-file "$tmp/state.json" \
  -log-level warn -log-format text > "$tmp/devedge.log" 2>&1 & edge_pid=$!
pids+=("$edge_pid")
for _ in $(seq 1 400); do [ -n "$(state metadata_url)" ] && break; sleep 0.05; done
[ -n "$(state metadata_url)" ] || fail "the dev edge did not start" "$tmp/devedge.log"
# Two services on the one nginx: "web" for HTTP/1.1 clients and "webhtwo" for
# h2c clients, whose requests the agent carries to the local service over
# HTTP/2 as their client protocol asks; and "webfast", the fast h2c backend.
agent_config "$(state listen)" "$(state metadata_url)" web http "127.0.0.1:$nginx_port" |
  awk -v t="127.0.0.1:$nginx_h2_port" -v f="127.0.0.1:$fast_port" '{print} /^services:/ {
    print "  - name: webhtwo\n    target: " t "\n    type: http"
    print "  - name: webfast\n    target: " f "\n    type: http"}' \
  > "$tmp/agent.yaml"
SSL_CERT_FILE=$(state cert_file) $(pin server) "$AGENT" -config "$tmp/agent.yaml" > "$tmp/agent.log" 2>&1 & agent_pid=$!
pids+=("$agent_pid")
for _ in $(seq 1 600); do [ -n "$(state agents)" ] && [ -n "$(state webhtwo)" ] && [ -n "$(state webfast)" ] && break; sleep 0.05; done
[ -n "$(state agents)" ] || fail "the agent did not register" "$tmp/agent.log"
edge_url=$(state web)
edge_url=${edge_url%/}
edge_port=${edge_url##*:}
wait_port "$edge_port"
curl -fsS --max-time 10 -o /dev/null "$edge_url/kib" || fail "no answer through the tunnel" "$tmp/agent.log"

# Does the dev edge's public port speak cleartext HTTP/2?
h2_front=yes
# Captured first: with pipefail, grep -q leaving early would fail h2load on SIGPIPE.
edge_h2_url=$(state webhtwo)
edge_h2_url=${edge_h2_url%/}
probe=$(timeout 10 h2load -n 1 -c 1 "$edge_h2_url/kib" 2>/dev/null || true)
grep -q ' 1 succeeded' <<<"$probe" || h2_front=""

# wrk runs for a duration; this script writes a line to $DONE_FILE, a FIFO
# the shell holds open, when it sent its $REQUESTS-th request, on which the
# shell interrupts wrk, which then reports the requests answered and the
# time taken. The shell waits in a read, not in a loop of `sleep`: a hundred
# processes started a second cost a two-core machine more than the agent's
# own work (7.7 k instead of 13 k requests/s through the agent at -c8, and
# a fifth more agent CPU per request). (A response hook would count
# answers instead, but makes wrk copy every body into Lua, which costs more
# than nginx itself on 1 MiB bodies.) The CPU figures divide by the answered
# requests; the few in flight at the interrupt are the error.
cat > "$tmp/stop.lua" <<'EOF'
local sent, limit, done_file, req = 0, tonumber(os.getenv("REQUESTS")), os.getenv("DONE_FILE"), nil
function request()
  if not req then req = wrk.format() end
  sent = sent + 1
  if sent == limit then
    local f = io.open(done_file, "w")
    f:write("done\n")
    f:close()
  end
  return req
end
EOF

mkfifo "$tmp/wrk.done"
exec {done_fd}<>"$tmp/wrk.done"

# Milliseconds from wrk's "1.23ms" style figures.
to_ms() { awk -v v="$1" 'BEGIN {
  if (v ~ /us$/) { sub("us", "", v); v /= 1000 } else if (v ~ /ms$/) { sub("ms", "", v) }
  else if (v ~ /m$/) { sub("m", "", v); v *= 60000 } else { sub("s", "", v); v *= 1000 }
  printf "%.3f", v }'; }

# load TOOL URL N ARGS...: one load; prints "answered rps p50_ms p99_ms errors".
load() {
  local tool=$1 url=$2 n=$3; shift 3
  local out
  if [ "$tool" = wrk ]; then
    REQUESTS=$n DONE_FILE=$tmp/wrk.done $(pin load) wrk -t1 --latency -d 600s -s "$tmp/stop.lua" "$@" "$url" > "$tmp/wrk.out" &
    wrk_pid=$!
    local line
    until read -r -t 1 -u "$done_fd" line; do kill -0 "$wrk_pid" 2>/dev/null || break; done
    kill -INT "$wrk_pid" 2>/dev/null || true
    wait "$wrk_pid" || true
    wrk_pid=""
    out=$(cat "$tmp/wrk.out")
    local answered rps p50 p99 errors
    answered=$(echo "$out" | awk '/requests in/ {print $1}')
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {printf "%.0f", $2}')
    p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
    p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
    errors=$(echo "$out" | awk '/Non-2xx/ {s += $NF} /Socket errors/ {gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) s += $i} END {print s + 0}')
    echo "$answered $rps $p50 $p99 $errors"
  else
    rm -f "$tmp/h2load.log"
    out=$($(pin load) h2load -n "$n" --log-file="$tmp/h2load.log" "$@" "$url")
    local rps ok failed
    rps=$(echo "$out" | awk '/^finished in/ {printf "%.0f", $4}')
    ok=$(echo "$out" | awk '/^requests:/ {print $8}')
    failed=$(echo "$out" | awk '/^requests:/ {s += $10 + $12 + $14} /^status codes:/ {s += $7 + $9} END {print s + 0}')
    read -r p50 p99 < <(awk '{print $3}' "$tmp/h2load.log" | sort -n | awk '{v[NR] = $1} END {
      i = int(NR * 0.99); if (i < 1) i = 1
      if (NR == 0) print "- -"; else printf "%.3f %.3f\n", v[int((NR + 1) / 2)] / 1000, v[i] / 1000 }')
    echo "$ok $rps $p50 $p99 $failed"
  fi
}

# measure PATH_NAME TOOL URL N ARGS...: one load with the CPU of the four
# processes around it; appends "rps p50 p99 nginx_us proxy_us edge_us errors"
# to $tmp/<key>.<run>.
measure() {
  local proxy_pid="" c0 c1 res
  case "$1" in
    nghttpx) proxy_pid=$nghttpx_pid ;;
    nghttpx-tls) proxy_pid=$nghttpx_tls_pid ;;
    nghttpx-h2) proxy_pid=$nghttpx_h2_pid ;;
    nghttpx-fast) proxy_pid=$nghttpx_fast_pid ;;
    agent) proxy_pid=$agent_pid ;;
  esac
  shift
  load "$1" "$2" $(($3 / 10 > 200 ? $3 / 10 : 200)) "${@:4}" >/dev/null 2>&1 || true  # warm-up with the same load
  c0="$(cpu_of "$nginx_pid") $( [ -n "$proxy_pid" ] && cpu_of "$proxy_pid" || echo 0) $(cpu_of "$edge_pid")"
  res=$(load "$@")
  c1="$(cpu_of "$nginx_pid") $( [ -n "$proxy_pid" ] && cpu_of "$proxy_pid" || echo 0) $(cpu_of "$edge_pid")"
  awk -v r="$res" -v a="$c0" -v b="$c1" -v direct="$([ -z "$proxy_pid" ] && echo 1)" -v via_edge="$([ "$proxy_pid" = "$agent_pid" ] && echo 1)" 'BEGIN {
    split(r, x, " "); split(a, p, " "); split(b, q, " "); n = x[1] + 0
    if (n == 0) { print "0 - - - - - " x[5]; exit }
    nginx = (q[1] - p[1]) * 1e6 / n
    proxy = direct ? "-" : sprintf("%.1f", (q[2] - p[2]) * 1e6 / n)
    edge = via_edge ? sprintf("%.1f", (q[3] - p[3]) * 1e6 / n) : "-"
    printf "%s %s %s %.1f %s %s %s\n", x[2], x[3], x[4], nginx, proxy, edge, x[5] }'
}

paths=(direct nghttpx nghttpx-tls nghttpx-h2 agent)
declare -A h1_url=([direct]="http://127.0.0.1:$nginx_port" [nghttpx]="http://127.0.0.1:$nghttpx_port"
                   [nghttpx-tls]="https://127.0.0.1:$nghttpx_tls_port" [agent]="$edge_url")
declare -A h2_url=([direct]="http://127.0.0.1:$nginx_h2_port" [nghttpx]="http://127.0.0.1:$nghttpx_port"
                   [nghttpx-tls]="https://127.0.0.1:$nghttpx_tls_port"
                   [nghttpx-h2]="https://127.0.0.1:$nghttpx_h2_port" [agent]="$edge_h2_url")

# Loads: "label|tool|h2|args"; the h2load rows fall back to --h1 without an h2c front.
if [ -n "$h2_front" ]; then h2_note="h2c"; h2_flag=""; else h2_note="--h1: no h2c front"; h2_flag="--h1"; fi
# wrk -c8 stays within the agent's 10 idle connections per local service;
# at -c32 a burst of answers leaves more idle than that, the rest are closed
# and the next burst of requests dials them again.
loads=("wrk -c32 (h1)|wrk||-c 32"
       "wrk -c8 (h1, under the idle cap)|wrk||-c 8"
       "h2load -c1 -m64 ($h2_note)|h2load|$h2_flag|-c 1 -m 64"
       "h2load -c4 -m100 ($h2_note)|h2load|$h2_flag|-c 4 -m 100")

row() { printf '%-44s %-11s %9s %8s %8s %10s %10s %10s %7s\n' "$@"; }
row "load" "path" "req/s" "p50 ms" "p99 ms" "nginx us" "proxy us" "edge us" "errors"
for size in kib mib; do
  if [ "$size" = kib ]; then n=$KIB_REQUESTS; size_label="1 KiB"; else n=$MIB_REQUESTS; size_label="1 MiB"; fi
  for spec in "${loads[@]}"; do
    IFS='|' read -r label tool flag args <<< "$spec"
    row_paths=("${paths[@]}")
    if [ "$tool" = wrk ] || [ -n "$flag" ]; then row_paths=(direct nghttpx nghttpx-tls agent); fi
    for _ in $(seq 1 "$RUNS"); do
      for p in "${row_paths[@]}"; do
        if [ "$tool" = wrk ] || [ -n "$flag" ]; then url=${h1_url[$p]}; else url=${h2_url[$p]}; fi
        # shellcheck disable=SC2086
        measure "$p" "$tool" "$url/$size" "$n" $flag $args >> "$tmp/$p.$size.$tool.$args"
      done
    done
    first="$size_label $label"
    for p in "${row_paths[@]}"; do
      f="$tmp/$p.$size.$tool.$args"
      cols=()
      for c in 1 2 3 4 5 6; do cols+=("$(awk -v c="$c" '$c != "-" {print $c}' "$f" | median)"); done
      errors=$(awk '{s += $7} END {print s + 0}' "$f")
      row "$first" "$p" "${cols[@]}" "$errors"
      first=""
      echo "$size $label $p ${cols[*]}" >> "$tmp/all"
    done
  done
done
# The fast backend rows: the agent (through the dev edge) and nghttpx-h2,
# both in front of h2-bench-server; 1 KiB h2load loads only.
if [ -n "$h2_front" ]; then
  fast_url=$(state webfast)
  fast_url=${fast_url%/}
  declare -A fast_url_of=([agent]="$fast_url" [nghttpx-fast]="https://127.0.0.1:$nghttpx_fast_port")
  for spec in "h2load -c1 -m64 (h2c, fast backend)|-c 1 -m 64" "h2load -c4 -m100 (h2c, fast backend)|-c 4 -m 100"; do
    IFS='|' read -r label args <<< "$spec"
    for _ in $(seq 1 "$RUNS"); do
      for p in agent nghttpx-fast; do
        # shellcheck disable=SC2086
        measure "$p" h2load "${fast_url_of[$p]}/kib" "$KIB_REQUESTS" $args >> "$tmp/fast.$p.$args"
      done
    done
    first="1 KiB $label"
    for p in agent nghttpx-fast; do
      f="$tmp/fast.$p.$args"
      cols=()
      for c in 1 2 3 4 5 6; do cols+=("$(awk -v c="$c" '$c != "-" {print $c}' "$f" | median)"); done
      cols[3]="-"  # nginx is not on this path
      errors=$(awk '{s += $7} END {print s + 0}' "$f")
      name=$p
      [ "$p" = nghttpx-fast ] && name=nghttpx-h2
      row "$first" "$name" "${cols[@]}" "$errors"
      first=""
      echo "kib $label $name ${cols[*]}" >> "$tmp/all"
    done
  done
fi
echo "(us: CPU microseconds per request of nginx, of the proxy (nghttpx or the agent) and of the dev edge;"
echo " $KIB_REQUESTS requests of 1 KiB and $MIB_REQUESTS of 1 MiB per load; median of $RUNS run(s);"
echo " $(pinned_note "nginx, proxy, edge and load tool on a core each"))"

# The goals: agent CPU per 1 KiB request at most 40 us, p99 within 3x of
# direct, requests per CPU-second at least nghttpx's (one behind TLS, which
# like the agent carries every byte through TLS once, and which speaks to
# nginx what the agent speaks: HTTP/1.1 on the wrk rows, HTTP/2 on the
# h2load rows; the others are shown beside it); the dev edge cheaper than
# the agent.
python3 - "$tmp/all" <<'PY'
import collections, sys
rows = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    f = line.split()
    key, path = " ".join(f[:-7]), f[-7]
    rows[key][path] = dict(zip(["rps", "p50", "p99", "nginx", "proxy", "edge"], f[-6:]))
num = lambda v: float(v) if v not in ("-", "") else None
print("goals:")
for key, r in rows.items():
    a, d = r.get("agent", {}), r.get("direct", {})
    agent, edge, p99, p99d = (num(a.get("proxy", "-")), num(a.get("edge", "-")), num(a.get("p99", "-")),
                              num(d.get("p99", "-")))
    proxy = lambda name: num(r.get(name, {}).get("proxy", "-"))
    xtls, xclear, xh2 = proxy("nghttpx-tls"), proxy("nghttpx"), proxy("nghttpx-h2")
    if agent is None:
        continue
    checks = []
    if key.startswith("kib"):
        checks.append("agent %.1f us/req %s 40" % (agent, "<=" if agent <= 40 else "> !"))
    if p99 is not None and p99d:
        checks.append("p99 %.1fx direct%s" % (p99 / p99d, "" if p99 <= 3 * p99d else " !"))
    ref, ref_name, other = (xh2, "nghttpx-h2", ("nghttpx-tls", xtls)) if xh2 else (xtls, "nghttpx-tls", None)
    if ref:
        checks.append("req/CPU-s %.0f vs %s %.0f%s" % (1e6 / agent, ref_name, 1e6 / ref, "" if agent <= ref else " !"))
    if other and other[1]:
        checks.append("(%s %.0f)" % (other[0], 1e6 / other[1]))
    if xclear:
        checks.append("(cleartext nghttpx %.0f)" % (1e6 / xclear))
    if edge is not None:
        checks.append("edge %.1f %s agent %.1f us/req" % (edge, "<=" if edge <= agent else "> !", agent))
    print("  %-44s %s" % (key.replace("kib", "1 KiB").replace("mib", "1 MiB"), "; ".join(checks)))
PY

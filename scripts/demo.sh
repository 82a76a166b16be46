#!/usr/bin/env bash
# `make demo`: a real tunnel on this machine. Starts the dev edge
# (tovik-devedge, with its fake metadata token endpoint), a small web service
# (python3 -m http.server) and the agent with examples/demo.yaml; waits until
# the agent registered, fetches a page through the tunnel and prints it with
# the public endpoints; then keeps the three running until Ctrl-C, which stops
# all three. Logs and files go to <build dir>/demo.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
agent=$build_dir/src/cmd/agent/tovik-agent
edge=$build_dir/tools/devedge/tovik-devedge
run=$build_dir/demo
python=/usr/bin/python3
[ -x "$python" ] || python=python3

# Ports of examples/demo.yaml (edge, metadata, web service), the public web
# port, the agent's observability port and the dev edge's admin port.
edge_port=18443 metadata_port=18180 web_port=18080 public_port=18000 metrics_port=29147 admin_port=18181

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in $edge_port $metadata_port $web_port $public_port $metrics_port $admin_port; do
  if port_in_use "$port"; then
    echo "demo: port $port on 127.0.0.1 is in use; stop what listens there and try again" >&2
    exit 1
  fi
done

rm -rf "$run"
mkdir -p "$run/site"
echo "Hello through the tunnel!" > "$run/site/hello.txt"

pids=()
stop_all() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo
  echo "demo: stopped the agent, the web service and the dev edge (logs in $run)"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits up to $2 seconds until the command $1 succeeds.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}
fail() {
  echo "demo: $1; the last lines of $2:" >&2
  tail -n 20 "$2" >&2
  exit 1
}

"$edge" -listen "127.0.0.1:$edge_port" -cert-out "$run/edge.crt" -metadata-port "$metadata_port" \
  -admin-port "$admin_port" -service "web=http:$public_port" -state-file "$run/state.json" -log-format text >"$run/devedge.log" 2>&1 &
pids+=($!)
"$python" -m http.server "$web_port" --bind 127.0.0.1 --directory "$run/site" >"$run/web.log" 2>&1 &
pids+=($!)
wait_for "[ -s '$run/state.json' ]" 10 || fail "the dev edge did not start" "$run/devedge.log"
wait_for "port_in_use $web_port" 10 || fail "the web service did not start" "$run/web.log"

SSL_CERT_FILE=$run/edge.crt "$agent" -config examples/demo.yaml >"$run/agent.log" 2>&1 &
pids+=($!)
wait_for "grep -q '\"agent_id\"' '$run/state.json'" 30 || fail "the agent did not register" "$run/agent.log"

echo "== tovik demo: a tunnel from 127.0.0.1:$public_port through the agent to 127.0.0.1:$web_port"
echo
echo "\$ curl http://127.0.0.1:$public_port/hello.txt"
curl -sS --max-time 10 "http://127.0.0.1:$public_port/hello.txt"
echo
echo "public endpoints (dev edge):"
"$python" -c 'import json, sys
for e in json.load(open(sys.argv[1]))["endpoints"]: print("  " + e["name"] + "  " + e["endpoint"])' "$run/state.json"
echo
echo "logs: $run/devedge.log, $run/agent.log, $run/web.log"
echo "agent metrics: curl http://127.0.0.1:$metrics_port/metrics"
echo "the edge asks the agent for its token (answers a fingerprint): curl -X POST http://127.0.0.1:$admin_port/agents/gettoken"
echo "running; press Ctrl-C to stop all three"
wait "${pids[@]}"

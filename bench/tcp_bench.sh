#!/bin/bash
# TCP through the tunnel, next to direct loopback and next to OpenSSH's
# reverse tunnel, in one run. iperf3 is the local service and the client.
#
#   direct  iperf3 client -> iperf3 server
#   agent   iperf3 client -> bench edge (public port) -> TLS/HTTP2 -> tovik-agent -> iperf3 server
#   ssh -R  iperf3 client -> sshd (forwarded port) -> ssh (AES-128-GCM) -> iperf3 server
#
# Rows: one stream and four streams (-P 4), upload and download (-R), each
# SECONDS long (default 5); throughput in Gbit/s, the ratio to direct, and
# the CPU seconds per GiB of the agent and of the ssh client (from /proc).
# Each figure is the median of RUNS runs (default 3).
#
#   bench/tcp_bench.sh [BUILD_DIR]
#   SECONDS_PER_RUN=10 RUNS=5 bench/tcp_bench.sh build
#   NO_SSH=1 bench/tcp_bench.sh          # without the ssh row
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
AGENT="$BUILD/src/cmd/agent/tovik-agent"
EDGE="$BUILD/bench/tovik_bench_tcp_edge"
SECS=${SECONDS_PER_RUN:-5}
RUNS=${RUNS:-3}
NO_SSH=${NO_SSH:-}
for f in "$AGENT" "$EDGE"; do
  [ -x "$f" ] || { echo "missing $f: cmake --build $BUILD --target tovik_bench" >&2; exit 1; }
done
for tool in iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian iperf3, python3)" >&2; exit 1; }
done
if [ -z "$NO_SSH" ] && { [ ! -x /usr/sbin/sshd ] || ! command -v ssh >/dev/null; }; then
  echo "missing sshd or ssh (Debian openssh-server, openssh-client); NO_SSH=1 leaves the row out" >&2
  exit 1
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

# The local service.
service_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$service_port" >/dev/null 2>&1 & pids+=($!)
wait_port "$service_port"

# The bench edge, then the agent dialling it.
"$EDGE" --service iperf --public-port-file "$tmp/public_port" > "$tmp/edge.out" 2>&1 & pids+=($!)
for _ in $(seq 1 200); do grep -q '^edge ' "$tmp/edge.out" && break; sleep 0.05; done
read -r _ edge_addr _ cert_file < <(grep '^edge ' "$tmp/edge.out")
agent_config "$edge_addr" http://127.0.0.1:1 iperf tcp "127.0.0.1:$service_port" > "$tmp/agent.yaml"
SSL_CERT_FILE="$cert_file" "$AGENT" -config "$tmp/agent.yaml" > "$tmp/agent.log" 2>&1 & agent_pid=$!
pids+=("$agent_pid")
for _ in $(seq 1 400); do [ -s "$tmp/public_port" ] && break; sleep 0.05; done
agent_port=$(cat "$tmp/public_port")
wait_port "$agent_port"

# sshd on loopback with throw-away keys, and a reverse tunnel through it.
ssh_pid=""
if [ -z "$NO_SSH" ]; then
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/user_key"
  cp "$tmp/user_key.pub" "$tmp/authorized_keys"
  chmod 600 "$tmp/authorized_keys"
  sshd_port=$(free_port)
  ssh_fwd_port=$(free_port)
  mkdir -p /run/sshd
  /usr/sbin/sshd -D -e -p "$sshd_port" -o ListenAddress=127.0.0.1 -o HostKey="$tmp/host_key" \
    -o AuthorizedKeysFile="$tmp/authorized_keys" -o StrictModes=no -o PasswordAuthentication=no \
    -o PermitRootLogin=prohibit-password -o Ciphers=aes128-gcm@openssh.com -o UsePAM=no \
    -o PidFile=none > "$tmp/sshd.log" 2>&1 & pids+=($!)
  wait_port "$sshd_port"
  ssh -N -p "$sshd_port" -i "$tmp/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o Ciphers=aes128-gcm@openssh.com -o BatchMode=yes -o ExitOnForwardFailure=yes \
    -R "127.0.0.1:$ssh_fwd_port:127.0.0.1:$service_port" "$(id -un)@127.0.0.1" > "$tmp/ssh.log" 2>&1 & ssh_pid=$!
  pids+=("$ssh_pid")
  wait_port "$ssh_fwd_port"
fi

# run PORT WATCH_PID ARGS...: one iperf3 client run; prints "gbit cpu_s_per_gib".
run() {
  local port=$1 watch=$2; shift 2
  local c0=0 c1=0 out
  [ -n "$watch" ] && c0=$(cpu_of "$watch")
  out=$(iperf3 -c 127.0.0.1 -p "$port" -t "$SECS" -J "$@")
  [ -n "$watch" ] && c1=$(cpu_of "$watch")
  echo "$out" | python3 -c '
import json, sys
r = json.load(sys.stdin)["end"]["sum_received"]
c0, c1 = float(sys.argv[1]), float(sys.argv[2])
gib = r["bytes"] / 2**30
print("%.2f %.3f" % (r["bits_per_second"] / 1e9, (c1 - c0) / gib if gib else 0))' "$c0" "$c1"
}

printf "%-22s %9s %9s %9s %11s %9s %9s %11s\n" "row" "direct" "agent" "ratio" "agent s/GiB" "ssh -R" "ratio" "ssh s/GiB"
for streams in 1 4; do
  for dir in upload download; do
    extra=(-P "$streams")
    [ "$dir" = download ] && extra+=(-R)
    : > "$tmp/d"; : > "$tmp/a"; : > "$tmp/ac"; : > "$tmp/s"; : > "$tmp/sc"
    for _ in $(seq 1 "$RUNS"); do
      run "$service_port" "" "${extra[@]}" | awk '{print $1}' >> "$tmp/d"
      read -r g c < <(run "$agent_port" "$agent_pid" "${extra[@]}")
      echo "$g" >> "$tmp/a"; echo "$c" >> "$tmp/ac"
      if [ -n "$ssh_pid" ]; then
        read -r g c < <(run "$ssh_fwd_port" "$ssh_pid" "${extra[@]}")
        echo "$g" >> "$tmp/s"; echo "$c" >> "$tmp/sc"
      fi
    done
    d=$(median < "$tmp/d"); a=$(median < "$tmp/a"); s=$(median < "$tmp/s")
    printf "%-22s %9s %9s %9s %11s %9s %9s %11s\n" "$streams stream(s) $dir" "$d" "$a" \
      "$(awk -v a="$a" -v d="$d" 'BEGIN {printf "%.2f", a / d}')" "$(median < "$tmp/ac")" "$s" \
      "$(awk -v s="$s" -v d="$d" 'BEGIN {if (s == "-") print "-"; else printf "%.2f", s / d}')" "$(median < "$tmp/sc")"
  done
done
echo "(Gbit/s received; s/GiB: CPU seconds of the agent / the ssh client per GiB carried; median of $RUNS runs of ${SECS}s)"

# Helpers shared by the benchmark scripts (sourced, not run).

# Each party of a benchmark on a core of its own, every thread of it
# included, on machines with 6 cores or more (PIN=1 forces it, PIN=0 turns
# it off). $(pin ROLE) before a command runs it on the core of ROLE;
# taskset runs the command in its own process, so $! stays its PID. The
# servers compared with each other (nghttpx and the agent, the engine and
# nghttpd) take turns on the same core.
PIN=${PIN:-$([ "$(nproc)" -ge 6 ] && echo 1 || echo 0)}
declare -A bench_core=([nginx]=1 [server]=2 [edge]=3 [load]=4)
pin() { if [ "$PIN" = 1 ]; then echo "taskset -c ${bench_core[$1]}"; fi; }
pinned_note() { if [ "$PIN" = 1 ]; then echo "$1"; else echo "not pinned to cores"; fi; }

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits up to 20 s until something listens on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
# CPU seconds (user + system) a process used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# The median of the numbers on standard input, one a line; "-" for none.
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# agent_config EDGE_ADDR METADATA_URL NAME TYPE TARGET: an agent configuration
# for one service, dialling the edge at EDGE_ADDR (server name localhost) with
# tokens from METADATA_URL, warnings only and a free observability port.
agent_config() {
  cat <<YAML
server_addr: $1
server_name: localhost
tunnel_id: applicationtunnel-e0tbench12345
iam:
  metadata:
    enabled: true
    url: $2
services:
  - name: $3
    target: $5
    type: $4
logging:
  level: warn
  format: text
metrics:
  address: 127.0.0.1
  port: $(free_port)
ha_connections: 1
YAML
}

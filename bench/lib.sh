# Helpers shared by the benchmark scripts (sourced, not run).

# Each party of a benchmark on a core of its own, every thread of it
# included. A script names its parties once (`bench_roles nginx server edge
# load`); they are pinned when the CPUs this shell may use are at least as
# many, the first CPU left to the rest of the system when two spare
# remain. With fewer CPUs nothing is pinned: sharing cores, the parties'
# batches change with the layout (the agent alone on one of two cores, with
# nginx, the dev edge and the load tool on the other, took a quarter to a
# half more CPU per h2c request than unpinned). PIN=1 or PIN=0 forces it
# on or off.
# $(pin ROLE) before a command runs it on the core of ROLE; taskset runs the
# command in its own process, so $! stays its PID. The servers compared
# with each other (nghttpx and the agent, the engine and nghttpd) take
# turns on the same core.
declare -A bench_core=()
bench_roles() {
  local cpus=() range lo hi c
  for range in $(awk '/^Cpus_allowed_list/ {gsub(",", " ", $2); print $2}' /proc/self/status); do
    lo=${range%-*}; hi=${range#*-}
    for ((c = lo; c <= hi; c++)); do cpus+=("$c"); done
  done
  [ -n "${PIN:-}" ] || PIN=$([ "${#cpus[@]}" -ge "$#" ] && echo 1 || echo 0)
  local i=0 role
  [ "${#cpus[@]}" -ge $(($# + 2)) ] && i=1
  for role in "$@"; do
    bench_core[$role]=${cpus[$((i % ${#cpus[@]}))]}
    i=$((i + 1))
  done
}
pin() { if [ "${PIN:-0}" = 1 ]; then echo "taskset -c ${bench_core[$1]}"; fi; }
pinned_note() { if [ "${PIN:-0}" = 1 ]; then echo "$1"; else echo "not pinned to cores"; fi; }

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

#!/usr/bin/env bash
# Runs the agent in the foreground with the example configuration.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
echo "running tovik-agent with examples/agent.yaml (Ctrl-C stops it)"
echo "in another shell: curl localhost:29147/healthz, /readyz or /metrics"
exec "$build_dir/src/cmd/agent/tovik-agent" -config examples/agent.yaml

#!/usr/bin/env bash
# Builds Quillmar and runs the agent as root in standalone mode (no controller), then shows
# quillmarctl driving it. Configuration, state, socket and log live under one directory
# (QUILLMAR_DIR, default /tmp/quillmar-standalone). Ctrl-C stops the agent cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "run-standalone: the agent runs as root; run this as root" >&2
  exit 1
fi
bash scripts/install-deps.sh
dir=${QUILLMAR_DIR:-/tmp/quillmar-standalone}
build=${QUILLMAR_BUILD:-build-run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" quillmar-agent quillmarctl >/dev/null
agent_bin="$build/cmd/quillmar-agent/quillmar-agent"
ctl_bin="$build/cmd/quillmarctl/quillmarctl"

mkdir -p "$dir"
chmod 700 "$dir"
sock="$dir/run/agent.sock"
# A standalone node never contacts its controller, but the configuration still names a valid one.
cat >"$dir/agent.json" <<JSON
{
  "controllers": ["https://controller.invalid"],
  "node_token": "standalone",
  "local_socket": "$sock",
  "state_path": "$dir/state.json"
}
JSON
chmod 600 "$dir/agent.json"

"$agent_bin" run -config "$dir/agent.json" 2>>"$dir/agent.log" &
agent_pid=$!
stop() {
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  echo
  echo "agent stopped (log: $dir/agent.log)"
  exit 0
}
trap stop INT TERM

for _ in $(seq 1 100); do
  [ -S "$sock" ] && break
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "run-standalone: the agent did not start; its log:" >&2
    cat "$dir/agent.log" >&2
    exit 1
  fi
  sleep 0.1
done

export QUILLMAR_SOCKET="$sock"
echo "+ quillmarctl exec node.ping"
"$ctl_bin" exec node.ping
echo "+ quillmarctl webserver"
"$ctl_bin" webserver
echo
echo "The agent runs in standalone mode (log: $dir/agent.log). Drive it from another shell with:"
echo "  QUILLMAR_SOCKET=$sock $PWD/$ctl_bin help"
echo "Ctrl-C stops it."
wait "$agent_pid"

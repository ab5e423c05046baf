#!/usr/bin/env bash
# Builds Quillmar and runs the agent as root in standalone mode (no controller), then shows
# quillmarctl driving it. Configuration, state, socket and log live under one directory
# (QUILLMAR_DIR, default /tmp/quillmar-standalone). Ctrl-C stops the agent cleanly.
# One copy runs per directory: a second one started on the same directory refuses.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "run-standalone: the agent runs as root; run this as root" >&2
  exit 1
fi
dir=${QUILLMAR_DIR:-/tmp/quillmar-standalone}
build=${QUILLMAR_BUILD:-build-run}

mkdir -p "$dir"
chmod 700 "$dir"
# Held on descriptor 9 until this script ends; no process started here inherits it (each gets
# 9>&-), so services left running after Ctrl-C do not keep a later run out. The agent itself also
# refuses a state file that another agent holds.
exec 9>"$dir/run-standalone.lock"
if ! flock -n 9; then
  pid=$(cat "$dir/agent.pid" 2>/dev/null || true)
  echo "run-standalone: another copy already runs on $dir${pid:+ (agent pid $pid)}; stop it first" \
    "(Ctrl-C where it was started${pid:+, or kill -TERM $pid}) or set QUILLMAR_DIR to another directory" >&2
  exit 1
fi
rm -f "$dir/agent.pid"

# What building and running the agent need; the tests' own packages come with the test command.
bash scripts/install-deps.sh --run

echo "run-standalone: building quillmar-agent and quillmarctl in $build (a first build takes several minutes)"
log="$dir/cmake.log"
# Optimised as a release, at -O2; without debug information, which would cost half as much compile
# time again.
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUILLMAR_TESTS=OFF -DQUILLMAR_BENCH=OFF >"$log" 2>&1; then
  cat "$log" >&2
  echo "run-standalone: configuring the build failed (cmake output above)" >&2
  exit 1
fi
if ! ninja -C "$build" quillmar-agent quillmarctl; then
  echo "run-standalone: the build failed (compiler output above)" >&2
  exit 1
fi
agent_bin="$build/cmd/quillmar-agent/quillmar-agent"
ctl_bin="$build/cmd/quillmarctl/quillmarctl"

sock="$dir/run/agent.sock"
# A standalone node never contacts its controller, but the configuration still names a valid one.
# Disk quotas need a quota file system, which a development machine rarely has.
cat >"$dir/agent.json" <<JSON
{
  "controllers": ["https://controller.invalid"],
  "node_token": "standalone",
  "local_socket": "$sock",
  "state_path": "$dir/state.json",
  "quota_tool": "none"
}
JSON
chmod 600 "$dir/agent.json"

# Without systemd as PID 1 the agent's systemctl calls go to the platform layer's stand-in, and
# the layer supplies what the agent expects of an RPM-based host (scripts/platform/README.md).
agent_path=$PATH
if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ]; then
  echo "run-standalone: PID 1 is not systemd; setting up the platform layer (scripts/platform)"
  bash scripts/platform/install.sh 9>&-
  agent_path=$PWD/scripts/platform/bin:$PATH
  # A provisioned node runs its web server, database server, FTP server and cron before any
  # account arrives; the agent reloads them and expects them active. They stay running when the
  # agent stops, as on a real node.
  echo "run-standalone: starting nginx, MariaDB, Pure-FTPd and cron through the platform layer"
  if ! scripts/platform/bin/systemctl start nginx mariadb pure-ftpd crond 9>&-; then
    echo "run-standalone: a base service did not start (see scripts/platform/README.md)" >&2
  fi
fi

touch "$dir/agent.log"
log_start=$(($(stat -c %s "$dir/agent.log") + 1))
# In a session of its own: Ctrl-C reaches this script, whose trap stops the agent, not the agent
# directly (which would end it before the trap could say so).
PATH=$agent_path setsid "$agent_bin" run -config "$dir/agent.json" 2>>"$dir/agent.log" 9>&- &
agent_pid=$!
echo "$agent_pid" >"$dir/agent.pid"
stop() {
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  rm -f "$dir/agent.pid"
  echo
  echo "agent stopped (log: $dir/agent.log)"
  exit 0
}
trap stop INT TERM

for _ in $(seq 1 100); do
  [ -S "$sock" ] && break
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "run-standalone: the agent did not start; its log:" >&2
    tail -c "+$log_start" "$dir/agent.log" >&2
    exit 1
  fi
  sleep 0.1
done

export QUILLMAR_SOCKET="$sock"
# A failing command shows its error; the agent keeps running either way.
echo "+ quillmarctl exec node.ping"
"$ctl_bin" exec node.ping || true
echo "+ quillmarctl webserver"
"$ctl_bin" webserver || true
echo
echo "The agent runs in standalone mode (log: $dir/agent.log). Drive it from another shell with:"
echo "  QUILLMAR_SOCKET=$sock $PWD/$ctl_bin help"
echo "Ctrl-C stops it."
status=0
wait "$agent_pid" || status=$?
rm -f "$dir/agent.pid"
# An agent stopped from elsewhere (kill -TERM of its pid) logs its orderly stop and ends with 0.
if [ "$status" -eq 0 ] && tail -c "+$log_start" "$dir/agent.log" | grep -q '"msg":"quillmar-agent stopped"'; then
  echo "run-standalone: the agent was stopped (log: $dir/agent.log)"
  exit 0
fi
echo "run-standalone: the agent ended by itself (status $status); its log: $dir/agent.log" >&2
exit "$status"

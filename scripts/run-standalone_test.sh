#!/usr/bin/env bash
# run-standalone.sh can be started again after Ctrl-C although the base services it started keep
# running: none of them may hold its lock. The script runs on a copy of itself with stand-ins for
# the install, the build, the platform layer (whose systemctl leaves a "service" running, as the
# real one does) and the agent, in a private PID namespace so that PID 1 is not systemd and the
# platform branch is taken.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run-standalone_test: needs root for a PID namespace; skipped"
    exit 0
  fi
  exec unshare --pid --fork --mount --mount-proc bash "$0" --inside
fi

root=$(mktemp -d /tmp/qm-standalone-test.XXXXXX)
cleanup() {
  pkill -KILL -f "qm-standalone-service $root" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/tree/scripts/platform/bin" "$root/fakebin" \
  "$root/build/cmd/quillmar-agent" "$root/build/cmd/quillmarctl"
cp "$here/run-standalone.sh" "$root/tree/scripts/"

stub() {  # path, body
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
stub "$root/tree/scripts/install-deps.sh" 'exit 0'
stub "$root/tree/scripts/platform/install.sh" 'exit 0'
# A service outlives the call that started it, with whatever descriptors it was given.
stub "$root/tree/scripts/platform/bin/systemctl" \
  "setsid bash -c 'exec -a \"qm-standalone-service $root\" sleep 300' </dev/null >/dev/null 2>&1 &"
stub "$root/fakebin/cmake" 'exit 0'
stub "$root/fakebin/ninja" 'exit 0'
py=$(command -v /usr/bin/python3 || command -v python3)
# The agent stand-in listens on the configured socket until it is told to stop.
stub "$root/build/cmd/quillmar-agent/quillmar-agent" "exec $py -c '
import json, os, signal, socket, sys
cfg = json.load(open(sys.argv[sys.argv.index(\"-config\") + 1]))
os.makedirs(os.path.dirname(cfg[\"local_socket\"]), exist_ok=True)
s = socket.socket(socket.AF_UNIX); s.bind(cfg[\"local_socket\"]); s.listen()
# As the real agent, it logs its orderly stop on standard error.
bye = json.dumps(dict(msg=\"quillmar-agent stopped\"), separators=(\",\", \":\"))
stop = lambda *_: (os.unlink(cfg[\"local_socket\"]), print(bye, file=sys.stderr), sys.exit(0))
# As the real agent: SIGINT and SIGTERM both stop it.
signal.signal(signal.SIGTERM, stop); signal.signal(signal.SIGINT, stop)
signal.pause()
' \"\$@\""
stub "$root/build/cmd/quillmarctl/quillmarctl" 'exit 0'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts the script, waits until it is ready, then stops it as Ctrl-C would. With job control on,
# the script does not start with SIGINT ignored, as it would as a plain background command.
set -m
# Starts the script with its output in $1 and waits until it is ready; its pid in $pid.
start() {
  local out=$1
  (cd "$root/tree" && PATH="$root/fakebin:$PATH" QUILLMAR_DIR="$root/dir" QUILLMAR_BUILD="$root/build" \
    exec bash scripts/run-standalone.sh >"$out" 2>&1) &
  pid=$!
  for _ in $(seq 1 100); do
    grep -q "Ctrl-C stops it" "$out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "Ctrl-C stops it" "$out" || { cat "$out" >&2; fail "$out: the run did not come up"; }
}

run_once() {
  local n=$1 out="$root/run$1.out"
  start "$out"
  kill -INT -- "-$pid"
  wait "$pid" || true
  grep -q "agent stopped" "$out" || { cat "$out" >&2; fail "run $n did not stop cleanly"; }
}

# Stops the agent from elsewhere, as the README's kill -TERM of its pid does: the script says the
# agent was stopped, not that it ended by itself.
run_term() {
  local out="$root/term.out"
  start "$out"
  kill -TERM "$(cat "$root/dir/agent.pid")"
  local status=0
  wait "$pid" || status=$?
  grep -q "the agent was stopped" "$out" && [ "$status" -eq 0 ] ||
    { cat "$out" >&2; fail "a stop from elsewhere was not reported as one (status $status)"; }
  ! grep -q "ended by itself" "$out" || { cat "$out" >&2; fail "reported as ending by itself"; }
}

run_once 1
pgrep -f "qm-standalone-service $root" >/dev/null || fail "the stand-in service is not running"
run_once 2
echo "ok: run-standalone.sh starts again while the services it started keep running"
run_term
echo "ok: an agent stopped from elsewhere is reported as stopped"

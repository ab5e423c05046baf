#!/bin/bash
# Load driver: the panel front against nginx as an equivalent TLS reverse proxy, both in front of
# one small nginx backend that is neither side (a fixed 23-byte answer, kept-alive upstream
# connections). The two fronts share cores (FRONT_CPUS), the backend has its own (BACKEND_CPUS)
# and the load driver its own (LOAD_CPUS). Sides run alternately (ABAB...) at each connection
# count; the figures are the medians of ROUNDS runs.
#
# Per run: requests/s, p50 and p99 latency, CPU time per request (from /proc of the side's
# processes), and the side's resident memory (PSS, summed over its processes) at idle before the
# run, at its peak during the run, and 10 s after the load stopped.
#
# Usage (root): bench/panel_proxy_wrk.sh BUILD_DIR   (an unsanitized build of quillmar-agent and
# bench_http_load). Settings from the environment: ROUNDS (3), DURATION (10 s), CONNS ("100 1000"),
# SETTLE (10 s), AGENT (another quillmar-agent binary), FRONT_CPUS (0-1), BACKEND_CPUS (2), LOAD_CPUS (3-5); PERF_OUT (a file name: the
# first panel-proxy run is profiled into it with perf record -g).
# Runs in a private mount namespace: /etc/quillmar is a tmpfs there.
set -euo pipefail
BUILD=${1:?build dir}
AGENT=$(realpath "${AGENT:-$BUILD/cmd/quillmar-agent/quillmar-agent}")
LOAD=$(realpath "$BUILD/bench/bench_http_load")
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CONNS=${CONNS:-100 1000}
SETTLE=${SETTLE:-10}
FRONT_CPUS=${FRONT_CPUS:-0-1}
BACKEND_CPUS=${BACKEND_CPUS:-2}
LOAD_CPUS=${LOAD_CPUS:-3-5}
if [[ -z "${QM_IN_NS:-}" ]]; then
  exec unshare -m env QM_IN_NS=1 "$0" "$@"
fi
mount -t tmpfs tmpfs /etc/quillmar 2>/dev/null || { mkdir -p /etc/quillmar; mount -t tmpfs tmpfs /etc/quillmar; }
ulimit -n 20000
W=$(mktemp -d)
chmod 755 "$W"
cleanup() {
  for f in "$W"/*.pid; do [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$W"
}
trap cleanup EXIT
count_cpus() {  # "0-1" or "3,4,5" -> number of cores
  local n=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo $n
}
FRONT_N=$(count_cpus "$FRONT_CPUS")
LOAD_N=$(count_cpus "$LOAD_CPUS")

mkdir -p "$W/www/api"
printf 'hello from the backend\n' > "$W/www/api/x"
head -c 100000000 /dev/zero > "$W/www/big"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$W/key.pem" -out "$W/cert.pem" 2>/dev/null
mkdir -p /etc/quillmar/ssl/127.0.0.1
cp "$W/cert.pem" /etc/quillmar/ssl/127.0.0.1/fullchain.pem
cp "$W/key.pem" /etc/quillmar/ssl/127.0.0.1/privkey.pem

# The backend: neither side.
cat > "$W/backend.conf" <<NGINX
worker_processes 1;
pid $W/backend.pid;
error_log $W/backend-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  server { listen 127.0.0.1:18080; root $W/www; keepalive_requests 10000000; keepalive_timeout 300s; }
}
NGINX
# The reference: nginx as the same kind of front (TLS 1.2 and 1.3, the server's cipher order, no
# compression; kept-alive upstream connections, up to 256 idle; the same forwarded headers and
# the same added answer header), one worker per front core.
cat > "$W/front.conf" <<NGINX
worker_processes $FRONT_N;
pid $W/front.pid;
error_log $W/front-error.log;
worker_rlimit_nofile 20000;
events { worker_connections 8192; }
http {
  access_log off;
  upstream backend { server 127.0.0.1:18080; keepalive 256; }
  server {
    listen 127.0.0.1:18443 ssl;
    ssl_certificate $W/cert.pem; ssl_certificate_key $W/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_prefer_server_ciphers on;
    keepalive_requests 10000000; keepalive_timeout 120s;
    location / {
      proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Forwarded-Host \$host; proxy_set_header X-Forwarded-Proto https;
      proxy_buffering off;
      add_header X-Content-Type-Options nosniff always;
    }
  }
}
NGINX
taskset -c "$BACKEND_CPUS" nginx -c "$W/backend.conf"
taskset -c "$FRONT_CPUS" nginx -c "$W/front.conf"
# Its own session, as nginx takes one when it daemonizes: with the scheduler's autogroups a
# process shares its session's weight with everything else in it (here the load driver, busy on
# its own cores), and would get less of the front cores than nginx on a loaded machine.
setsid taskset -c "$FRONT_CPUS" "$AGENT" panel-proxy -listen 127.0.0.1:18444 -backend http://127.0.0.1:18080 \
  -ip 127.0.0.1 -role both -pma-state "" -terminal "" 2> "$W/proxy.log" &
echo $! > "$W/proxy.pid"
sleep 1

# The processes of a side: nginx's master and workers, or the one proxy process.
pids_of() {
  if [[ $1 == nginx ]]; then
    local m; m=$(cat "$W/front.pid")
    echo "$m" $(pgrep -P "$m")
  else
    cat "$W/proxy.pid"
  fi
}
pss_kb() {  # summed proportional resident set of the side's processes
  local t=0 p v
  for p in $(pids_of "$1"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    t=$((t + ${v:-0}))
  done
  echo $t
}
cpu_ticks() {  # user+system clock ticks of the side's processes (all their threads)
  local t=0 p
  for p in $(pids_of "$1"); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo $t
}
port_of() { [[ $1 == nginx ]] && echo 18443 || echo 18444; }
HZ=$(getconf CLK_TCK)

# Warm both sides (TLS, upstream pools) before the first measured run.
for side in nginx panel-proxy; do
  taskset -c "$LOAD_CPUS" "$LOAD" -tls -port "$(port_of $side)" -path /api/x -c 100 -t "$LOAD_N" -d 2 > /dev/null
done
sleep 2

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print 0; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

echo "fronts on cores $FRONT_CPUS, backend on $BACKEND_CPUS, load on $LOAD_CPUS; $ROUNDS rounds of ${DURATION}s; load:$(uptime | sed 's/.*load average//')"
declare -A RES M V
for c in $CONNS; do
  for ((r = 1; r <= ROUNDS; r++)); do
    # ABAB: the side that goes first alternates with the round.
    if ((r % 2)); then order="nginx panel-proxy"; else order="panel-proxy nginx"; fi
    for side in $order; do
      idle=$(pss_kb $side)
      t0=$(cpu_ticks $side)
      taskset -c "$LOAD_CPUS" "$LOAD" -tls -port "$(port_of $side)" -path /api/x -c "$c" -t "$LOAD_N" \
        -d "$DURATION" > "$W/out" &
      lp=$!
      if [[ -n ${PERF_OUT:-} && $side == panel-proxy && ! -e $PERF_OUT ]]; then
        # A profile of the first panel-proxy run (perf report -i PERF_OUT).
        perf record -q -F 999 -g -p "$(cat "$W/proxy.pid")" -o "$PERF_OUT" -- sleep $((DURATION - 2)) \
          > /dev/null 2>&1 &
      fi
      peak=$idle
      while kill -0 $lp 2>/dev/null; do
        v=$(pss_kb $side); ((v > peak)) && peak=$v
        sleep 0.25
      done
      wait $lp
      t1=$(cpu_ticks $side)
      read -r _ reqs _ _ _ rps _ p50 _ p99 _ errs < "$W/out"
      sleep "$SETTLE"
      after=$(pss_kb $side)
      cpu_us=$(awk -v t=$((t1 - t0)) -v hz="$HZ" -v n="$reqs" 'BEGIN {printf "%.1f", n ? t * 1e6 / hz / n : 0}')
      printf '  c=%-5s round %d %-11s %7.0f req/s  p50 %6.2f ms  p99 %7.2f ms  cpu %6s us/req  pss idle %6d kB peak %7d kB after %6d kB  errors %s\n' \
        "$c" "$r" "$side" "$rps" "$p50" "$p99" "$cpu_us" "$idle" "$peak" "$after" "$errs"
      RES[$c,$side,rps]+="$rps "; RES[$c,$side,p99]+="$p99 "; RES[$c,$side,cpu]+="$cpu_us "
      RES[$c,$side,idle]+="$idle "; RES[$c,$side,peak]+="$peak "; RES[$c,$side,after]+="$after "
    done
  done
done

echo "== medians (load:$(uptime | sed 's/.*load average//'))"
printf '%-6s %-11s %9s %9s %10s %10s %10s %10s\n' conns side "req/s" "p99 ms" "cpu us/req" "idle kB" "peak kB" "after kB"
for c in $CONNS; do
  for side in nginx panel-proxy; do
    for k in rps p99 cpu idle peak after; do
      M[$k]=$(echo ${RES[$c,$side,$k]} | tr ' ' '\n' | median)
    done
    printf '%-6s %-11s %9.0f %9.2f %10.1f %10d %10d %10d\n' "$c" "$side" "${M[rps]}" "${M[p99]}" "${M[cpu]}" \
      "${M[idle]}" "${M[peak]}" "${M[after]}"
    for k in rps p99 cpu; do V[$side,$k]=${M[$k]}; done
  done
  awk -v a="${V[panel-proxy,rps]}" -v b="${V[nginx,rps]}" -v pa="${V[panel-proxy,p99]}" -v pb="${V[nginx,p99]}" \
    -v ca="${V[panel-proxy,cpu]}" -v cb="${V[nginx,cpu]}" -v c="$c" \
    'BEGIN {printf "%-6s ratio panel-proxy/nginx: req/s %.2fx  p99 %.2fx  cpu/req %.2fx\n", c, a / b, pa / pb, ca / cb}'
done

echo "== panel-proxy log: $(wc -l < "$W/proxy.log") lines; the last 3:"
tail -n 3 "$W/proxy.log" | cut -c1-300

echo "== 100 MB through panel-proxy"
P=$(cat "$W/proxy.pid")
echo "resident before the download: $(awk '/VmRSS/ {print $2}' /proc/$P/status) kB"
curl -sk -o /dev/null -w 'status %{http_code} bytes %{size_download} time %{time_total}s\n' https://127.0.0.1:18444/big &
CURL=$!
PEAK=0
while kill -0 $CURL 2>/dev/null; do
  HWM=$(awk '/VmRSS/ {print $2}' /proc/$P/status)
  ((HWM > PEAK)) && PEAK=$HWM
  sleep 0.05
done
wait $CURL
echo "peak resident during the download: ${PEAK} kB"
kill -TERM "$P"
START=$(date +%s.%N)
wait "$P" && echo "SIGTERM: exit 0 after $(echo "$(date +%s.%N) - $START" | bc) s"
rm -f "$W/proxy.pid"

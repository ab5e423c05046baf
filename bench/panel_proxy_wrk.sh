#!/bin/bash
# Load driver: the panel front against nginx as a TLS reverse proxy, both in front of the same
# loopback backend (nginx answering a small page, and a 100 MB file for the streaming figure).
# Usage (root): bench/panel_proxy_wrk.sh BUILD_DIR   (an unsanitized build of quillmar-agent)
# Runs in a private mount namespace: /etc/quillmar is a tmpfs there.
set -euo pipefail
BUILD=${1:?build dir}
AGENT=$(realpath "$BUILD/cmd/quillmar-agent/quillmar-agent")
if [[ -z "${QM_IN_NS:-}" ]]; then
  exec unshare -m env QM_IN_NS=1 "$0" "$@"
fi
mount -t tmpfs tmpfs /etc/quillmar 2>/dev/null || { mkdir -p /etc/quillmar; mount -t tmpfs tmpfs /etc/quillmar; }
ulimit -n 20000
W=$(mktemp -d)
chmod 755 "$W"
trap 'kill $(cat "$W"/*.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$W"' EXIT
mkdir -p "$W/www/api"
printf 'hello from the backend\n' > "$W/www/api/x"
head -c 100000000 /dev/zero > "$W/www/big"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$W/key.pem" -out "$W/cert.pem" 2>/dev/null
mkdir -p /etc/quillmar/ssl/127.0.0.1
cp "$W/cert.pem" /etc/quillmar/ssl/127.0.0.1/fullchain.pem
cp "$W/key.pem" /etc/quillmar/ssl/127.0.0.1/privkey.pem
cat > "$W/nginx.conf" <<NGINX
worker_processes 6;
pid $W/nginx.pid;
error_log $W/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  upstream backend { server 127.0.0.1:18080; keepalive 64; }
  server { listen 127.0.0.1:18080; root $W/www; keepalive_requests 100000; }
  server {
    listen 127.0.0.1:18443 ssl;
    ssl_certificate $W/cert.pem; ssl_certificate_key $W/key.pem;
    keepalive_requests 100000;
    location / {
      proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$remote_addr;
    }
  }
}
NGINX
taskset -c 2-7 nginx -c "$W/nginx.conf"
taskset -c 2-7 "$AGENT" panel-proxy -listen 127.0.0.1:18444 -backend http://127.0.0.1:18080 \
  -ip 127.0.0.1 -role both -pma-state "" -terminal "" 2> "$W/proxy.log" &
echo $! > "$W/proxy.pid"
sleep 1
for target in "nginx https://127.0.0.1:18443/api/x" "panel-proxy https://127.0.0.1:18444/api/x"; do
  set -- $target
  echo "== $1"
  taskset -c 2-7 wrk -t4 -c1000 -d15s --latency "$2" | grep -E "Requests/sec|99%|50%|Socket errors|Non-2xx"
done
echo "== 100 MB through panel-proxy"
echo "resident before the download: $(awk '/VmRSS/ {print $2}' /proc/$(cat "$W/proxy.pid")/status) kB"
curl -sk -o /dev/null -w 'status %{http_code} bytes %{size_download} time %{time_total}s\n' https://127.0.0.1:18444/big &
CURL=$!
PEAK=0
while kill -0 $CURL 2>/dev/null; do
  HWM=$(awk '/VmRSS/ {print $2}' /proc/$(cat "$W/proxy.pid")/status)
  (( HWM > PEAK )) && PEAK=$HWM
  sleep 0.05
done
wait $CURL
echo "peak resident during the download: ${PEAK} kB (VmHWM $(awk '/VmHWM/ {print $2}' /proc/$(cat "$W/proxy.pid")/status) kB)"
kill -TERM "$(cat "$W/proxy.pid")"
START=$(date +%s.%N)
wait "$(cat "$W/proxy.pid")" && echo "SIGTERM: exit 0 after $(echo "$(date +%s.%N) - $START" | bc) s"

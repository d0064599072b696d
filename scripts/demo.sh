#!/usr/bin/env bash
# The local demo: builds the agent and starts, on this machine only,
#   - the development gateway (TLS 1.3, certificate from a private CA made here),
#   - nginx serving a small site as the local target,
#   - the agent with a demo configuration in .demo/ (identity set, one tunnel).
# Only the demo's processes trust the private CA (through SSL_CERT_FILE).
# Ctrl-C stops everything it started. Run as root on Debian 12:
#   bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
demo="$root/.demo"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vortlin-links-agent vortlin-devgateway

# A previous run that was killed hard may have left processes behind.
for pidfile in "$demo"/run/*.pid; do
  [ -f "$pidfile" ] || continue
  kill "$(cat "$pidfile")" 2>/dev/null || true
  rm -f "$pidfile"
done
mkdir -p "$demo"/{pki,site,run,agent,nginx}

# Private CA and the gateway's certificate (made once, reused by later runs).
if [ ! -f "$demo/pki/gateway.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=Vortlin Links demo CA" -keyout "$demo/pki/ca.key" -out "$demo/pki/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=localhost" -keyout "$demo/pki/gateway.key" -out "$demo/pki/gateway.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$demo/pki/ext.cnf"
  openssl x509 -req -in "$demo/pki/gateway.csr" -CA "$demo/pki/ca.pem" -CAkey "$demo/pki/ca.key" \
    -CAcreateserial -days 825 -extfile "$demo/pki/ext.cnf" -out "$demo/pki/gateway.pem" 2>/dev/null
fi

# The agent's identity, known to the gateway.
if [ ! -f "$demo/agent/token" ]; then
  openssl rand -hex 24 > "$demo/agent/token"
fi
token=$(cat "$demo/agent/token")
echo "demo-agent $token" > "$demo/tokens"

# The local site, served by nginx on loopback.
cat > "$demo/site/index.html" <<'HTML'
<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Servicio local de demostración</title>
<style>body{font-family:system-ui,sans-serif;max-width:40rem;margin:4rem auto;color:#1d2939}
code{background:#f2f4f7;padding:.1rem .3rem;border-radius:4px}</style></head>
<body><h1>Hola desde el servicio local</h1>
<p>Esta página la sirve nginx en <code>127.0.0.1:8081</code>. La ves a través de la pasarela
de desarrollo y del agente Vortlin Links.</p></body></html>
HTML
cat > "$demo/nginx/nginx.conf" <<NGINX
worker_processes 1;
pid $demo/run/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 256; }
http {
  access_log $demo/nginx/access.log;
  client_body_temp_path $demo/nginx/tmp;
  proxy_temp_path $demo/nginx/tmp;
  fastcgi_temp_path $demo/nginx/tmp;
  uwsgi_temp_path $demo/nginx/tmp;
  scgi_temp_path $demo/nginx/tmp;
  types { text/html html; }
  server {
    listen 127.0.0.1:8081;
    root $demo/site;
  }
}
NGINX
mkdir -p "$demo/nginx/tmp"

# The agent's configuration; rewritten each run so the demo always starts the same way.
cat > "$demo/agent/config.json" <<JSON
{
  "name": "Demo en este equipo",
  "agent_id": "demo-agent",
  "server": "127.0.0.1:7001",
  "server_name": "localhost",
  "token": "$token",
  "admin_listen": "127.0.0.1:7075",
  "tls": true,
  "tunnels": [
    {
      "name": "Sitio de demostración",
      "subdomain": "demo",
      "local_host": "http://127.0.0.1:8081",
      "local_port": 0,
      "enabled": true
    }
  ]
}
JSON
chmod 600 "$demo/agent/config.json"

pids=()
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "Stopping the demo..."
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$demo/run/nginx.pid" ] && kill "$(cat "$demo/run/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -f "$demo"/run/*.pid
}
trap cleanup INT TERM EXIT

nginx -c "$demo/nginx/nginx.conf"

build/vortlin-devgateway -agents 127.0.0.1:7001 -public 127.0.0.1:8000 -tokens "$demo/tokens" \
  -cert "$demo/pki/gateway.pem" -key "$demo/pki/gateway.key" > "$demo/gateway.log" 2>&1 &
pids+=($!); echo $! > "$demo/run/gateway.pid"

SSL_CERT_FILE="$demo/pki/ca.pem" build/vortlin-links-agent -config "$demo/agent/config.json" &
pids+=($!); echo $! > "$demo/run/agent.pid"

# Wait until the tunnel carries traffic, then say where to look.
for _ in $(seq 1 100); do
  if curl -fsS -o /dev/null http://demo.localhost:8000/ 2>/dev/null; then break; fi
  sleep 0.2
done
cat <<TEXT

  Vortlin Links demo is running.
    Admin page:      http://127.0.0.1:7075/
    Public address:  http://demo.localhost:8000/   (try: curl http://demo.localhost:8000/)
    Gateway log:     $demo/gateway.log
  Press Ctrl-C to stop everything.

TEXT
wait

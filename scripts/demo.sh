#!/usr/bin/env bash
# The local demo: builds the agent and starts, on this machine only,
#   - the development gateway (TLS 1.3, certificate from a private CA made here),
#   - nginx serving a small site as the local target,
#   - the agent with a demo configuration in .demo/ (identity set, one tunnel).
# Only the demo's processes trust the private CA (through SSL_CERT_FILE).
# Ctrl-C stops everything it started; a second run needs no cleanup.
# Run as root on Debian 12 (missing packages are installed):
#   bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
demo="$root/.demo"
build="$root/build-demo"
gateway_agents=127.0.0.1:7001
public_port=8000
site_port=8081
admin=127.0.0.1:7075

mkdir -p "$demo"/{pki,site,run,agent,nginx/tmp}

# A previous run that was killed hard may have left processes behind: stop
# them and wait until they are gone, so that their ports are free again.
# Checked before the minutes of installing and building.
for pidfile in "$demo"/run/*.pid; do
  [ -f "$pidfile" ] || continue
  pid=$(cat "$pidfile")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
done

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in "${gateway_agents##*:}" "$public_port" "$site_port" "${admin##*:}"; do
  if port_in_use "$port"; then
    echo "Port $port on 127.0.0.1 is already in use by another program; the demo needs" \
         "ports ${gateway_agents##*:}, $public_port, $site_port and ${admin##*:} free." >&2
    exit 1
  fi
done

# Only what the demo needs (scripts/debian-packages.txt, purposes build and
# demo); scripts/install-deps.sh installs the rest of the development tools.
source scripts/lib/apt.sh
install_packages_for build demo

# The agent as shipped: a trimmed libcurl linked in (built from Debian's curl
# source on the first run, a few minutes, then cached). Should that fail, the
# demo still runs, with the system's shared libcurl, and says so where it
# cannot be missed: here and again beside the addresses.
echo "Preparing the trimmed libcurl (scripts/build-linux-curl.sh) ..."
if curl_prefix=$(bash scripts/build-linux-curl.sh); then
  curl_option=-DVORTLIN_CURL_PREFIX="$curl_prefix"
  curl_used="bundled, from Debian's curl source ($curl_prefix)"
else
  curl_option=-DVORTLIN_CURL_PREFIX=
  curl_used="THE SYSTEM'S SHARED LIBCURL (fallback: the bundled one could not be built, see above)"
  cat >&2 <<'TEXT'

  ************************************************************************
  WARNING: the trimmed libcurl could not be built (see the lines above).
  The demo goes on with the system's shared libcurl: it works, but it is
  not the agent as shipped and uses more memory.
  ************************************************************************

TEXT
fi
echo "Building the agent and the development gateway in $build ..."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORTLIN_BUILD_TESTS=OFF -DVORTLIN_BUILD_BENCH=OFF "$curl_option" -DVORTLIN_LEAN_LINK=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target vortlin-links-agent vortlin-devgateway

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
cat > "$demo/site/index.html" <<HTML
<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Servicio local de demostración</title>
<style>body{font-family:system-ui,sans-serif;max-width:40rem;margin:4rem auto;color:#1d2939}
code{background:#f2f4f7;padding:.1rem .3rem;border-radius:4px}</style></head>
<body><h1>Hola desde el servicio local</h1>
<p>Esta página la sirve nginx en <code>127.0.0.1:$site_port</code>. La ves a través de la pasarela
de desarrollo y del agente Vortlin Links.</p></body></html>
HTML
# Workers run as the invoking user, so a checkout under a private home folder
# (e.g. /root) is readable; nginx only warns about "user" when not root.
cat > "$demo/nginx/nginx.conf" <<NGINX
user $(id -un) $(id -gn);
worker_processes 1;
daemon on;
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
  charset utf-8;
  server {
    listen 127.0.0.1:$site_port;
    root $demo/site;
  }
}
NGINX

# The agent's configuration; rewritten each run so the demo always starts the same way.
cat > "$demo/agent/config.json" <<JSON
{
  "name": "Demo en este equipo",
  "agent_id": "demo-agent",
  "server": "$gateway_agents",
  "server_name": "localhost",
  "token": "$token",
  "admin_listen": "$admin",
  "tls": true,
  "tunnels": [
    {
      "name": "Sitio de demostración",
      "subdomain": "demo",
      "local_host": "http://127.0.0.1:$site_port",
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
  # nginx's master is not our child: wait until it has removed its pid file.
  for _ in $(seq 1 50); do [ -f "$demo/run/nginx.pid" ] || break; sleep 0.1; done
  rm -f "$demo"/run/*.pid
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# nginx's own start-up words (the "user" warning when not root) go to a file,
# shown when it does not start.
if ! nginx -e "$demo/nginx/error.log" -c "$demo/nginx/nginx.conf" 2>"$demo/nginx/start.log"; then
  echo "nginx did not start (Debian's nginx-light: bash scripts/install-deps.sh demo):" >&2
  cat "$demo/nginx/start.log" >&2
  exit 1
fi

"$build/vortlin-devgateway" -agents "$gateway_agents" -public "127.0.0.1:$public_port" -tokens "$demo/tokens" \
  -cert "$demo/pki/gateway.pem" -key "$demo/pki/gateway.key" > "$demo/gateway.out" 2> "$demo/gateway.log" &
pids+=($!); echo $! > "$demo/run/gateway.pid"
# The gateway prints its "listening" line once it accepts agents; starting the
# agent before that would only show a refused first connect.
for _ in $(seq 1 100); do
  grep -q "^listening" "$demo/gateway.out" 2>/dev/null && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "The gateway did not start; see $demo/gateway.log." >&2; exit 1; }
  sleep 0.1
done

SSL_CERT_FILE="$demo/pki/ca.pem" "$build/vortlin-links-agent" -config "$demo/agent/config.json" &
pids+=($!); echo $! > "$demo/run/agent.pid"

# Wait until the tunnel carries traffic, then say where to look.
ready=no
for _ in $(seq 1 150); do
  if curl -fsS -o /dev/null "http://demo.localhost:$public_port/" 2>/dev/null; then ready=yes; break; fi
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { echo "A demo process ended early; see $demo/gateway.log and the lines above." >&2; exit 1; }
  done
  sleep 0.2
done
if [ "$ready" != yes ]; then
  echo "The tunnel did not come up within 30 s; see $demo/gateway.log and the agent's lines above." >&2
  exit 1
fi
cat <<TEXT

  Vortlin Links demo is running.
    Admin page:      http://$admin/   (read-only; to edit, log in with:
                     $build/vortlin-links-agent -config $demo/agent/config.json open)
    Public address:  http://demo.localhost:$public_port/   (try: curl http://demo.localhost:$public_port/)
    Gateway log:     $demo/gateway.log
    libcurl:         $curl_used
  Press Ctrl-C to stop everything.

TEXT
wait

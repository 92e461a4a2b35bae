#!/usr/bin/env bash
# Throwaway PostgreSQL and Redis servers on loopback for the tests.
#   scripts/services.sh start              starts them and writes $VELQUIN_SERVICES_DIR/env
#   scripts/services.sh restart postgres   fast shutdown of PostgreSQL, then a start
#   scripts/services.sh restart redis      the plain Redis, its data saved and loaded again
#   scripts/services.sh stop               stops them and removes their files
# The env file exports the connection settings the test suites read, and what
# a test needs to restart a server (this script and the services directory).
set -euo pipefail

dir="${VELQUIN_SERVICES_DIR:-/tmp/velquin-services}"
pg_port="${VELQUIN_PG_PORT:-55432}"
redis_port="${VELQUIN_REDIS_PORT:-56379}"
redis_tls_port="${VELQUIN_REDIS_TLS_PORT:-56380}"
pg_password="${VELQUIN_PG_PASSWORD:-velquin-test-password}"

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)

as_postgres() {
  if [ "$(id -u)" = "0" ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

wait_for() {  # command... ; up to 30 s
  for _ in $(seq 1 150); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

make_certs() {
  local tls="$dir/tls"
  mkdir -p "$tls"
  cd "$tls"
  # A CA and a server certificate for localhost and 127.0.0.1; a second CA that
  # signed nothing the server holds; a server certificate for another name.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velquin test CA" \
    -keyout ca.key -out ca.crt 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velquin other CA" \
    -keyout other-ca.key -out other-ca.crt 2>/dev/null
  local name san
  for name in server wrongname; do
    if [ "$name" = server ]; then san="DNS:localhost,IP:127.0.0.1"; else san="DNS:other.invalid"; fi
    openssl req -newkey rsa:2048 -nodes -subj "/CN=${name}" -keyout "$name.key" -out "$name.csr" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile "$name.ext" -out "$name.crt" 2>/dev/null
  done
  chmod 644 ./*.key
  cd - >/dev/null
}

pg_start() {
  as_postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 \
    -o "-p $pg_port -c listen_addresses=127.0.0.1 -k $dir/pg -c fsync=off -c max_connections=200" start >/dev/null
}

# Answers PONG, not an error such as LOADING while it reads its snapshot.
redis_ready() {
  [ "$(redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>/dev/null)" = PONG ]
}

# The plain Redis: no snapshots of its own, so that only a restart saves one
# (in $dir, loaded at the next start).
redis_start() {
  redis-server --port "$redis_port" --bind 127.0.0.1 --daemonize yes --save '' --appendonly no \
    --dir "$dir" --pidfile "$dir/redis.pid" --logfile "$dir/redis.log"
  wait_for redis_ready
}

restart() {
  case "${1:-}" in
    postgres)
      as_postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -m fast -w -t 60 stop >/dev/null
      pg_start
      ;;
    redis)
      redis-cli -h 127.0.0.1 -p "$redis_port" shutdown save >/dev/null 2>&1 || true
      local pid
      pid=$(cat "$dir/redis.pid" 2>/dev/null || true)
      if [ -n "$pid" ]; then
        for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
      fi
      redis_start
      ;;
    *) usage ;;
  esac
}

usage() {
  echo "usage: $0 start|stop|restart postgres|restart redis" >&2
  exit 2
}

start() {
  stop >/dev/null 2>&1 || true
  mkdir -p "$dir"
  chmod 755 "$dir"
  make_certs

  # PostgreSQL, run as the postgres user on a private directory and port.
  mkdir -p "$dir/pg"
  chown postgres "$dir/pg" 2>/dev/null || true
  printf '%s\n' "$pg_password" > "$dir/pg.pw"
  chmod 644 "$dir/pg.pw"
  as_postgres "$pg_bin/initdb" -D "$dir/pg/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 --pwfile="$dir/pg.pw" >"$dir/pg-init.log" 2>&1
  pg_start
  as_postgres "$pg_bin/psql" -h "$dir/pg" -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -q \
    -c "CREATE DATABASE velquin_test" >/dev/null

  # Redis: a plain port, a TLS port with the server certificate, and a TLS port
  # whose certificate names another host.
  local tls="$dir/tls"
  redis_start
  redis-server --port 0 --tls-port "$redis_tls_port" --bind 127.0.0.1 --daemonize yes --save '' \
    --appendonly no --dir "$dir" --pidfile "$dir/redis-tls.pid" --logfile "$dir/redis-tls.log" \
    --tls-cert-file "$tls/server.crt" --tls-key-file "$tls/server.key" --tls-ca-cert-file "$tls/ca.crt" \
    --tls-auth-clients no
  redis-server --port 0 --tls-port "$((redis_tls_port + 1))" --bind 127.0.0.1 --daemonize yes --save '' \
    --appendonly no --dir "$dir" --pidfile "$dir/redis-wrongname.pid" --logfile "$dir/redis-wrongname.log" \
    --tls-cert-file "$tls/wrongname.crt" --tls-key-file "$tls/wrongname.key" --tls-ca-cert-file "$tls/ca.crt" \
    --tls-auth-clients no
  wait_for redis-cli --tls --cacert "$tls/ca.crt" -h 127.0.0.1 -p "$redis_tls_port" ping

  cat > "$dir/env" <<ENV
export VELQUIN_PG_CONN='host=127.0.0.1 port=$pg_port dbname=velquin_test user=postgres password=$pg_password'
export VELQUIN_PG_PORT=$pg_port
export VELQUIN_REDIS_HOST=127.0.0.1
export VELQUIN_REDIS_PORT=$redis_port
export VELQUIN_REDIS_TLS_PORT=$redis_tls_port
export VELQUIN_REDIS_WRONGNAME_TLS_PORT=$((redis_tls_port + 1))
export VELQUIN_TLS_DIR=$tls
export VELQUIN_SERVICES_DIR=$dir
export VELQUIN_SERVICES_SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
ENV
  echo "services: PostgreSQL on 127.0.0.1:$pg_port, Redis on 127.0.0.1:$redis_port (TLS $redis_tls_port)"
}

stop() {
  for pidfile in "$dir"/redis*.pid; do
    [ -f "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  if [ -f "$dir/pg/data/postmaster.pid" ]; then
    as_postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  restart) restart "${2:-}" ;;
  *) usage ;;
esac

#!/usr/bin/env bash
# Store throughput beside what the servers do natively with the same rows:
# 100,000 rows of 3 KB in batches of 10,000.
#   velquin Redis store   vs  redis-benchmark, one connection, pipelined HSET / HGET
#   velquin PG store      vs  psql COPY of the same table layout, in and out
# usage: bench/stores/run_store_bench.sh [path to velquin_bench_stores]
# Needs the servers of scripts/services.sh; prints figures, never fails a build.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../../build-bench/bench/stores/velquin_bench_stores}"
env_file="${VELQUIN_SERVICES_DIR:-/tmp/velquin-services}/env"
rows=100000
bytes=3072
batch=10000

if [ ! -x "$bin" ]; then echo "store bench: $bin not built (make bench)"; exit 0; fi
if [ ! -f "$env_file" ]; then echo "store bench: no servers ($env_file); run scripts/services.sh start"; exit 0; fi
# shellcheck disable=SC1090
. "$env_file"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

declare -A ours native
while read -r store op n seconds per_second; do
  ours["$store $op"]=$per_second
done < <("$bin" redis "host:$VELQUIN_REDIS_HOST,port:$VELQUIN_REDIS_PORT,db:0" $rows $bytes $batch 2>/dev/null
         "$bin" postgres "$VELQUIN_PG_CONN" $rows $bytes $batch 2>/dev/null)

# Redis: the same number of 3 KB HSETs and HGETs, pipelined batch-deep on one connection.
value="$(head -c $bytes /dev/zero | tr '\0' x)"
hash="velquin:bench:native"
redis_rps() {  # command args...
  redis-benchmark -h "$VELQUIN_REDIS_HOST" -p "$VELQUIN_REDIS_PORT" -c 1 -n $rows -P $batch \
    -r $rows --csv "$@" 2>/dev/null | tail -n 1 | awk -F'","' '{ printf "%.0f", $2 }'
}
native["redis push"]=$(redis_rps hset "$hash" "f:__rand_int__" "$value")
native["redis fetch"]=$(redis_rps hget "$hash" "f:__rand_int__")
redis-cli -h "$VELQUIN_REDIS_HOST" -p "$VELQUIN_REDIS_PORT" del "$hash" >/dev/null

# PostgreSQL: COPY the same layout (primary key included) in and back out.
python3 "$here/pg_copy_rows.py" $rows $bytes 77 > "$work/rows.bin"
psql "$VELQUIN_PG_CONN" -q -v ON_ERROR_STOP=1 \
  -c 'DROP TABLE IF EXISTS velquin_bench_native' \
  -c 'CREATE TABLE velquin_bench_native (key VARCHAR(255) NOT NULL, value BYTEA NOT NULL, index_name BIGINT NOT NULL, PRIMARY KEY (key, index_name))'
start=$(now)
psql "$VELQUIN_PG_CONN" -q -c "\\copy velquin_bench_native FROM '$work/rows.bin' WITH (FORMAT binary)"
native["postgres push"]=$(rate $rows "$(elapsed "$start" "$(now)")")
start=$(now)
psql "$VELQUIN_PG_CONN" -q -c 'COPY (SELECT value FROM velquin_bench_native WHERE index_name = 77) TO STDOUT WITH (FORMAT binary)' > /dev/null
native["postgres fetch"]=$(rate $rows "$(elapsed "$start" "$(now)")")
psql "$VELQUIN_PG_CONN" -q -c 'DROP TABLE velquin_bench_native'

printf '%-9s %-6s %14s %14s %7s   (%d rows of %d bytes, batches of %d; target ratio >= 0.50)\n' \
  store op "velquin rows/s" "native rows/s" ratio $rows $bytes $batch
for key in "redis push" "redis fetch" "postgres push" "postgres fetch"; do
  o="${ours[$key]:-0}"
  n="${native[$key]:-0}"
  ratio=$(awk -v o="$o" -v n="$n" 'BEGIN { if (n > 0) printf "%.2f", o / n; else print "n/a" }')
  read -r store op <<< "$key"
  printf '%-9s %-6s %14s %14s %7s\n' "$store" "$op" "$o" "$n" "$ratio"
done
exit 0

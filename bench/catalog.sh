#!/usr/bin/env bash
# A call bound by the store: GetScenariosCatalog over REST with 50 public
# scenarios (wrk, 64 connections) against pgbench running the catalog's own
# SELECT on the same database with as many clients and connections.
#   bench/catalog.sh build/release
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_database
psql -q "$BENCH_URL" >/dev/null <<'SQL'
INSERT INTO users (username, email, password_hash) VALUES ('bench', 'bench@example.org', 'x');
INSERT INTO scenarios (name, author_id, description, image, status, published_at)
SELECT 'Сценарий ' || n, (SELECT id FROM users WHERE username = 'bench'), 'Описание сценария номер ' || n,
       'http://files.test/' || n || '.png', 'public', NOW()
FROM generate_series(1, 50) AS n;
SQL
# The statement of the store's GetScenariosByStatus, its parameter filled in.
cat >"$BENCH_TMP/catalog.sql" <<'SQL'
SELECT scenarios.id, scenarios.name, scenarios.description, scenarios.image, users.id, users.username, scenarios.status, scenarios.updated_at, scenarios.created_at, scenarios.published_at FROM scenarios LEFT JOIN users on scenarios.author_id = users.id WHERE scenarios.status = 'public' and is_deleted = FALSE ORDER BY created_at DESC;
SQL
# As many database connections as pgbench has clients.
start_server "pool_max_conns=$CONNECTIONS"
count=$(curl -fs http://127.0.0.1:8090/api/catalog | grep -o '"id"' | wc -l)
[ "$count" -ge 50 ] || { echo "the catalog lists $count scenarios, not 50" >&2; exit 1; }

SECONDS_PER_RUN=1 wrk_run http://127.0.0.1:8090/api/catalog >/dev/null
declare -a w_rate w_p50 w_p99 pg_rate
for _ in $(seq "$ROUNDS"); do
  read -r a b c < <(wrk_run http://127.0.0.1:8090/api/catalog)
  w_rate+=("$a"); w_p50+=("$b"); w_p99+=("$c")
  pg_rate+=("$(pgbench -n -M prepared -c "$CONNECTIONS" -j "$WRK_THREADS" -T "$SECONDS_PER_RUN" \
    -f "$BENCH_TMP/catalog.sql" "$BENCH_URL" 2>/dev/null | awk '/^tps/ { printf "%.0f", $3 }')")
done
rest=$(median "${w_rate[@]}"); p50=$(median "${w_p50[@]}"); p99=$(median "${w_p99[@]}")
pg=$(median "${pg_rate[@]}")

echo "GetScenariosCatalog over REST: $rest req/s (p50 $p50 ms, p99 $p99 ms); pgbench, same SELECT: $pg tx/s"
row "GetScenariosCatalog over REST (50 public), req/s" "$rest" "$pg (pgbench, same SELECT)" "$(ratio "$rest" "$pg")" "≥ 0.70"
row "GetScenariosCatalog p50 / p99, ms" "$p50 / $p99" "" "" ""

#!/usr/bin/env bash
# The game rules' and the game day's migrations were written side by side and
# touch different columns and tables: a database that got the game day's
# first ends with the same schema as one that got them in lexical order.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
: "${HM_TEST_PG:?run with ./dev test}"
work="$(mktemp -d)"
dbs=("mig_order_$$_a" "mig_order_$$_b")
trap 'rm -rf "$work"; for d in "${dbs[@]}"; do psql -X -q "$HM_TEST_PG" -c "drop database if exists $d with (force)"; done' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for d in "${dbs[@]}"; do psql -X -q "$HM_TEST_PG" -c "create database $d"; done
in_order="${HM_TEST_PG/dbname=postgres/dbname=${dbs[0]}}"
reversed="${HM_TEST_PG/dbname=postgres/dbname=${dbs[1]}}"
# Columns with their types, nullability and defaults, indexes and constraints, in a fixed order.
schema() {
  psql -X -At "$1" <<'SQL'
select table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' || coalesce(column_default, '')
  from information_schema.columns where table_schema = 'public' and table_name <> 'schema_migrations'
union all select indexdef from pg_indexes where schemaname = 'public'
union all select conrelid::regclass || ' ' || pg_get_constraintdef(oid) from pg_constraint
  where connamespace = 'public'::regnamespace
order by 1;
SQL
}

first=0002_fair_play.sql second=0003_game_day.sql
mapfile -t files < <(cd "$ROOT/migrations" && ls -- *.sql | LC_ALL=C sort)
"$ROOT/scripts/migrate" "$in_order" "$ROOT/migrations" 2>/dev/null

# Every file in lexical order, but the second of the two before the first, one run each.
mkdir "$work/m"
for f in "${files[@]}"; do
  [ "$f" = "$first" ] && continue
  cp "$ROOT/migrations/$f" "$work/m/"
  "$ROOT/scripts/migrate" "$reversed" "$work/m" 2>/dev/null || fail "$f does not apply without $first"
  if [ "$f" = "$second" ]; then
    cp "$ROOT/migrations/$first" "$work/m/"
    "$ROOT/scripts/migrate" "$reversed" "$work/m" 2>/dev/null || fail "$first does not apply after $second"
  fi
done

diff <(schema "$in_order") <(schema "$reversed") || fail "the schema depends on the order the files came in"
echo "ok: $second before $first, same schema"

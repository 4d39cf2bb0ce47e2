#!/usr/bin/env bash
# The migration runner applies each file once, in lexical order, and stops at
# the first failing file without recording it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
: "${HM_TEST_PG:?run with ./dev test}"
db="mig_$$"
psql -X -q "$HM_TEST_PG" -c "create database $db"
url="${HM_TEST_PG/dbname=postgres/dbname=$db}"
work="$(mktemp -d)"
trap 'cd /; rm -rf "$work"; psql -X -q "$HM_TEST_PG" -c "drop database if exists $db with (force)"' EXIT
mkdir "$work/migrations"
cd "$work"
migrate() { "$ROOT/scripts/migrate" "$url" migrations; }
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "create table a (n int); insert into a values (1);" > migrations/0002_a.sql
echo "create table b (n int);" > migrations/0010_b.sql
migrate 2>/dev/null
[ "$(psql -X -At "$url" -c "select string_agg(version, ',' order by version) from schema_migrations")" = "0002_a,0010_b" ] \
  || fail "both files recorded"

# A second run applies nothing again (a re-run of 0002 would insert a second row).
echo "insert into a values (2);" > migrations/0011_c.sql
migrate 2>/dev/null
[ "$(psql -X -At "$url" -c "select count(*) from a")" = 2 ] || fail "only the new file ran"

# A file name is a version, not SQL: a quote in it is recorded as it is.
echo "insert into a values (3);" > "migrations/0011_d'e.sql"
migrate 2>/dev/null
[ "$(psql -X -At "$url" -c "select count(*) from schema_migrations where version = '0011_d''e'")" = 1 ] \
  || fail "quoted name recorded"

# A failing file leaves no trace, and the runner reports the failure.
printf "insert into a values (4);\nselect broken;\n" > migrations/0012_bad.sql
if migrate 2>/dev/null; then fail "failure reported"; fi
[ "$(psql -X -At "$url" -c "select count(*) from a")" = 3 ] || fail "failed file rolled back"
[ "$(psql -X -At "$url" -c "select count(*) from schema_migrations where version = '0012_bad'")" = 0 ] \
  || fail "failed file not recorded"

# Without arguments: DATABASE_URL, and migrations/ beside the script (the installed layout).
rm migrations/0012_bad.sql
echo "insert into a values (5);" > migrations/0013_e.sql
cp "$ROOT/scripts/migrate" "$work/"
DATABASE_URL="$url" "$work/migrate" 2>/dev/null
[ "$(psql -X -At "$url" -c "select count(*) from a")" = 4 ] || fail "defaults used"
if env -u DATABASE_URL "$work/migrate" 2>/dev/null; then fail "no database named is refused"; fi
echo "1 passed, 0 failed"

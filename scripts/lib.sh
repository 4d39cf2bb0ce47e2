# Functions behind ./dev. Sourced with the repository root as the working directory.

PG_BIN=/usr/lib/postgresql/15/bin
# Ports of the local stack; the server itself always uses 8080 and 8090.
declare -A PG_PORT=([dev]=${HM_DEV_PG_PORT:-55432} [test]=${HM_TEST_PG_PORT:-55433})
declare -A STACK_DIR=([dev]=.dev [test]=.dev-test)

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Runs a command as the owner of the database files: PostgreSQL refuses root.
as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

hm_setup() {
  local missing=()
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < scripts/packages.txt
  # Node.js may come from elsewhere with npm inside; Debian's packages only when it is absent.
  command -v npm >/dev/null || missing+=(nodejs npm)
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [ -f package-lock.json ]; then
    if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
      say "installing npm packages"
      npm ci --no-audit --no-fund --loglevel=error >/dev/null
    fi
  fi
}

hm_build() {
  local preset="$1"
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  say "building ($preset)"
  cmake --build --preset "$preset"
}

# ---- PostgreSQL ----

pg_start() {
  local which="$1" dir="$ROOT/${STACK_DIR[$1]}/pg" port="${PG_PORT[$1]}"
  mkdir -p "$dir/run"
  [ "$(id -u)" = 0 ] && chown -R postgres:postgres "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg "$PG_BIN/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  fi
  as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 start \
    -o "-p $port -k $dir/run -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" >/dev/null \
    || { tail -20 "$dir/postgres.log" >&2; die "PostgreSQL did not start"; }
  head -1 "$dir/data/postmaster.pid" > "$dir/pid"
}

pg_stop() {
  local dir="$ROOT/${STACK_DIR[$1]}/pg"
  [ -f "$dir/pid" ] || return 0
  local pid; pid="$(cat "$dir/pid")"
  if kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true   # fast shutdown
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid"
}

pg_admin_url() { echo "host=127.0.0.1 port=${PG_PORT[$1]} user=postgres dbname=postgres"; }

hm_migrate() {
  local url="$1"
  psql -X -q "$url" -v ON_ERROR_STOP=1 -c \
    "create table if not exists schema_migrations (version text primary key, applied_at timestamptz not null default now())" >/dev/null
  local applied; applied="$(psql -X -At "$url" -c "select version from schema_migrations")"
  local f v
  for f in $(ls migrations/*.sql 2>/dev/null | LC_ALL=C sort); do
    v="$(basename "$f" .sql)"
    grep -qxF "$v" <<<"$applied" && continue
    say "migration $v"
    psql -X -q "$url" -1 -v ON_ERROR_STOP=1 -f "$f" \
      -c "insert into schema_migrations (version) values ('$v')" >/dev/null
  done
}

# ---- the stack ----

STACK_STARTED=()

hm_stack_down() {
  local which="$1"
  pg_stop "$which"
}

hm_stack_up() {
  local which="$1" dir="$ROOT/${STACK_DIR[$1]}"
  if [ "$which" = test ]; then
    hm_stack_down test
    rm -rf "$dir"
  fi
  mkdir -p "$dir"
  say "starting the $which stack in ${STACK_DIR[$which]}/"
  pg_start "$which"
  STACK_STARTED+=("$which")
  local admin; admin="$(pg_admin_url "$which")"
  if [ "$which" = test ]; then
    # Each test binary copies this template into a database of its own.
    psql -X -q "$admin" -c "create database hm_template" >/dev/null
    hm_migrate "${admin/dbname=postgres/dbname=hm_template}"
    psql -X -q "$admin" -c "alter database hm_template is_template true allow_connections false" >/dev/null
    cat > "$dir/env" <<ENV
export HM_TEST_PG='$admin'
export HM_TEST_TEMPLATE=hm_template
ENV
  else
    psql -X -At "$admin" -c "select 1 from pg_database where datname = 'hollowmark'" | grep -q 1 \
      || psql -X -q "$admin" -c "create database hollowmark" >/dev/null
    hm_migrate "${admin/dbname=postgres/dbname=hollowmark}"
    [ -f "$dir/jwt_secret" ] || (umask 077; openssl rand -hex 32 > "$dir/jwt_secret")
    cat > "$dir/env" <<ENV
export DATABASE_URL='postgres://postgres@127.0.0.1:${PG_PORT[dev]}/hollowmark?sslmode=disable'
export JWT_SECRET='$(cat "$dir/jwt_secret")'
export FILE_PREFIX_DOMAIN='http://localhost:8090/api/files/'
ENV
  fi
}

stop_started() {
  local w
  for w in "${STACK_STARTED[@]}"; do hm_stack_down "$w"; done
  STACK_STARTED=()
}

hm_run() {
  trap stop_started EXIT
  trap 'exit 130' INT TERM
  hm_stack_up dev
  # shellcheck disable=SC1091
  source .dev/env
  say "server: gRPC on :8080, REST on http://localhost:8090/api/, docs on http://localhost:8090/docs/"
  build/dev/cmd/hollowmark_server/hollowmark_server
}

# The test stack for the rest of this script, with its settings loaded.
use_test_stack() {
  trap stop_started EXIT
  hm_stack_up test
  # shellcheck disable=SC1091
  source .dev-test/env
}

hm_test() {
  use_test_stack
  say "running the tests"
  local jobs; jobs="$(nproc)"
  local rc=0
  ctest --test-dir build/dev --output-on-failure -j "$jobs" "$@" || rc=$?
  say "running the fuzz targets"
  ctest --test-dir build/fuzz --output-on-failure -j "$jobs" "$@" || rc=$?
  return "$rc"
}

# ./dev fuzz [SECONDS] [TARGET...]: what a target finds stays in build/fuzz/fuzz/work/.
hm_fuzz() {
  local seconds="${1:-60}"
  shift || true
  bash scripts/fuzz.sh build/fuzz "$seconds" "$@"
}

hm_bench() {
  use_test_stack
  local b
  for b in build/release/bench/*_bench; do
    [ -x "$b" ] || continue
    say "$b"
    "$b"
  done
  say "bench/gateway.sh"
  bash bench/gateway.sh build/release
}

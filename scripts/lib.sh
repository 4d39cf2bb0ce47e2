# Functions behind ./dev. Sourced with the repository root as the working directory.

PG_BIN=/usr/lib/postgresql/15/bin
# Ports of the local stack; the server itself always uses 8080 and 8090.
declare -A PG_PORT=([dev]=${HM_DEV_PG_PORT:-55432} [test]=${HM_TEST_PG_PORT:-55433})
declare -A S3_PORT=([dev]=${HM_DEV_S3_PORT:-4568} [test]=${HM_TEST_S3_PORT:-4569})
# s3rver's built-in account: it answers any other key with InvalidAccessKeyId.
S3_KEYS=S3RVER
S3_BUCKET_NAME=hollowmark
declare -A STACK_DIR=([dev]=.dev [test]=.dev-test)
# The local mail server (maildev): SMTP with implicit TLS, and its web inbox and API.
# Not named SMTP_PORT: that is the server's variable, which sourcing .dev/env
# must be able to export.
declare -A MAIL_SMTP_PORT=([dev]=${HM_DEV_SMTP_PORT:-1465} [test]=${HM_TEST_SMTP_PORT:-1466})
declare -A MAIL_WEB_PORT=([dev]=${HM_DEV_MAIL_WEB_PORT:-1080} [test]=${HM_TEST_MAIL_WEB_PORT:-1081})
# The local CA outlives both stacks (.dev-test/ is wiped on every run).
CA_DIR=.dev/ca
MAIL_USER=hollowmark@localhost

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

# The one migration runner, also shipped in the Debian package.
hm_migrate() { scripts/migrate "$1" migrations; }

# ---- the local CA and the mail server ----

# Makes the local CA once, and the bundle that the server trusts through
# SSL_CERT_FILE: the system's roots plus the local CA, so real servers still verify.
ca_ensure() {
  local ca="$ROOT/$CA_DIR"
  if [ ! -f "$ca/ca.key" ] || [ ! -f "$ca/ca.pem" ]; then
    mkdir -p "$ca"
    (umask 077; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$ca/ca.key" -out "$ca/ca.pem" -days 3650 -subj "/CN=Hollowmark local development CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      >/dev/null 2>&1) || die "cannot make the local CA"
  fi
  local roots=/etc/ssl/certs/ca-certificates.crt
  [ -f "$roots" ] || roots="$(openssl version -d | sed -E 's/^OPENSSLDIR: "(.*)"$/\1/')/cert.pem"
  cat "$roots" "$ca/ca.pem" > "$ca/bundle.pem"
}

# A certificate for localhost and 127.0.0.1 signed by the local CA.
mail_cert() {
  local out="$1" ca="$ROOT/$CA_DIR"
  [ -f "$out/cert.pem" ] && openssl verify -CAfile "$ca/ca.pem" "$out/cert.pem" >/dev/null 2>&1 && return 0
  (umask 077
   openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/key.pem" \
     -out "$out/cert.csr" -subj "/CN=localhost" >/dev/null 2>&1 &&
   openssl x509 -req -in "$out/cert.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" \
     -set_serial "0x$(openssl rand -hex 16)" -days 825 -out "$out/cert.pem" \
     -extfile <(printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" \
       "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth") \
     >/dev/null 2>&1) || die "cannot make the mail server's certificate"
  rm -f "$out/cert.csr"
}

# Waits until 127.0.0.1:port accepts connections while process `pid` lives.
wait_port() {
  local port="$1" pid="$2"
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

mail_start() {
  local which="$1" dir="$ROOT/${STACK_DIR[$1]}/mail"
  mkdir -p "$dir/inbox"
  ca_ensure
  mail_cert "$dir"
  [ -f "$dir/password" ] || (umask 077; openssl rand -hex 24 > "$dir/password")
  # The password goes through the environment, not the command line that ps shows.
  MAILDEV_INCOMING_PASS="$(cat "$dir/password")" node "$ROOT/node_modules/maildev/dist/bin/maildev.js" \
    --smtp "${MAIL_SMTP_PORT[$which]}" --ip 127.0.0.1 --web "${MAIL_WEB_PORT[$which]}" --web-ip 127.0.0.1 \
    --incoming-secure --incoming-cert "$dir/cert.pem" --incoming-key "$dir/key.pem" \
    --incoming-user "$MAIL_USER" --mail-directory "$dir/inbox" >"$dir/maildev.log" 2>&1 &
  echo $! > "$dir/pid"
  local pid; pid="$(cat "$dir/pid")"
  if ! wait_port "${MAIL_SMTP_PORT[$which]}" "$pid" || ! wait_port "${MAIL_WEB_PORT[$which]}" "$pid"; then
    tail -20 "$dir/maildev.log" >&2
    die "the mail server did not start"
  fi
}

# Stops the process whose PID is in DIR/pid: TERM, then KILL after 5 s.
pid_stop() {
  local dir="$1"
  [ -f "$dir/pid" ] || return 0
  local pid; pid="$(cat "$dir/pid")"
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid"
}

mail_stop() { pid_stop "$ROOT/${STACK_DIR[$1]}/mail"; }

mail_password() { cat "$ROOT/${STACK_DIR[$1]}/mail/password"; }

# ---- the object store (s3rver) ----

s3_start() {
  local which="$1" dir="$ROOT/${STACK_DIR[$1]}/s3" port="${S3_PORT[$1]}"
  local url="http://127.0.0.1:$port"
  mkdir -p "$dir/data"
  node_modules/.bin/s3rver -d "$dir/data" -a 127.0.0.1 -p "$port" --no-vhost-buckets --silent \
    </dev/null >"$dir/s3rver.log" 2>&1 &
  echo $! > "$dir/pid"
  wait_port "$port" "$(cat "$dir/pid")" || { tail -20 "$dir/s3rver.log" >&2; die "s3rver did not start on port $port"; }
  # The bucket with the picture of scenarios that have none; the server finds it there.
  curl -s -o /dev/null -X PUT "$url/$S3_BUCKET_NAME"
  if ! curl -sf -o /dev/null -I "$url/$S3_BUCKET_NAME/question.png"; then
    curl -sf -o /dev/null -X PUT -H 'Content-Type: image/png' --data-binary @assets/question.png \
      "$url/$S3_BUCKET_NAME/question.png" || die "cannot put question.png into the object store"
  fi
}

s3_stop() { pid_stop "$ROOT/${STACK_DIR[$1]}/s3"; }

s3_env() {
  cat <<ENV
export S3_HOST='http://127.0.0.1:${S3_PORT[$1]}'
export S3_USER='$S3_KEYS'
export S3_PASSWORD='$S3_KEYS'
export S3_BUCKET='$S3_BUCKET_NAME'
ENV
}

# ---- the stack ----

STACK_STARTED=()

hm_stack_down() {
  local which="$1"
  s3_stop "$which"
  mail_stop "$which"
  pg_stop "$which"
}

hm_stack_up() {
  local which="$1" dir="$ROOT/${STACK_DIR[$1]}"
  if [ "$which" = test ]; then
    hm_stack_down test
    rm -rf "$dir"
  fi
  mkdir -p "$dir"
  # The env file holds secrets: readable by its owner only.
  rm -f "$dir/env"
  say "starting the $which stack in ${STACK_DIR[$which]}/"
  STACK_STARTED+=("$which")
  pg_start "$which"
  mail_start "$which"
  s3_start "$which"
  local admin; admin="$(pg_admin_url "$which")"
  if [ "$which" = test ]; then
    # Each test binary copies this template into a database of its own.
    psql -X -q "$admin" -c "create database hm_template" >/dev/null
    hm_migrate "${admin/dbname=postgres/dbname=hm_template}"
    psql -X -q "$admin" -c "alter database hm_template is_template true allow_connections false" >/dev/null
    (umask 077; cat > "$dir/env") <<ENV
export HM_TEST_PG='$admin'
export HM_TEST_TEMPLATE=hm_template
export HM_TEST_SMTP_HOST=localhost
export HM_TEST_SMTP_PORT=${MAIL_SMTP_PORT[test]}
export HM_TEST_SMTP_USER='$MAIL_USER'
export HM_TEST_SMTP_PASSWORD='$(mail_password test)'
export HM_TEST_MAIL_API='http://127.0.0.1:${MAIL_WEB_PORT[test]}'
export SSL_CERT_FILE='$ROOT/$CA_DIR/bundle.pem'
ENV
    (umask 077; s3_env test >> "$dir/env")
  else
    psql -X -At "$admin" -c "select 1 from pg_database where datname = 'hollowmark'" | grep -q 1 \
      || psql -X -q "$admin" -c "create database hollowmark" >/dev/null
    hm_migrate "${admin/dbname=postgres/dbname=hollowmark}"
    [ -f "$dir/jwt_secret" ] || (umask 077; openssl rand -hex 32 > "$dir/jwt_secret")
    (umask 077; cat > "$dir/env") <<ENV
export DATABASE_URL='postgres://postgres@127.0.0.1:${PG_PORT[dev]}/hollowmark?sslmode=disable'
export JWT_SECRET='$(cat "$dir/jwt_secret")'
export FILE_PREFIX_DOMAIN='http://localhost:8090/api/files/'
export SMTP_HOST=localhost
export SMTP_PORT=${MAIL_SMTP_PORT[dev]}
export SMTP_USER='$MAIL_USER'
export SMTP_PASSWORD='$(mail_password dev)'
export SMTP_TIMEOUT=10s
export SSL_CERT_FILE='$ROOT/$CA_DIR/bundle.pem'
ENV
    (umask 077; s3_env dev >> "$dir/env")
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
  say "mail: what the server sends arrives in the web inbox at http://127.0.0.1:${MAIL_WEB_PORT[dev]}/"
  build/dev/cmd/hollowmark_server/hollowmark_server
}

# Grants "admin" on the dev stack's database, which ./dev run keeps running.
hm_admin_grant() {
  [ -f .dev/env ] || die "there is no dev stack yet: start ./dev run first"
  # shellcheck disable=SC1091
  source .dev/env
  build/dev/tools/hm_admin/hm_admin grant "$1" admin \
    || die "could not grant admin to $1 (is ./dev run running, and has $1 signed up?)"
}

# A game ready to play on the dev stack that ./dev run serves (scripts/demo.mjs).
hm_demo() {
  [ -f .dev/env ] || die "there is no dev stack yet: start ./dev run first"
  # shellcheck disable=SC1091
  source .dev/env
  curl -sf -o /dev/null http://localhost:8090/api/test/ping || die "nothing answers on :8090: start ./dev run first"
  HM_MAIL_API="http://127.0.0.1:${MAIL_WEB_PORT[dev]}" HM_ADMIN=build/dev/tools/hm_admin/hm_admin \
    node scripts/demo.mjs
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

# Every benchmark: the Google Benchmark programs of the release build, then
# each bench/*.sh script; the `row` lines the scripts print (bench/common.bash)
# become one table at the end. BENCH_ONLY=REGEX runs only the matching scripts.
hm_bench() {
  use_test_stack
  local b rows
  rows=$(mktemp)
  if [ -z "${BENCH_ONLY:-}" ]; then
    for b in build/release/bench/*_bench; do
      [ -x "$b" ] || continue
      say "$b"
      "$b"
    done
  fi
  for b in bench/*.sh; do
    [[ "$b" =~ ${BENCH_ONLY:-.} ]] || continue
    say "$b"
    if ! bash "$b" build/release | tee -a "$rows" | { grep -v $'^row\t' || true; }; then say "$b failed"; fi
  done
  say "side by side, each ratio from one run"
  printf '| what | ours | reference | ratio | goal |\n|---|---|---|---|---|\n'
  awk -F'\t' '$1 == "row" { printf "| %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6 }' "$rows"
  rm -f "$rows"
}

# The Debian package of the release build (cmake/packaging.cmake), alone in build/package/.
hm_package() {
  rm -rf build/package
  say "packing build/release"
  cpack -G DEB --config build/release/CPackConfig.cmake -B build/package >/dev/null
  rm -rf build/package/_CPack_Packages
  say "$(ls build/package/*.deb)"
}

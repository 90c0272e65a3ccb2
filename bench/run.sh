#!/usr/bin/env bash
# `make bench`: measures the service side by side with nginx and PostgreSQL on
# this machine and prints one Markdown table (also kept in
# bench/results/latest.md).
#
# Everything runs on 127.0.0.1 from a temp dir of its own: a throw-away
# PostgreSQL, the service, nginx. Each scenario loads the service first and
# then its anchor with the same threads and connections. A scenario that
# fails leaves "error" in its row; the others still run.
#
# Knobs (environment): BENCH_DURATION (s per side, 10), BENCH_THREADS (cores),
# BENCH_CONNS (4 x cores), BENCH_IDLE_CONNS (10000), BENCH_PORT_FIRST (55650,
# 20 ports from there), BENCH_TMPDIR (bench/results/tmp; the 1 GiB files and
# the storage directory live there, so it decides which disk is measured),
# BENCH_ROUNDS (3: rounds of the rate rows that alternate the service and
# its anchor, half the duration each, medians reported; the request log's
# rows take two more), BENCH_DOWNLOAD_ROUNDS (9: rounds of each side of the
# download rows, alternating), BENCH_ONLY (comma-separated scenario functions, e.g. upload,static_file; a
# partial run leaves bench/results/latest.md alone, but for its "Load
# levels" section when load_levels is among them: bench/load_levels.sh has
# that section's own knobs).
set -uo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.." || exit 1
ROOT=$(pwd)
source bench/lib.sh

CORES=$(nproc)
THREADS=${BENCH_THREADS:-$CORES}
CONNS=${BENCH_CONNS:-$((4 * CORES))}
DURATION=${BENCH_DURATION:-10}
ROUNDS=${BENCH_ROUNDS:-3}
# The request log's rows: their target is a few per cent wide.
LOG_ROUNDS=$((ROUNDS + 2))
DOWNLOAD_ROUNDS=${BENCH_DOWNLOAD_ROUNDS:-9}
PAIR_DURATION=$(( DURATION / 2 > 3 ? DURATION / 2 : 3 ))
SCALE_DURATION=$(( DURATION > 5 ? 5 : DURATION ))
IDLE_COUNT=${BENCH_IDLE_CONNS:-10000}
ONLY=${BENCH_ONLY:-}
PORT_FIRST=${BENCH_PORT_FIRST:-55650}
PORT_LAST=$((PORT_FIRST + 19))
BIN=$ROOT/build/skill-marketplace
UNLOGGED_BIN=$ROOT/build/skill-marketplace-unlogged
GIB=1073741824

# ---- set-up ------------------------------------------------------------------

WITH_BENCH=1 timeout 1200 bash scripts/deps.sh || { say "installing the tools failed"; exit 1; }
# Always brought up to date, so the binary measured is the checkout's.
say "building the service"
{ cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null && timeout 1200 cmake --build build -j "$CORES" --target skill-marketplace >/dev/null; } \
  || { say "build failed"; exit 1; }
# The commit the measured binaries were built from, taken before the run (a
# commit made during the run does not change what was measured).
BUILT_FROM=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- src lib CMakeLists.txt 2>/dev/null || BUILT_FROM="$BUILT_FROM with uncommitted changes"
# The same service without its request log, to measure what the log costs.
say "building the service without its request log"
{ cmake -S . -B build >/dev/null && timeout 1200 cmake --build build -j "$CORES" --target skill-marketplace-unlogged >/dev/null; } \
  || { say "build failed"; exit 1; }

# 10,000 idle connections need as many descriptors in the service and in the
# helper holding them; take what the hard limit allows up to 65536.
hard=$(ulimit -Hn)
if [[ $hard == unlimited || $hard -ge 65536 ]]; then ulimit -n 65536; else ulimit -n "$hard"; fi

TMP_BASE=${BENCH_TMPDIR:-$ROOT/bench/results/tmp}
mkdir -p "$TMP_BASE" || exit 1
W=$(mktemp -d "$TMP_BASE/run.XXXXXX") || exit 1
chmod 755 "$W"  # PostgreSQL and nginx's workers run as other users
: >"$W/pids"
: >"$W/rows.md"
PG_DIR=$W/pg

cleanup() {
  trap - EXIT INT TERM
  stop_tracked
  timeout 60 bash scripts/pgcluster.sh stop "$PG_DIR"
  rm -rf "$W"
  rmdir "$TMP_BASE" 2>/dev/null
}
trap cleanup EXIT

# The service's working directory: the repository's schema and templates, a
# static directory of its own holding the 1 KiB bench file, storage.
SVC_DIR=$W/svc
STORAGE=$SVC_DIR/storage
BIG=$STORAGE/big.bin
SVC_LOG=$W/service.log
NGINX_DIR=$W/nginx

# start_service STDERR [BINARY]: starts one instance on a port of the range
# (another one if that is taken meanwhile); sets STARTED_PID and STARTED_PORT.
start_service() {
  local errout=$1 bin=${2:-$BIN} attempt
  for attempt in 1 2 3; do
    pick_port || return 1
    STARTED_PORT=$PICKED
    (cd "$SVC_DIR" && PORT=$STARTED_PORT ADMIN_ADDR=${ADMIN_ADDR:-off} DATABASE_URL=$DB_URL STORAGE_DIR=$STORAGE DEV_MODE="" TRUSTED_PROXIES="" \
      exec "$bin") >>"$errout" 2>&1 &
    STARTED_PID=$!
    track_pid "$STARTED_PID"
    wait_status "http://127.0.0.1:$STARTED_PORT/nothing" 404 60 "$STARTED_PID" && return 0
    say "the service did not come up on :$STARTED_PORT: $(tail -2 "$errout" 2>/dev/null | tr '\n' ' ')"
    stop_pid "$STARTED_PID"
  done
  return 1
}

# start_nginx: the same for nginx; sets NGINX_PORT.
start_nginx() {
  local args=(-p "$NGINX_DIR/" -c "$NGINX_DIR/nginx.conf" -e "$NGINX_DIR/error.log") attempt pid
  for attempt in 1 2 3; do
    pick_port || return 1
    NGINX_PORT=$PICKED
    pick_port || return 1
    NGINX_LOG_PORT=$PICKED
    render_nginx_conf bench/nginx.conf.in "$NGINX_DIR/nginx.conf"
    timeout 30 nginx -t -q "${args[@]}" || { say "nginx refused its configuration"; return 1; }
    nginx "${args[@]}" >>"$NGINX_DIR/stderr" 2>&1 &
    pid=$!
    track_pid "$pid"
    wait_status "http://127.0.0.1:$NGINX_PORT/nothing" 404 30 "$pid" && return 0
    say "nginx did not come up on :$NGINX_PORT: $(tail -2 "$NGINX_DIR/error.log" 2>/dev/null | tr '\n' ' ')"
    stop_pid "$pid"
  done
  return 1
}

# start_postgres: a throw-away cluster with fsync on; sets PG_PORT and DB_URL.
start_postgres() {
  local attempt
  for attempt in 1 2 3; do
    pick_port || return 1
    PG_PORT=$PICKED
    DB_URL=$(PG_FSYNC=on timeout 120 bash scripts/pgcluster.sh start "$PG_DIR" "$PG_PORT" 2>/dev/null) && return 0
    say "PostgreSQL did not start on :$PG_PORT: $(tail -2 "$PG_DIR/server.log" 2>/dev/null | tr '\n' ' ')"
  done
  return 1
}

# PostgreSQL, the service and nginx, each on a port of its own.
setup() {
  # A copy of the binary: a rebuild during the run cannot mix two builds.
  cp "$BIN" "$W/skill-marketplace" && cp "$UNLOGGED_BIN" "$W/skill-marketplace-unlogged" || return 1
  BIN=$W/skill-marketplace
  UNLOGGED_BIN=$W/skill-marketplace-unlogged
  start_postgres || return 1

  mkdir -p "$SVC_DIR/static" "$STORAGE" "$NGINX_DIR"
  ln -s "$ROOT/db" "$SVC_DIR/db"
  ln -s "$ROOT/templates" "$SVC_DIR/templates"
  for f in "$ROOT"/static/*; do ln -s "$f" "$SVC_DIR/static/"; done
  yes '.bench-card { margin: 0 0 4px 0; padding: 2px 6px; color: #334455; }' | head -c 1023 >"$SVC_DIR/static/bench.css"
  echo >>"$SVC_DIR/static/bench.css"
  printf '# Seed skill\nA small skill file for the catalogue rows.\n' >"$STORAGE/seed-skill.md"

  start_service "$SVC_LOG" || return 1
  SVC_PID=$STARTED_PID
  SVC_PORT=$STARTED_PORT
  SVC=http://127.0.0.1:$SVC_PORT

  # For the log rows: the service writing its log to /dev/null, and the
  # same service built without the request log.
  start_service /dev/null || return 1
  QUIET=http://127.0.0.1:$STARTED_PORT
  QUIET_PID=$STARTED_PID
  start_service /dev/null "$UNLOGGED_BIN" || return 1
  UNLOGGED=http://127.0.0.1:$STARTED_PORT
  UNLOGGED_PID=$STARTED_PID

  start_nginx || return 1
  NGX=http://127.0.0.1:$NGINX_PORT
  NGXLOG=http://127.0.0.1:$NGINX_LOG_PORT

  LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
  say "cores=$CORES threads=$THREADS connections=$CONNS duration=${DURATION}s service=:$SVC_PORT nginx=:$NGINX_PORT postgres=:$PG_PORT"
}

# ---- shared steps ------------------------------------------------------------

seed_skills() {
  timeout 300 psql "$DB_URL" -X -q -v ON_ERROR_STOP=1 -v n="$1" -f bench/sql/seed_skills.sql >/dev/null \
    || { say "seeding $1 skills failed"; return 1; }
}

# Fails unless GET /api/skills lists exactly $1 skills.
expect_skill_count() {
  local n
  n=$(curl -s --max-time 60 "${IDENT[@]}" "$SVC/api/skills" | grep -o '"id":' | wc -l)
  [[ $n == "$1" ]] || { say "/api/skills lists $n skills, expected $1"; return 1; }
}

make_big_file() {
  [[ -f $BIG ]] && return 0
  say "writing a 1 GiB file"
  timeout 300 head -c 1G /dev/urandom >"$BIG.part" && mv "$BIG.part" "$BIG" \
    || { say "could not write the 1 GiB file"; rm -f "$BIG.part"; return 1; }
}

# curl_get_speed URL BYTES [curl args...]: bytes per second of one download
# of the whole file, which has BYTES bytes.
curl_get_speed() {
  local url=$1 bytes=$2 out code size speed; shift 2
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' --max-time 300 "$@" "$url")
  read -r code size speed <<<"$out"
  [[ $code == 200 && $size == "$bytes" ]] || { say "download of $url: status $code, $size bytes"; return 1; }
  echo "$speed"
}

# median VALUE...: the middle one by the leading number; a value may carry
# more fields after that number, which come along.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }

# ---- scenarios ---------------------------------------------------------------
# Each one ends with `result SERVICE ANCHOR RATIO HOLDS`; run_scenario adds the
# scenario's name and target.

result() { row "$SCN_NAME" "$1" "$2" "$3" "$SCN_TARGET" "$4"; }

# rate_row FILE SERVICE_URL ANCHOR_URL SERVICE_NOTE ANCHOR_NOTE MIN: the
# service and its anchor under wrk_pair, as a row that holds at MIN× or
# better (MIN "-": a figure to report). WRK_ALLOW_NON2XX passes through.
rate_row() {
  local a b r holds=—
  read -r a b <<<"$(wrk_pair "$1" "$2" "$3")" && [[ -n $b ]] || return 1
  r=$(ratio "$a" "$b")
  [[ $6 == - ]] || holds=$(at_least "$r" "$6")
  result "$(grouped "$a") req/s$4" "$(grouped "$b") req/s ($5)" "$r×" "$holds"
}

static_file() {
  local path=/static/bench.css
  [[ $(curl -s --max-time 10 "$SVC$path" | wc -c) == 1024 ]] || { say "the service does not serve the bench file"; return 1; }
  expect_status "$NGX$path" 200 || return 1
  rate_row "$W/static" "$SVC$path" "$NGX$path" "" "nginx" 1.0
}

not_found() {
  [[ $(curl -s --max-time 10 "$SVC/nothing") == "404 page not found" ]] || { say "unexpected /nothing answer"; return 1; }
  WRK_ALLOW_NON2XX=1 rate_row "$W/404" "$SVC/nothing" "$NGX/nothing" "" "nginx return 404" 1.0
}

# The two rows above again, against nginx doing the same work per request
# as the service: one log line written to a file for each.
static_file_logged() {
  local path=/static/bench.css
  expect_status "$NGXLOG$path" 200 || return 1
  [[ -s $NGINX_DIR/access.log ]] || { say "nginx wrote no access log"; return 1; }
  rate_row "$W/static-log" "$SVC$path" "$NGXLOG$path" "" "nginx, access log to a file" 1.0
}

not_found_logged() {
  WRK_ALLOW_NON2XX=1 rate_row "$W/404-log" "$SVC/nothing" "$NGXLOG/nothing" "" \
    "nginx return 404, access log to a file" 1.0
}

# The sides of the /api/me and catalogue rows, each given an output file.
me_service() { wrk_load "$1" "${IDENT[@]}" "$SVC/api/me"; }
# me_pgbench OUT SQL: pgbench running SQL with the bench user's values.
me_pgbench() { pgbench_tps "$1" "$2" -D sub=bench-user -D email=bench@example.com -D "name=Bench User"; }
me_read_first_pgbench() { me_pgbench "$1" bench/sql/upsert_user_if_changed.sql; }
skills_service() { wrk_load "$1" "${IDENT[@]}" "$SVC/api/skills"; }
skills_pgbench() { pgbench_tps "$1" bench/sql/catalogue.sql; }

# me_against SQL LABEL [MIN]: GET /api/me, then pgbench running SQL with the
# bench user's values, in turn; the row holds at MIN× (0.8; "-": a figure to
# report).
me_against() {
  local a b r me_sql=$1 min=${3:-0.8} holds=—
  curl -s --max-time 10 "${IDENT[@]}" "$SVC/api/me" | grep -q '"sub":"bench-user"' \
    || { say "/api/me does not answer for the bench user"; return 1; }
  me_sql_pgbench() { me_pgbench "$1" "$me_sql"; }
  read -r a b <<<"$(alternate "$W/me" me_service me_sql_pgbench)" && [[ -n $b ]] || return 1
  r=$(ratio "$a" "$b")
  [[ $min == - ]] || holds=$(at_least "$r" "$min")
  result "$(grouped "$a") req/s" "$(grouped "$b") tps ($2)" "$r×" "$holds"
}
# The plain upsert: ON CONFLICT DO UPDATE locks the row even when its WHERE is
# false, so every call of a known user ends in a WAL flush.
api_me() { me_against bench/sql/upsert_user.sql "pgbench upsert, locks the row"; }
# The statement the service sends now, which only reads for a known user.
api_me_if_changed() { me_against bench/sql/upsert_user_if_changed.sql "pgbench, the service's read-first upsert"; }
# The service prepares its upsert once per connection: the same against
# pgbench doing so too, where the database's work per call is the same on
# both sides.
api_me_prepared() {
  PGBENCH_MODE=prepared me_against bench/sql/upsert_user_if_changed.sql \
    "pgbench, the same upsert prepared once per connection" -
}

api_skills() {
  local a b r
  seed_skills 1000 && expect_skill_count 1000 || return 1
  read -r a b <<<"$(alternate "$W/skills" skills_service skills_pgbench)" && [[ -n $b ]] || return 1
  r=$(ratio "$a" "$b")
  result "$(grouped "$a") req/s" "$(grouped "$b") tps (pgbench catalogue query)" "$r×" "$(at_least "$r" 0.7)"
}

# cpu_row OUT SERVICE_SIDE PGBENCH_SIDE: where the CPU time of the two rows
# above goes, one run of each side: microseconds per request of the
# service, wrk and PostgreSQL against pgbench and PostgreSQL. On a full
# machine the rates' ratio follows the ratio of the two sums.
cpu_row() {
  local ar al ag ap br bl bg bp ta tb
  read -r ar al ag ap <<<"$(cpu_per_request "$2" "$1-service" "$SVC_PID")" && [[ -n $ap ]] || return 1
  read -r br bl bg bp <<<"$(cpu_per_request "$3" "$1-pgbench")" && [[ -n $bp ]] || return 1
  ta=$(awk -v a="$ap" -v b="$al" -v c="$ag" 'BEGIN { printf "%.1f", a + b + c }')
  tb=$(awk -v a="$bl" -v b="$bg" 'BEGIN { printf "%.1f", a + b }')
  result "service $ap + wrk $al + PostgreSQL $ag = $ta µs per request ($(grouped "$ar") req/s)" \
    "pgbench $bl + PostgreSQL $bg = $tb µs per transaction ($(grouped "$br") tps)" "$(ratio "$tb" "$ta")×" —
}

cpu_me() { cpu_row "$W/cpu-me" me_service me_read_first_pgbench; }

cpu_skills() {
  seed_skills 1000 && expect_skill_count 1000 || return 1
  cpu_row "$W/cpu-skills" skills_service skills_pgbench
}

# The request log's cost again as CPU time per request of the service and
# wrk on each side, in alternating rounds as for the rates; per side the
# round whose sum is the median.
quiet_nothing() { WRK_ALLOW_NON2XX=1 wrk_load "$1" "$QUIET/nothing"; }
unlogged_nothing() { WRK_ALLOW_NON2XX=1 wrk_load "$1" "$UNLOGGED/nothing"; }

# service_cpu_round SIDE OUT PID: one run of SIDE against the service PID,
# printed as "sum service wrk rate" (sum of the two in µs per request).
service_cpu_round() {
  local r l g p
  read -r r l g p <<<"$(CPU_DECIMALS=2 cpu_per_request "$1" "$2" "$3")" && [[ -n $p ]] || return 1
  awk -v p="$p" -v l="$l" -v r="$r" 'BEGIN { printf "%.2f %s %s %s\n", p + l, p, l, r }'
}

cpu_quiet_round() { service_cpu_round quiet_nothing "$1" "$QUIET_PID"; }
cpu_unlogged_round() { service_cpu_round unlogged_nothing "$1" "$UNLOGGED_PID"; }

cpu_logging() {
  local ta ap al ar tb bp bl br ROUNDS=$LOG_ROUNDS
  read -r ta ap al ar tb bp bl br <<<"$(alternate "$W/cpu-log" cpu_quiet_round cpu_unlogged_round)" \
    && [[ -n $br ]] || return 1
  result "service $ap + wrk $al = $ta µs per request ($(grouped "$ar") req/s, log lines to /dev/null)" \
    "service $bp + wrk $bl = $tb µs per request ($(grouped "$br") req/s, built without the request log)" \
    "$(ratio "$tb" "$ta")×" —
}

# One connection, one request at a time: the median time of a request (less
# disturbed by other work on the machine than the mean).
skills_scaling() {
  local n ms=() cells=()
  for n in 100 1000 10000; do
    seed_skills "$n" && expect_skill_count "$n" || return 1
    wrk_rps "$W/scale-$n.txt" -t 1 -c 1 -d "${SCALE_DURATION}s" --latency "${IDENT[@]}" "$SVC/api/skills" >/dev/null \
      || return 1
    ms+=("$(wrk_median_ms "$W/scale-$n.txt")")
    [[ -n ${ms[-1]} ]] || { say "wrk printed no median latency"; return 1; }
    cells+=("$(grouped "$n"): $(fix 3 "${ms[-1]}") ms")
  done
  local r1 r2
  r1=$(ratio "${ms[1]}" "${ms[0]}")
  r2=$(ratio "${ms[2]}" "${ms[1]}")
  result "${cells[0]}; ${cells[1]}; ${cells[2]}" "—" "×$r1 then ×$r2 per 10× skills" \
    "$(both "$(at_least 10 "$r1")" "$(at_least 10 "$r2")")"
}

# mb_range BYTES_PER_S...: the lowest and highest, in MB/s ("4594–5288").
mb_range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f–%.0f", lo / 1e6, hi / 1e6 }'; }

# download_row FILE BYTES: a buyer's download of FILE from the service against
# nginx serving the same file, DOWNLOAD_ROUNDS rounds each, alternating (one
# connection each: which cores the client and the server's thread land on
# moves single rounds of both); the median with the lowest and highest round.
download_row() {
  local file=$1 bytes=$2 id s=() n=() i a b r
  id=$(psql_run "INSERT INTO users (sub, email, name) VALUES ('seller-big', 'big@example.com', 'Big Seller')
                   ON CONFLICT (sub) DO NOTHING;
                 INSERT INTO skills (owner_sub, title, description, price_cents, file_path)
                   VALUES ('seller-big', 'Large skill', 'Large file', 100, '$file') RETURNING id;") || return 1
  psql_run "INSERT INTO purchases (buyer_sub, skill_id) VALUES ('bench-buyer', $id)" >/dev/null || return 1
  local buyer=(-H "X-Authentik-Uid: bench-buyer" -H "X-Authentik-Email: buyer@example.com")
  svc_round() { local v; v=$(curl_get_speed "$SVC/uploads/$id" "$bytes" "${buyer[@]}") && s+=("$v"); }
  ngx_round() { local v; v=$(curl_get_speed "$NGX/storage/$file" "$bytes") && n+=("$v"); }
  svc_round && ngx_round || return 1  # the page cache, warmed
  s=() n=()
  for ((i = 1; i <= DOWNLOAD_ROUNDS; i++)); do
    if ((i % 2)); then svc_round && ngx_round || return 1; else ngx_round && svc_round || return 1; fi
  done
  a=$(median "${s[@]}")
  b=$(median "${n[@]}")
  r=$(ratio "$a" "$b")
  result "$(grouped "$(calc "$a / 1e6")") MB/s ($(mb_range "${s[@]}"))" \
    "$(grouped "$(calc "$b / 1e6")") MB/s ($(mb_range "${n[@]}"), nginx)" "$r×" "$(at_least "$r" "$DOWNLOAD_TARGET")"
}

download() {
  make_big_file || return 1
  DOWNLOAD_TARGET=0.9 download_row big.bin "$GIB"
}

download_256() {
  make_big_file || return 1
  [[ -f $STORAGE/big256.bin ]] || head -c 256M "$BIG" >"$STORAGE/big256.bin" || return 1
  DOWNLOAD_TARGET=1.0 download_row big256.bin $((GIB / 4))
}

# Samples the service's VmRSS every 50 ms into $1 until stopped (at most 10 min).
sample_rss() {
  local i
  for ((i = 0; i < 12000; i++)); do
    proc_kib "$SVC_PID" VmRSS >>"$1" 2>/dev/null || return 0
    sleep 0.05
  done
}

# One upload of the 1 GiB file: sets UP_RATE (bytes/s) and UP_PEAK (KiB).
upload_once() {
  local sampler out code size secs hwm=""
  # Writing 5 to clear_refs resets the peak RSS, so VmHWM covers the upload alone.
  echo 5 >"/proc/$SVC_PID/clear_refs" 2>/dev/null && hwm=1
  sample_rss "$W/upload-rss.txt" &
  sampler=$!
  track_pid "$sampler"
  out=$(curl -s -o "$W/upload.out" -w '%{http_code} %{size_upload} %{time_total}' --max-time 600 \
        -H "X-Authentik-Uid: bench-uploader" -F title="Large skill" -F description="One GiB upload" \
        -F price_cents=100 -F "skill_file=@$BIG;filename=big.bin" "$SVC/api/upload")
  stop_pid "$sampler"
  read -r code size secs <<<"$out"
  rm -f "$STORAGE"/*_bench-uploader_big.bin
  [[ $code == 201 ]] || { say "upload: status $code: $(head -c 200 "$W/upload.out")"; return 1; }
  UP_PEAK=$(sort -n "$W/upload-rss.txt" | tail -1)
  [[ -n $hwm ]] && UP_PEAK=$(awk -v a="${UP_PEAK:-0}" -v b="$(proc_kib "$SVC_PID" VmHWM)" 'BEGIN { print (a > b) ? a : b }')
  UP_RATE=$(calc "$size / $secs")
}

# One dd conv=fsync of the same file onto the same disk: sets DD_RATE.
dd_once() {
  timeout 600 dd if="$BIG" of="$STORAGE/dd-copy.bin" bs=1M conv=fsync 2>"$W/dd.txt" \
    || { say "dd failed: $(tail -1 "$W/dd.txt")"; rm -f "$STORAGE/dd-copy.bin"; return 1; }
  rm -f "$STORAGE/dd-copy.bin"
  # "1073741824 bytes (1.1 GB, 1.0 GiB) copied, 1.2 s, 894 MB/s"
  DD_RATE=$(awk '/copied/ { printf "%f", $1 / $(NF - 3) }' "$W/dd.txt")
  [[ -n $DD_RATE ]] || { say "dd printed no speed"; return 1; }
}

# Both sides in turn, each after a sync so that neither waits on the other's
# (or the test file's) write-back; medians of the rounds, the highest peak.
upload() {
  local i a b r peak=0 as=() bs=()
  make_big_file || return 1
  for ((i = 1; i <= ROUNDS; i++)); do
    sync
    upload_once || return 1
    as+=("$UP_RATE")
    peak=$(awk -v a="$peak" -v b="${UP_PEAK:-0}" 'BEGIN { print (a > b) ? a : b }')
    sync
    dd_once || return 1
    bs+=("$DD_RATE")
  done
  a=$(median "${as[@]}")
  b=$(median "${bs[@]}")
  r=$(ratio "$a" "$b")
  result "$(grouped "$(calc "$a / 1e6")") MB/s, peak RSS $(mib "$peak") MiB" \
    "$(grouped "$(calc "$b / 1e6")") MB/s (dd conv=fsync)" "$r×" \
    "$(both "$(at_least "$r" 0.5)" "$(below "$(mib "$peak")" 64)")"
}

# idle_hold: opens IDLE_COUNT idle keep-alive connections to the service in
# a helper; sets HELPER once they are all open.
idle_hold() {
  local i
  : >"$W/idle.txt"
  timeout 600 python3 bench/idle_conns.py --port "$SVC_PORT" --count "$IDLE_COUNT" --hold 300 >"$W/idle.txt" 2>&1 &
  HELPER=$!
  track_pid "$HELPER"
  for ((i = 0; i < 1200; i++)); do
    grep -q '^ready' "$W/idle.txt" && break
    kill -0 "$HELPER" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^ready $IDLE_COUNT\$" "$W/idle.txt" && return 0
  say "idle connections: $(tr '\n' ' ' <"$W/idle.txt")"
  stop_pid "$HELPER"
  return 1
}

# idle_release: ends the helper; prints how many of its connections the
# service closed while they were idle.
idle_release() {
  local i closed
  kill -TERM "$HELPER" 2>/dev/null
  for ((i = 0; i < 100; i++)); do kill -0 "$HELPER" 2>/dev/null || break; sleep 0.1; done
  stop_pid "$HELPER"
  # "open N closed M": M connections the service dropped while they were idle.
  closed=$(sed -n 's/^open [0-9]* closed \([0-9]*\)$/\1/p' "$W/idle.txt")
  [[ -n $closed ]] || { say "the idle-connection helper printed no final count"; return 1; }
  echo "$closed"
}

# Rounds as in wrk_pair: the rate without idle connections, then with them
# open, medians reported; the RSS growth is the largest seen over the rounds.
idle_connections() {
  local DURATION=$PAIR_DURATION
  local rss0 rss peak=0 round base during bases=() durings=() closed lost=0 note="" growth r
  rss0=$(proc_kib "$SVC_PID" VmRSS)
  for ((round = 1; round <= ROUNDS; round++)); do
    base=$(wrk_load "$W/idle-base$round.txt" "$SVC/static/bench.css") || return 1
    idle_hold || return 1
    sleep 1
    rss=$(proc_kib "$SVC_PID" VmRSS)
    ((rss > peak)) && peak=$rss
    during=$(wrk_load "$W/idle-during$round.txt" "$SVC/static/bench.css") || { stop_pid "$HELPER"; return 1; }
    rss=$(proc_kib "$SVC_PID" VmRSS)
    ((rss > peak)) && peak=$rss
    closed=$(idle_release) || return 1
    lost=$((lost + closed))
    bases+=("$base") durings+=("$during")
  done
  ((lost == 0)) || note=" ($lost of them closed by the service)"
  growth=$((peak - rss0))
  base=$(median "${bases[@]}") during=$(median "${durings[@]}")
  r=$(ratio "$during" "$base")
  result "RSS +$(mib "$growth") MiB with $(grouped "$IDLE_COUNT") idle$note; $(grouped "$during") req/s meanwhile" \
    "$(grouped "$base") req/s without idle connections" "$r×" \
    "$(both "$(below "$(mib "$growth")" 100)" "$(at_least "$r" 0.9)")"
}

p99_half_peak() {
  local peak rate out p50 p90 p99 achieved errors
  seed_skills 100 && expect_skill_count 100 || return 1
  gcc -O2 -pthread -o "$W/ratecli" bench/ratecli.c || { say "ratecli did not build"; return 1; }
  peak=$(wrk_load "$W/p99-peak.txt" "${IDENT[@]}" "$SVC/api/skills") || return 1
  rate=$(int "$(calc "$peak / 2")")
  out=$(timeout $((DURATION + 60)) "$W/ratecli" -p "$SVC_PORT" -r "$rate" -c "$CONNS" -t "$THREADS" \
        -d "$DURATION" -w 1 "${IDENT[@]}" /api/skills) || { say "ratecli failed: $out"; return 1; }
  echo "$out" >"$W/p99.txt"
  val() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$out"; }
  p50=$(val p50) p90=$(val p90) p99=$(val p99) achieved=$(val rate) errors=$(val errors)
  [[ $errors == 0 && $(val non2xx) == 0 ]] || { say "ratecli: $out"; return 1; }
  result "p99 $(fix 2 "$p99") ms (p50 $(fix 2 "$p50"), p90 $(fix 2 "$p90")) at $(grouped "$achieved") req/s" \
    "peak $(grouped "$peak") req/s" "—" "—"
}

# The first two rows again with neither side writing a log: the HTTP path
# alone.
static_file_unlogged() {
  rate_row "$W/static-nolog" "$UNLOGGED/static/bench.css" "$NGX/static/bench.css" \
    " (built without the request log)" "nginx" 1.0
}

not_found_unlogged() {
  WRK_ALLOW_NON2XX=1 rate_row "$W/404-nolog" "$UNLOGGED/nothing" "$NGX/nothing" \
    " (built without the request log)" "nginx return 404" 1.0
}

# The request log's own cost: the service writing its lines to /dev/null
# against the same service built without the log, in LOG_ROUNDS rounds.
logging_cost() {
  local ROUNDS=$LOG_ROUNDS
  WRK_ALLOW_NON2XX=1 rate_row "$W/log" "$QUIET/nothing" "$UNLOGGED/nothing" \
    " (log lines to /dev/null)" "built without the request log" 0.95
}

# What the destination adds: the same lines written to a file on disk.
logging_to_file() {
  WRK_ALLOW_NON2XX=1 rate_row "$W/log-file" "$SVC/nothing" "$QUIET/nothing" \
    " (log lines to a file)" "log lines to /dev/null" -
}

# run_scenario NAME TARGET FUNCTION: runs it in a subshell so a failure costs
# only its own row.
run_scenario() {
  local before after rc
  SCN_NAME=$1 SCN_TARGET=$2
  [[ -n $ONLY && ",$ONLY," != *",$3,"* ]] && return 0
  before=$(wc -l <"$W/rows.md")
  say "scenario: $1"
  : >"$SVC_LOG"  # the log file of the service only grows within one scenario
  ("$3")
  rc=$?
  after=$(wc -l <"$W/rows.md")
  if ((rc != 0 || after == before)); then
    say "scenario failed: $1"
    row "$1" error error error "$2" error
  fi
}

# ---- the run -----------------------------------------------------------------

# Writes the table to stdout and to bench/results/latest.md.
report() {
  local commit=$BUILT_FROM load_end table
  load_end=$(cut -d' ' -f1-3 /proc/loadavg)
  table=$(
    echo "| scenario | service | anchor | ratio | target | holds |"
    echo "|---|---|---|---|---|---|"
    cat "$W/rows.md"
  )
  echo "$table"
  [[ -n $ONLY ]] && return 0
  mkdir -p bench/results
  {
    echo "# Benchmark results"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $CORES cores, commit $commit."
    echo "Load on 127.0.0.1: wrk with $THREADS threads and $CONNS keep-alive connections, ${DURATION} s per side;"
    echo "pgbench with the same client count and threads, extended protocol with unnamed statements unless a row says prepared. $(nginx -v 2>&1 | sed 's/.*: //'),"
    echo "$(pgbench --version | sed 's/pgbench (PostgreSQL) /PostgreSQL /'), fsync on."
    echo "Load average (1, 5, 15 min) before the run: $LOAD_START; after: $load_end. Other work on the machine"
    echo "takes CPU from both sides of a row alike, but not always in the same amount."
    echo
    echo "$table"
    if [[ -s $W/load-levels.md ]]; then
      echo
      ll_section
    fi
  } >bench/results/latest.md
}

main() {
  setup || exit 1
  run_scenario "small static file (1 KiB .css), keep-alive" "≥ 1.0×" static_file
  run_scenario "\"404 page not found\" answer" "≥ 1.0×" not_found
  run_scenario "small static file, both writing a log line per request to a file" "≥ 1.0×" static_file_logged
  run_scenario "\"404 page not found\", both writing a log line per request to a file" "≥ 1.0×" not_found_logged
  run_scenario "GET /api/me, known user" "≥ 0.8×" api_me
  run_scenario "GET /api/me, known user, against the service's own upsert" "≥ 0.8×" api_me_if_changed
  run_scenario "GET /api/me, known user, against the same upsert prepared" "report" api_me_prepared
  run_scenario "GET /api/skills, 1,000 skills" "≥ 0.7×" api_skills
  run_scenario "GET /api/skills at 100, 1,000, 10,000 skills (1 connection, median per request)" "no worse than linear (≤ 10× per 10×)" skills_scaling
  run_scenario "1 GiB download by a buyer (median of $DOWNLOAD_ROUNDS alternating rounds, lowest–highest)" "≥ 0.9×" download
  run_scenario "256 MiB download by a buyer (median of $DOWNLOAD_ROUNDS alternating rounds, lowest–highest)" "≥ 1.0×" download_256
  run_scenario "1 GiB upload" "≥ 0.5×, RSS < 64 MiB" upload
  run_scenario "$(grouped "$IDLE_COUNT") idle keep-alive connections" "< 100 MiB, ≥ 0.9×" idle_connections
  run_scenario "p99 latency of GET /api/skills (100 skills) at half the peak rate" "report" p99_half_peak
  run_scenario "small static file, neither side writing a log" "≥ 1.0×" static_file_unlogged
  run_scenario "\"404 page not found\", neither side writing a log" "≥ 1.0×" not_found_unlogged
  run_scenario "request logging middleware, GET /nothing (lines to /dev/null against no middleware)" "within 5% (≥ 0.95×)" logging_cost
  run_scenario "request log destination, GET /nothing (a file against /dev/null)" "report" logging_to_file
  run_scenario "CPU per request, request logging middleware, GET /nothing (lines to /dev/null against no middleware)" "report" cpu_logging
  run_scenario "CPU per request, GET /api/me against pgbench's read-first upsert" "report" cpu_me
  run_scenario "CPU per request, GET /api/skills (1,000 skills) against pgbench's catalogue query" "report" cpu_skills
  source bench/catalogue.sh
  source bench/admin.sh
  source bench/load_levels.sh
  report
}

# The run goes on in the background while this shell waits, so an interrupt
# (Ctrl-C, TERM) is acted on at once: the run's processes are stopped and the
# exit trap cleans up.
main &
MAIN_PID=$!
trap 'say "interrupted"; kill_tree "$MAIN_PID"; exit 130' INT TERM
wait "$MAIN_PID"

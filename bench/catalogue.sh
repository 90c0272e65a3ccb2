# The catalogue's rows of `make bench`: search, keyset pages and the hashed
# upload at a million skills. Sourced by bench/run.sh from main(), after the
# other rows; uses its helpers and conventions.
#
# The catalogue lives in a PostgreSQL cluster of its own (fsync on, seeded
# once per run with BENCH_CATALOGUE_SKILLS skills, 1,000,000, from one
# owner per hundred skills), with one more service instance on it, so the
# other rows' tables and plans are not disturbed. Each scenario runs in a
# subshell: what the first one set up is found through $W/catalogue.env.
# pgbench runs the very statement the service sent, taken with its
# parameters from that cluster's log.

CAT_SKILLS=${BENCH_CATALOGUE_SKILLS:-1000000}
CAT_OWNERS=$(( CAT_SKILLS / 100 > 0 ? CAT_SKILLS / 100 : 1 ))
CAT_WORD=zephyr  # in one skill of a hundred (bench/sql/seed_catalogue.sql)

# catalogue_setup: the cluster, the seeded catalogue and the service on it;
# sets CAT_DB_URL, CAT_PG_DIR, CAT_SVC, CAT_PG_PID.
catalogue_setup() {
  if [[ -f $W/catalogue.env ]]; then
    source "$W/catalogue.env"
    return 0
  fi
  local dir=$W/catpg attempt size sha t0 t1 url
  CAT_PG_DIR=$dir
  for attempt in 1 2 3; do
    pick_port || return 1
    url=$(PG_FSYNC=on timeout 120 bash scripts/pgcluster.sh start "$dir" "$PICKED" 2>/dev/null) && break
    url=
  done
  [[ -n $url ]] || { say "the catalogue's PostgreSQL did not start"; return 1; }
  CAT_DB_URL=$url
  CAT_PG_PID=$(head -1 "$dir/postmaster.pid")
  track_pid "$CAT_PG_PID"
  timeout 120 psql "$CAT_DB_URL" -X -q -v ON_ERROR_STOP=1 -f db/schema.sql >/dev/null \
    || { say "the schema did not apply to the catalogue's cluster"; return 1; }
  size=$(stat -c %s "$STORAGE/seed-skill.md") && sha=$(sha256sum "$STORAGE/seed-skill.md" | cut -d' ' -f1) || return 1
  say "seeding $(grouped "$CAT_SKILLS") skills from $(grouped "$CAT_OWNERS") owners"
  t0=$(date +%s)
  timeout 1800 psql "$CAT_DB_URL" -X -q -v n="$CAT_SKILLS" -v owners="$CAT_OWNERS" -v size="$size" -v sha="$sha" \
    -f bench/sql/seed_catalogue.sql >/dev/null || { say "seeding the catalogue failed"; return 1; }
  t1=$(date +%s)
  say "seeded in $((t1 - t0)) s"
  # The seed's own VACUUM, right after the insert, has left most of the new
  # pages out of the visibility map (7,331 of 166,545 all-visible, once).
  # A table in that state keeps the keyset statement on custom plans, which
  # probe the index's end through the heap while planning: page 1,000 then
  # costs twice page 1 until autovacuum catches up. Measure the steady state.
  timeout 600 psql "$CAT_DB_URL" -X -q -v ON_ERROR_STOP=1 -c "VACUUM (FREEZE, ANALYZE) skills" -c "CHECKPOINT" >/dev/null \
    || { say "vacuuming the catalogue failed"; return 1; }
  say "$(psql "$CAT_DB_URL" -X -At -c "SELECT relallvisible || ' of ' || relpages || ' pages all-visible' FROM pg_class WHERE relname = 'skills'")"
  DB_URL=$CAT_DB_URL start_service "$W/catalogue-service.log" || return 1
  CAT_SVC=http://127.0.0.1:$STARTED_PORT
  {
    echo "CAT_DB_URL='$CAT_DB_URL'"
    echo "CAT_PG_DIR='$CAT_PG_DIR'"
    echo "CAT_PG_PID='$CAT_PG_PID'"
    echo "CAT_SVC='$CAT_SVC'"
  } >"$W/catalogue.env"
}

# catalogue_get PATH: the body of GET PATH on the catalogue's service.
catalogue_get() { curl -s --max-time 30 "${IDENT[@]}" "$CAT_SVC$1"; }

# catalogue_statement NAME PATH: makes $W/cat-NAME.sql, the statement that
# GET PATH sent, for pgbench, and sets CAT_VARS to its -D arguments.
catalogue_statement() {
  local name=$1 path=$2 log=$CAT_PG_DIR/server.log start
  start=$(stat -c %s "$log")
  psql "$CAT_DB_URL" -X -q -c "ALTER SYSTEM SET log_min_duration_statement = 0" -c "SELECT pg_reload_conf()" >/dev/null
  sleep 0.5
  catalogue_get "$path" >/dev/null
  psql "$CAT_DB_URL" -X -q -c "ALTER SYSTEM RESET log_min_duration_statement" -c "SELECT pg_reload_conf()" >/dev/null
  mapfile -t CAT_VARS < <(tail -c +"$((start + 1))" "$log" | python3 -c '
import re, sys
text = sys.stdin.read()
found = None
for m in re.finditer(r"execute (?:<unnamed>|prepared_\d+): (.*AS sort_key.*)\n.*DETAIL:  parameters: (.*)\n", text):
    found = m
if not found:
    sys.exit("no catalogue statement in the log")
sql = re.sub(r"\$(\d+)", r":p\1", found.group(1))
with open(sys.argv[1], "w") as f:
    f.write(sql + ";\n")
for n, v in re.findall(r"\$(\d+) = \x27((?:[^\x27]|\x27\x27)*)\x27", found.group(2)):
    print("-D")
    print("p%s=%s" % (n, v.replace("\x27\x27", "\x27")))
' "$W/cat-$name.sql") && [[ -s $W/cat-$name.sql ]] || { say "could not take the statement of $path"; return 1; }
}

# wrk_p99_ms OUT: the 99% line of a `wrk --latency` report, in ms.
wrk_p99_ms() {
  awk '$1 == "99%" {
    v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u)
    f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : -1
    if (f > 0) printf "%f", v * f
  }' "$1"
}

# one_client OUT PATH: one connection, one request at a time, for
# SCALE_DURATION; prints "median p99" in ms.
one_client() {
  wrk_rps "$1" -t 1 -c 1 -d "${SCALE_DURATION}s" --latency "${IDENT[@]}" "$CAT_SVC$2" >/dev/null || return 1
  local m p
  m=$(wrk_median_ms "$1") p=$(wrk_p99_ms "$1")
  [[ -n $m && -n $p ]] || { say "wrk printed no latency"; return 1; }
  echo "$m $p"
}

# catalogue_rate_row NAME PATH: the service against pgbench running the same
# statement, alternating; prints "service anchor ratio". PGBENCH_MODE passes
# through (pgbench runs unnamed statements unless it is "prepared").
catalogue_rate_row() {
  local name=$1 path=$2 a b
  catalogue_statement "$name" "$path" || return 1
  cat_service_side() { wrk_load "$1" "${IDENT[@]}" "$CAT_SVC$path"; }
  # pgbench's sessions plan as the service's do: without JIT compilation.
  cat_pgbench_side() { PGOPTIONS="-c jit=off" DB_URL=$CAT_DB_URL pgbench_tps "$1" "$W/cat-$name.sql" "${CAT_VARS[@]}"; }
  read -r a b <<<"$(alternate "$W/cat-$name" cat_service_side cat_pgbench_side)" && [[ -n $b ]] || return 1
  echo "$a $b $(ratio "$a" "$b")"
}

# How many skills a search matches.
catalogue_matches() {
  psql "$CAT_DB_URL" -X -q -A -t -c "SELECT count(*) FROM skills WHERE search @@ to_tsquery('simple', '$1')"
}

catalogue_first_page() {
  local a b r lat
  catalogue_setup || return 1
  [[ $(catalogue_get "/api/catalogue" | grep -o '"id":' | wc -l) == 24 ]] || { say "the first page is not 24 skills"; return 1; }
  read -r a b r <<<"$(catalogue_rate_row first "/api/catalogue")" && [[ -n $r ]] || return 1
  lat=$(one_client "$W/cat-first-1c.txt" "/api/catalogue") || return 1
  set -- $lat
  result "$(grouped "$a") req/s; 1 client: p99 $(fix 2 "$2") ms (median $(fix 2 "$1"))" \
    "$(grouped "$b") tps (pgbench, the same statement)" "$r×" \
    "$(both "$(at_least "$r" 0.7)" "$(below "$2" 10.000001)")"
}

# The service prepares the browsing pages' statements: the same row against
# pgbench doing so too, where the database's work per page is the same on
# both sides.
catalogue_first_page_prepared() {
  local a b r
  catalogue_setup || return 1
  read -r a b r <<<"$(PGBENCH_MODE=prepared catalogue_rate_row first-prepared "/api/catalogue")" && [[ -n $r ]] \
    || return 1
  result "$(grouped "$a") req/s" "$(grouped "$b") tps (pgbench, the same statement prepared once per connection)" \
    "$r×" —
}

# The cursor of page N of the newest-first listing, walked from page 1.
catalogue_cursor_of_page() {
  local n=$1 i cursor="" body
  for ((i = 1; i < n; i++)); do
    body=$(catalogue_get "/api/catalogue${cursor:+?cursor=$cursor}")
    cursor=$(sed -n 's/^{"next_cursor":"\([A-Za-z0-9_-]*\)".*/\1/p' <<<"$body")
    [[ -n $cursor ]] || { say "page $i has no next cursor"; return 1; }
  done
  echo "$cursor"
}

catalogue_deep_page() {
  local cursor first deep r m1 m2 p1 p2
  catalogue_setup || return 1
  cursor=$(catalogue_cursor_of_page 1000) || return 1
  [[ $(catalogue_get "/api/catalogue?cursor=$cursor" | grep -o '"id":' | wc -l) == 24 ]] \
    || { say "page 1,000 is not 24 skills"; return 1; }
  cat_first_side() { one_client "$1" "/api/catalogue"; }
  cat_deep_side() { one_client "$1" "/api/catalogue?cursor=$cursor"; }
  read -r m2 p2 m1 p1 <<<"$(alternate "$W/cat-deep" cat_deep_side cat_first_side)" && [[ -n $p1 ]] || return 1
  r=$(ratio "$m2" "$m1")
  result "page 1,000: median $(fix 3 "$m2") ms, p99 $(fix 2 "$p2") ms (1 client)" \
    "page 1: median $(fix 3 "$m1") ms, p99 $(fix 2 "$p1") ms" "$r×" "$(awk -v r="$r" 'BEGIN { print (r <= 1.5) ? "yes" : "no" }')"
}

catalogue_word() {
  local a b r lat n
  catalogue_setup || return 1
  n=$(catalogue_matches "$CAT_WORD:*") || return 1
  read -r a b r <<<"$(catalogue_rate_row word "/api/catalogue?q=$CAT_WORD")" && [[ -n $r ]] || return 1
  lat=$(one_client "$W/cat-word-1c.txt" "/api/catalogue?q=$CAT_WORD") || return 1
  set -- $lat
  result "q=$CAT_WORD ($(grouped "$n") matches): 1 client p99 $(fix 2 "$2") ms (median $(fix 2 "$1")); $(grouped "$a") req/s" \
    "$(grouped "$b") tps (pgbench, the same statement)" "$r×" \
    "$(both "$(at_least "$r" 0.7)" "$(below "$2" 30.000001)")"
}

# catalogue_prefix_row PREFIX NOTE [report]: the first three letters of a
# word as typed, one client; held against p99 ≤ 30 ms unless a report.
catalogue_prefix_row() {
  local prefix=$1 note=$2 report=${3:-} n lat holds
  n=$(catalogue_matches "$prefix:*") || return 1
  lat=$(one_client "$W/cat-prefix-$prefix.txt" "/api/catalogue?q=$prefix") || return 1
  set -- $lat
  if [[ $report == report ]]; then holds=—; else holds=$(below "$2" 30.000001); fi
  result "q=$prefix ($note; $(grouped "$n") matches): 1 client p99 $(fix 2 "$2") ms (median $(fix 2 "$1"))" \
    "—" "—" "$holds"
}

# The prefix of the made-up word of rank BENCH_CATALOGUE_RANK (1,000) in the
# seeded texts' frequencies.
catalogue_prefix() {
  local rank=${BENCH_CATALOGUE_RANK:-1000} prefix
  catalogue_setup || return 1
  prefix=$(psql "$CAT_DB_URL" -X -q -A -t -c "SELECT left(w, 3) FROM bench_words WHERE k = $((rank - 1))") \
    && [[ -n $prefix ]] || return 1
  catalogue_prefix_row "$prefix" "the start of the vocabulary's word of rank $rank"
}

# The prefix of "model", one of the seeded texts' common English words.
catalogue_common_prefix() {
  catalogue_setup || return 1
  catalogue_prefix_row mod "the start of model, a common word" report
}

# The browse page in headless Chromium on the million skills: the page's
# own mark for its first cards (ms after navigation start, median of five
# fresh visits) and the most elements in the document while scrolling twenty
# pages (bench/browse.mjs). Needs the browser tests' node modules and a
# chromium; reported as not run without them.
catalogue_browse() {
  local out first worst elements
  catalogue_setup || return 1
  [[ -d tests/browser/node_modules/playwright-core ]] && command -v chromium >/dev/null \
    || { say "no chromium or playwright-core (bash scripts/deps.sh installs them)"; return 1; }
  out=$(timeout 300 node bench/browse.mjs "$CAT_SVC" 5) || { say "the browse benchmark failed"; return 1; }
  read -r first worst elements <<<"$out"
  [[ -n $elements ]] || return 1
  result "first cards $(fix 0 "$first") ms after navigation (median of 5, slowest $(fix 0 "$worst")); at most $(grouped "$elements") elements while scrolling 20 pages" \
    "—" "—" "$(both "$(below "$first" 500.000001)" "$(below "$elements" 3000.000001)")"
}

# The 1 GiB upload of run.sh, its row written only once the stored row's
# sha256 proved to be the file's.
catalogue_upload() {
  local want got cells=()
  result() { cells=("$@"); }  # this scenario's subshell only
  upload || return 1
  want=$(sha256sum "$BIG" | cut -d' ' -f1)
  got=$(psql_run "SELECT encode(sha256, 'hex') FROM skills WHERE owner_sub = 'bench-uploader' ORDER BY id DESC LIMIT 1")
  [[ $got == "$want" ]] || { say "the uploaded row's sha256 is $got, the file's $want"; return 1; }
  row "$SCN_NAME" "${cells[0]}" "${cells[1]}" "${cells[2]}" "$SCN_TARGET" "${cells[3]}"
}

run_scenario "catalogue of $(grouped "$CAT_SKILLS"): first page, newest, 24 rows" \
  "≥ 0.7× pgbench; p99 ≤ 10 ms at 1 client" catalogue_first_page
run_scenario "catalogue of $(grouped "$CAT_SKILLS"): first page, against the same statement prepared" \
  "report" catalogue_first_page_prepared
run_scenario "catalogue of $(grouped "$CAT_SKILLS"): page 1,000 through cursors against page 1" \
  "≤ 1.5× the time of page 1" catalogue_deep_page
run_scenario "catalogue of $(grouped "$CAT_SKILLS"): q = a word in 1% of skills, by relevance" \
  "p99 ≤ 30 ms at 1 client; ≥ 0.7× pgbench" catalogue_word
run_scenario "catalogue of $(grouped "$CAT_SKILLS"): q = a 3-letter prefix while typing" \
  "p99 ≤ 30 ms" catalogue_prefix
run_scenario "catalogue of $(grouped "$CAT_SKILLS"): q = a 3-letter prefix of a common word" \
  "report" catalogue_common_prefix
run_scenario "catalogue of $(grouped "$CAT_SKILLS"): browse page in Chromium" \
  "first cards ≤ 500 ms; ≤ 3,000 elements after 20 pages" catalogue_browse
run_scenario "1 GiB upload, SHA-256 taken while it streams" "≥ 0.5×, RSS < 64 MiB" catalogue_upload

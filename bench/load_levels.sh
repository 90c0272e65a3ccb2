# The service against its anchors at load levels from one connection to
# thousands: the 1 KiB static file and the 404 against nginx (both writing
# a log line per request to a file), GET /api/me against pgbench running
# the service's read-first upsert prepared. Sourced by bench/run.sh (after
# its set-up); writes a table of its own, kept as the "Load levels" section
# of bench/results/latest.md (`BENCH_ONLY=load_levels bash bench/run.sh`
# runs and rewrites this section alone).
#
# Each level runs the service and its anchor in alternating rounds
# (service, anchor, anchor, service, ...), a few seconds each; a cell gives
# the median rate with the lowest and highest round, the median round's p50
# and p99 latency, and the CPU time the answering side spent per request
# (the service, nginx's workers, PostgreSQL's backends; not the load
# generator's).
#
# Knobs: BENCH_LOAD_LEVELS ("threads:connections ...", the six below),
# BENCH_LOAD_DURATION (s per round, 3), BENCH_LOAD_ROUNDS (rounds per side,
# 3), BENCH_LOAD_PG_CLIENTS (256: pgbench's clients at most, as
# PostgreSQL's max_connections of 500 holds the service's pool too).

LL_LEVELS=${BENCH_LOAD_LEVELS:-"1:1 2:16 2:64 4:256 8:1024 15:4096"}
LL_DURATION=${BENCH_LOAD_DURATION:-3}
LL_ROUNDS=${BENCH_LOAD_ROUNDS:-3}
LL_PG_CLIENTS=${BENCH_LOAD_PG_CLIENTS:-256}
LL_ROWS=$W/load-levels.md

# Nanoseconds on a CPU so far of the processes given, all their threads
# (from schedstat: finer than the clock ticks of /proc/PID/stat).
ns_on_cpu() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat 2>/dev/null; done | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

nginx_pids() {
  local master
  master=$(cat "$NGINX_DIR/nginx.pid" 2>/dev/null) || return 1
  echo "$master" $(pgrep -P "$master")
}

# wrk_pct OUT PCT: the PCT% line of a `wrk --latency` report, in ms.
wrk_pct() {
  awk -v p="$2%" '$1 == p {
    v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u)
    f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : -1
    if (f > 0) printf "%f", v * f
  }' "$1"
}

# ll_wrk OUT THREADS CONNS URL PID...: one round of wrk; prints
# "rate p50 p99 cpu" (ms, µs of CPU of the PIDs per request). LL_IDENT=1:
# as the bench user.
ll_wrk() {
  local out=$1 t=$2 c=$3 url=$4 n0 n1 rate p50 p99 args=(); shift 4
  [[ ${LL_IDENT:-0} == 1 ]] && args=("${IDENT[@]}")
  n0=$(ns_on_cpu "$@")
  rate=$(DURATION=$LL_DURATION wrk_rps "$out" -t "$t" -c "$c" -d "${LL_DURATION}s" --timeout 10s --latency \
    "${args[@]}" "$url") || return 1
  n1=$(ns_on_cpu "$@")
  p50=$(wrk_pct "$out" 50) p99=$(wrk_pct "$out" 99)
  [[ -n $p99 ]] || { say "wrk printed no latency distribution"; return 1; }
  awk -v r="$rate" -v a="$p50" -v b="$p99" -v n="$((n1 - n0))" -v d="$LL_DURATION" \
    'BEGIN { printf "%s %s %s %.2f\n", r, a, b, n / 1e3 / (r * d) }'
}

# ll_pgbench OUT CLIENTS THREADS: one round of pgbench running the
# service's upsert prepared; prints "tps latency-average - cpu", the CPU
# being PostgreSQL's per transaction.
ll_pgbench() {
  local out=$1 c=$2 t=$3 g0 g1 tps lat
  g0=$(pg_ticks)
  if ! timeout $((LL_DURATION + 60)) pgbench -n -M prepared -c "$c" -j "$t" -T "$LL_DURATION" \
      -f bench/sql/upsert_user_if_changed.sql -D sub=bench-user -D email=bench@example.com -D "name=Bench User" \
      "$DB_URL" >"$out" 2>&1; then
    say "pgbench failed: $(tail -3 "$out" | tr '\n' ' ')"
    return 1
  fi
  sleep 0.5  # the postmaster reaps the ended backends
  g1=$(pg_ticks)
  tps=$(awk '/^tps = .*without initial connection time/ {print $3}' "$out")
  lat=$(awk '/^latency average/ {print $4}' "$out")
  [[ -n $tps ]] || { say "pgbench printed no rate"; return 1; }
  awk -v r="$tps" -v l="$lat" -v g="$((g1 - g0))" -v hz="$(getconf CLK_TCK)" -v d="$LL_DURATION" \
    'BEGIN { printf "%s %s - %.2f\n", r, l, g / hz * 1e6 / (r * d) }'
}

# ll_service_me OUT THREADS CONNS: /api/me with the service's and
# PostgreSQL's CPU per request (PostgreSQL in ticks, sampled the same way).
ll_service_me() {
  local out=$1 t=$2 c=$3 g0 g1 r a b cpu
  g0=$(pg_ticks)
  read -r r a b cpu <<<"$(LL_IDENT=1 ll_wrk "$out" "$t" "$c" "$SVC/api/me" "$SVC_PID")" && [[ -n $cpu ]] || return 1
  g1=$(pg_ticks)
  awk -v r="$r" -v a="$a" -v b="$b" -v s="$cpu" -v g="$((g1 - g0))" -v hz="$(getconf CLK_TCK)" -v d="$LL_DURATION" \
    'BEGIN { printf "%s %s %s %.2f %.2f\n", r, a, b, s + g / hz * 1e6 / (r * d), s }'
}

# ll_rounds OUT SIDE_A SIDE_B: LL_ROUNDS rounds of each, alternating (A B,
# B A, ...); every line a side printed goes to OUT-a.txt / OUT-b.txt.
ll_rounds() {
  local out=$1 a=$2 b=$3 i
  : >"$out-a.txt"
  : >"$out-b.txt"
  for ((i = 1; i <= LL_ROUNDS; i++)); do
    if ((i % 2)); then
      "$a" "$out-a$i.wrk" >>"$out-a.txt" || return 1
      "$b" "$out-b$i.wrk" >>"$out-b.txt" || return 1
    else
      "$b" "$out-b$i.wrk" >>"$out-b.txt" || return 1
      "$a" "$out-a$i.wrk" >>"$out-a.txt" || return 1
    fi
  done
}

# ll_summary FILE: "median low high p50 p99 cpu [service-cpu]" over the
# rounds in FILE; latency and CPU are the median round's.
ll_summary() {
  sort -g "$1" | awk '{ l[NR] = $0; r[NR] = $1 }
    END { m = int((NR + 1) / 2); split(l[m], f, " ")
          printf "%s %s %s %s %s %s %s\n", f[1], r[1], r[NR], f[2], f[3], f[4], (f[5] == "" ? "-" : f[5]) }'
}

# ll_cell SUMMARY UNIT: the table cell of one side.
ll_cell() {
  local med lo hi p50 p99 cpu extra lat
  read -r med lo hi p50 p99 cpu extra <<<"$1"
  if [[ $p99 == - ]]; then lat="latency avg $(fix 3 "$p50") ms"
  else lat="p50 $(fix 3 "$p50") / p99 $(fix 3 "$p99") ms"; fi
  printf '%s %s (%s–%s); %s; %s µs CPU' "$(grouped "$med")" "$2" "$(grouped "$lo")" "$(grouped "$hi")" "$lat" "$(fix 1 "$cpu")"
}

ll_row() {
  local IFS='|'
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$@" >>"$LL_ROWS"
}

# ll_http KEY NAME URL_PATH MIN ALLOW_NON2XX: one row per level, the
# service against nginx logging to a file.
ll_http() {
  local key=$1; shift
  local name=$1 path=$2 min=$3 level t c sa sb r holds p99a p99b
  for level in $LL_LEVELS; do
    t=${level%%:*} c=${level##*:}
    ll_side_a() { ll_wrk "$1" "$t" "$c" "$SVC$path" "$SVC_PID"; }
    ll_side_b() { ll_wrk "$1" "$t" "$c" "$NGXLOG$path" $(nginx_pids); }
    say "load levels: $name at -t$t -c$c"
    : >"$SVC_LOG"
    WRK_ALLOW_NON2XX=$4 ll_rounds "$W/ll-$key-$t-$c" ll_side_a ll_side_b || { ll_row "$name" "-t$t -c$c" error error error "$min" error; continue; }
    sa=$(ll_summary "$W/ll-$key-$t-$c-a.txt") sb=$(ll_summary "$W/ll-$key-$t-$c-b.txt")
    r=$(ratio "${sa%% *}" "${sb%% *}")
    local m=$min
    [[ $level == 2:16 || $level == 2:64 ]] && m=$(awk -v a="$min" 'BEGIN { print (a < 1.2) ? 1.2 : a }')
    p99a=$(awk '{ print $5 }' <<<"$sa") p99b=$(awk '{ print $5 }' <<<"$sb")
    holds=$(both "$(at_least "$r" "$m")" "$(awk -v a="$p99a" -v b="$p99b" 'BEGIN { print (a <= b) ? "yes" : "no" }')")
    ll_row "$name" "-t$t -c$c" "$(ll_cell "$sa" req/s)" "$(ll_cell "$sb" req/s)" "$r×" "≥ $m×, p99 ≤ nginx's" "$holds"
  done
}

ll_me() {
  local level t c pc sa sb r note svc_cpu min holds
  curl -s --max-time 10 "${IDENT[@]}" "$SVC/api/me" | grep -q '"sub":"bench-user"' \
    || { say "/api/me does not answer for the bench user"; ll_row "GET /api/me" all error error error - error; return 1; }
  for level in $LL_LEVELS; do
    t=${level%%:*} c=${level##*:}
    pc=$(( c < LL_PG_CLIENTS ? c : LL_PG_CLIENTS ))
    note=""
    ((pc < c)) && note=" at $pc clients"
    ll_side_a() { ll_service_me "$1" "$t" "$c"; }
    ll_side_b() { ll_pgbench "$1" "$pc" "$(( t < pc ? t : pc ))"; }
    say "load levels: /api/me at -t$t -c$c"
    : >"$SVC_LOG"
    ll_rounds "$W/ll-me-$t-$c" ll_side_a ll_side_b || { ll_row "GET /api/me" "-t$t -c$c" error error error - error; continue; }
    sa=$(ll_summary "$W/ll-me-$t-$c-a.txt") sb=$(ll_summary "$W/ll-me-$t-$c-b.txt")
    r=$(ratio "${sa%% *}" "${sb%% *}")
    svc_cpu=$(awk '{ print $7 }' <<<"$sa")
    min=report holds=—
    [[ $level == 2:64 ]] && min="≥ 0.8×" holds=$(at_least "$r" 0.8)
    ll_row "GET /api/me" "-t$t -c$c" "$(ll_cell "$sa" req/s) (service $(fix 1 "$svc_cpu") + PostgreSQL)" \
      "$(ll_cell "$sb" tps) (pgbench prepared$note; PostgreSQL's CPU)" "$r×" "$min" "$holds"
  done
}

# The section of bench/results/latest.md, from its heading to the end.
ll_section() {
  echo "## Load levels"
  echo
  echo "wrk -tT -cC, ${LL_DURATION} s rounds, $LL_ROUNDS per side alternating; median req/s (lowest–highest round), the median"
  echo "round's latency and CPU µs per request of the answering side. Anchors: nginx writing its access log to a file"
  echo "(the service writes its request log to a file too); pgbench -M prepared with the service's read-first upsert."
  echo
  echo "| scenario | load | service | anchor | ratio | target | holds |"
  echo "|---|---|---|---|---|---|---|"
  cat "$LL_ROWS"
}

# Rewrites the section in bench/results/latest.md (a partial run's way to
# keep it; a full run's report appends it).
ll_store_section() {
  local f=bench/results/latest.md
  [[ -f $f ]] || return 0
  { awk '/^## Load levels$/ { exit } { l[++n] = $0 } END { while (n > 0 && l[n] == "") n--; for (i = 1; i <= n; i++) print l[i] }' "$f"
    echo; ll_section; } >"$f.new" && mv "$f.new" "$f"
}

load_levels() {
  : >"$LL_ROWS"
  expect_status "$NGXLOG/static/bench.css" 200 || return 1
  ll_http static "static file (1 KiB .css)" /static/bench.css 1.0 0
  ll_http 404 "404" /nothing 1.0 1
  ll_me
  ll_section
  [[ -n $ONLY ]] && ll_store_section
  return 0
}

if [[ -z $ONLY || ",$ONLY," == *",load_levels,"* ]]; then
  say "scenario: load levels"
  (load_levels) >&2
fi

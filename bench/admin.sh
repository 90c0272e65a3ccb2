# The admin listener's cost: the service's rate while /metrics is scraped
# every second, against the same service not scraped. Sourced by
# bench/run.sh (after its set-up); adds one row.
#
# One instance with its admin listener on serves both sides, in the
# alternating rounds of `alternate`, so the two differ only by the scrapes.
# The rate moves with whatever else the machine does; the service's own CPU
# time per request (its admin thread's included) shows the scrapes' cost
# more steadily, and is given beside it.

# scrape_every_second URL COUNT_FILE: fetches URL once a second until
# killed, one line in COUNT_FILE per answer with status 200.
scrape_every_second() {
  while :; do
    [[ $(http_status "$1") == 200 ]] && echo >>"$2"
    sleep 1
  done
}

admin_scrape() {
  local admin_port svc pid a b r scrapes
  pick_port || return 1
  admin_port=$PICKED
  ADMIN_ADDR=127.0.0.1:$admin_port start_service /dev/null || return 1
  svc=http://127.0.0.1:$STARTED_PORT
  pid=$STARTED_PID
  ADMIN_METRICS=http://127.0.0.1:$admin_port/metrics
  expect_status "$ADMIN_METRICS" 200 || return 1
  : >"$W/scrapes.txt"

  # measured OUT CPU_FILE: one wrk run; prints its rate and adds the
  # service's CPU microseconds per request to CPU_FILE.
  measured() {
    local t0 t1 rate
    t0=$(proc_ticks "$pid")
    rate=$(WRK_ALLOW_NON2XX=1 wrk_load "$1" "$svc/nothing") || return 1
    t1=$(proc_ticks "$pid")
    awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v r="$rate" -v d="$DURATION" \
      'BEGIN { printf "%.3f\n", t / hz * 1e6 / (r * d) }' >>"$2"
    echo "$rate"
  }
  scraped_side() {
    local scraper rate rc
    scrape_every_second "$ADMIN_METRICS" "$W/scrapes.txt" &
    scraper=$!
    track_pid "$scraper"
    rate=$(measured "$1" "$W/admin-cpu-scraped.txt")
    rc=$?
    stop_pid "$scraper"
    ((rc == 0)) && echo "$rate"
  }
  plain_side() { measured "$1" "$W/admin-cpu-plain.txt"; }

  read -r a b <<<"$(alternate "$W/admin" scraped_side plain_side)" && [[ -n $b ]] || return 1
  stop_pid "$pid"
  local ca cb
  ca=$(median $(cat "$W/admin-cpu-scraped.txt"))
  cb=$(median $(cat "$W/admin-cpu-plain.txt"))
  scrapes=$(wc -l <"$W/scrapes.txt")
  # At least one scrape for each second of the scraped side's rounds, give or take one a round.
  ((scrapes >= ROUNDS * (PAIR_DURATION - 1))) || { say "only $scrapes scrapes of /metrics answered"; return 1; }
  r=$(ratio "$a" "$b")
  result "$(grouped "$a") req/s, service $(fix 2 "$ca") µs CPU per request, /metrics scraped every second ($scrapes scrapes)" \
    "$(grouped "$b") req/s, service $(fix 2 "$cb") µs CPU per request (not scraped)" "$r× (CPU per request $(ratio "$cb" "$ca")×)" \
    "$(at_least "$r" 0.98)"
}

run_scenario "\"404 page not found\" with the admin listener's /metrics scraped every second" "≥ 0.98×" admin_scrape

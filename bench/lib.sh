# Helpers for bench/run.sh: processes, ports, load tools, numbers, the table.
# Sourced; expects W (the run's temp dir) once the run has started.

say() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---- processes ---------------------------------------------------------------

# Every background process of the run is listed in $W/pids, so the exit trap
# can stop exactly those (and nothing else) whatever scenario was running.
track_pid() { echo "$1" >>"$W/pids"; }

# Stops one process by PID: TERM, up to 10 s of grace, then KILL.
stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# PID and all its descendants get TERM. The list is taken before any of them
# is signalled: a process whose parent exits is re-parented and would no
# longer be found.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
kill_tree() {
  local pids
  pids="$1 $(descendants "$1")"
  kill -TERM $pids 2>/dev/null
}

stop_tracked() {
  [[ -f $W/pids ]] || return 0
  local pid
  for pid in $(tac "$W/pids"); do stop_pid "$pid"; done
  : >"$W/pids"
}

# ---- ports -------------------------------------------------------------------

# True when some TCP socket of this host has local port $1: a listener, or a
# client's outgoing connection (the run's ports lie inside the kernel's
# ephemeral range, so a connection elsewhere may be holding one).
port_in_use() {
  if command -v ss >/dev/null; then
    [[ -n $(ss -Htan "( sport = :$1 )" 2>/dev/null) ]]
  else
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null
  fi
}

# Sets PICKED to the first port of the run's range that is free and was not
# handed out before. (Not a command substitution: it has to remember.)
PORTS_GIVEN=" "
pick_port() {
  local p
  for ((p = PORT_FIRST; p <= PORT_LAST; p++)); do
    [[ $PORTS_GIVEN == *" $p "* ]] && continue
    port_in_use "$p" && continue
    PORTS_GIVEN+="$p "
    PICKED=$p
    return 0
  done
  say "no free port in $PORT_FIRST-$PORT_LAST"
  return 1
}

# ---- HTTP --------------------------------------------------------------------

IDENT=(-H "X-Authentik-Uid: bench-user" -H "X-Authentik-Email: bench@example.com" -H "X-Authentik-Name: Bench User")

# http_status URL [curl args...]: the status code, or 000 when nothing answered.
http_status() {
  local url=$1; shift
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@" "$url" 2>/dev/null || true
}

# wait_status URL STATUS SECONDS [PID]: waits for URL to answer with STATUS;
# gives up early when process PID has ended.
wait_status() {
  local url=$1 want=$2 limit=${3:-30} pid=${4:-} i
  for ((i = 0; i < limit * 10; i++)); do
    [[ $(http_status "$url") == "$want" ]] && return 0
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
      say "the process behind $url ended"
      return 1
    fi
    sleep 0.1
  done
  say "no $want from $url within ${limit}s"
  return 1
}

# expect_status URL STATUS [curl args...]: fails with a message otherwise.
expect_status() {
  local url=$1 want=$2 got; shift 2
  got=$(http_status "$url" "$@")
  [[ $got == "$want" ]] && return 0
  say "expected $want from $url, got $got"
  return 1
}

# ---- load tools --------------------------------------------------------------

# wrk_rps OUT [wrk args...] URL: runs wrk (bounded in time), keeps its report
# in OUT and prints requests per second. Fails on socket errors, and on
# answers outside 2xx/3xx unless WRK_ALLOW_NON2XX=1.
wrk_rps() {
  local out=$1; shift
  if ! timeout $((DURATION + 60)) wrk "$@" >"$out" 2>&1; then
    say "wrk failed: $(tail -3 "$out" | tr '\n' ' ')"
    return 1
  fi
  if grep -q 'Socket errors' "$out"; then
    say "wrk: $(grep 'Socket errors' "$out")"
    return 1
  fi
  if [[ ${WRK_ALLOW_NON2XX:-0} != 1 ]] && grep -q 'Non-2xx' "$out"; then
    say "wrk: $(grep 'Non-2xx' "$out")"
    return 1
  fi
  local rps
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  [[ -n $rps ]] || { say "wrk printed no rate"; return 1; }
  echo "$rps"
}

# wrk_median_ms OUT: the 50% line of a `wrk --latency` report, in ms.
wrk_median_ms() {
  awk '$1 == "50%" {
    v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u)
    f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : -1
    if (f > 0) printf "%f", v * f
  }' "$1"
}

# The usual load: THREADS threads, CONNS keep-alive connections, DURATION s.
wrk_load() { local out=$1; shift; wrk_rps "$out" -t "$THREADS" -c "$CONNS" -d "${DURATION}s" "$@"; }

# alternate OUT SIDE_A SIDE_B: runs the functions SIDE_A and SIDE_B (each is
# given an output file and prints a rate) in turn, ROUNDS times each for half
# the duration, and prints the median rate of each ("A B"), so that a change
# in what else the machine does in the meantime weighs on both sides alike.
# Every other round runs B first (A B, B A, A B, ...): a machine that slowly
# speeds up or slows down then favours neither side.
alternate() {
  local out=$1 side_a=$2 side_b=$3 i ra rb as=() bs=()
  local DURATION=$PAIR_DURATION
  for ((i = 1; i <= ROUNDS; i++)); do
    if ((i % 2)); then
      ra=$("$side_a" "$out-a$i.txt") || return 1
      rb=$("$side_b" "$out-b$i.txt") || return 1
    else
      rb=$("$side_b" "$out-b$i.txt") || return 1
      ra=$("$side_a" "$out-a$i.txt") || return 1
    fi
    as+=("$ra") bs+=("$rb")
  done
  echo "$(median "${as[@]}") $(median "${bs[@]}")"
}

# ---- CPU per request ------------------------------------------------------------
# On a full machine a row's rate follows the CPU time each side spends per
# request, which is steadier than the rate when other work comes and goes.

# Clock ticks (user + system) of process PID so far.
proc_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }

# Clock ticks of PostgreSQL so far: its live processes, and through the
# postmaster's children's times the backends that have ended (pgbench's).
pg_ticks() {
  local pm
  pm=$(head -1 "$PG_DIR/postmaster.pid" 2>/dev/null) || { echo 0; return; }
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v pm="$pm" '
    { pid = $1; sub(/^.*\) /, "")
      if (pid == pm) t += $12 + $13 + $14 + $15; else if ($2 == pm) t += $12 + $13 }
    END { print t + 0 }'
}

# CPU seconds of this shell's finished children so far, into CHILD_SECONDS
# (bash's `times`, written to a file: in a subshell it would count the
# subshell's children only).
children_seconds() {
  times >"$W/times.txt"
  CHILD_SECONDS=$(awk 'NR == 2 { n = split($0, f, /[ \t]+/); s = 0
    for (i = 1; i <= n; i++) if (f[i] ~ /m/) { split(f[i], p, "m"); s += p[1] * 60 + p[2] }
    print s }' "$W/times.txt")
}

# cpu_per_request SIDE OUT [PID]: runs the rate function SIDE (as alternate
# does) once for the whole duration and prints "rate load pg proc": the rate,
# then microseconds of CPU per request of the load generator, of PostgreSQL
# and of process PID (0 without one), with CPU_DECIMALS decimals (1).
cpu_per_request() {
  local side=$1 out=$2 pid=${3:-} tick rate c0 c1 g0 g1 p0=0 p1=0
  tick=$(getconf CLK_TCK)
  children_seconds
  c0=$CHILD_SECONDS g0=$(pg_ticks)
  [[ -n $pid ]] && p0=$(proc_ticks "$pid")
  "$side" "$out" >"$out.rate" || return 1
  sleep 1  # the postmaster reaps ended backends
  children_seconds
  c1=$CHILD_SECONDS g1=$(pg_ticks)
  [[ -n $pid ]] && p1=$(proc_ticks "$pid")
  rate=$(cat "$out.rate")
  awk -v r="$rate" -v d="$DURATION" -v t="$tick" -v c0="$c0" -v c1="$c1" \
      -v g="$((g1 - g0))" -v p="$((p1 - p0))" -v dec="${CPU_DECIMALS:-1}" 'BEGIN {
    n = r * d; if (n <= 0) exit 1
    f = "%." dec "f"
    printf "%s " f " " f " " f "\n", r, (c1 - c0) * 1e6 / n, g / t * 1e6 / n, p / t * 1e6 / n }'
}

# wrk_pair OUT URL_A URL_B: alternate with wrk loading each URL.
wrk_pair() {
  local pair_a=$2 pair_b=$3
  pair_side_a() { wrk_load "$1" "$pair_a"; }
  pair_side_b() { wrk_load "$1" "$pair_b"; }
  alternate "$1" pair_side_a pair_side_b
}

# pgbench_tps OUT SCRIPT [pgbench args...]: the same client count as wrk, the
# extended protocol with one unnamed statement per call (PGBENCH_MODE=prepared:
# each statement prepared once per connection and run by name).
pgbench_tps() {
  local out=$1 script=$2; shift 2
  if ! timeout $((DURATION + 60)) pgbench -n -M "${PGBENCH_MODE:-extended}" -c "$CONNS" -j "$THREADS" -T "$DURATION" \
      -f "$script" "$@" "$DB_URL" >"$out" 2>&1; then
    say "pgbench failed: $(tail -3 "$out" | tr '\n' ' ')"
    return 1
  fi
  local tps
  tps=$(awk '/^tps = .*without initial connection time/ {print $3}' "$out")
  [[ -n $tps ]] || { say "pgbench printed no rate"; return 1; }
  echo "$tps"
}

# psql_run SQL: runs SQL on the bench database, prints unaligned rows.
psql_run() { timeout 300 psql "$DB_URL" -X -q -A -t -v ON_ERROR_STOP=1 -c "$1"; }

# ---- memory ------------------------------------------------------------------

# proc_kib PID FIELD: a "VmRSS"/"VmHWM" line of /proc/PID/status, in KiB.
proc_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# ---- numbers -----------------------------------------------------------------

calc() { awk "BEGIN { printf \"%s\", $1 }"; }
int() { awk -v x="$1" 'BEGIN { printf "%.0f", x }'; }
fix() { awk -v x="$2" -v d="$1" 'BEGIN { printf "%.*f", d, x }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
# at_least X MIN -> yes|no
at_least() { awk -v x="$1" -v m="$2" 'BEGIN { print (x + 0 >= m + 0) ? "yes" : "no" }'; }
below() { awk -v x="$1" -v m="$2" 'BEGIN { print (x + 0 < m + 0) ? "yes" : "no" }'; }
both() { [[ $1 == yes && $2 == yes ]] && echo yes || echo no; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# Thousands separated by commas: 123456.7 -> 123,457
grouped() { awk -v x="$1" 'BEGIN { s = sprintf("%.0f", x); while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s); print s }'; }

# ---- the table ---------------------------------------------------------------

# row SCENARIO SERVICE ANCHOR RATIO TARGET HOLDS
row() {
  local IFS='|'
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$5" "$6" >>"$W/rows.md"
}

# render_nginx_conf TEMPLATE OUT: fills in the @NAME@ placeholders.
render_nginx_conf() {
  sed -e "s|@WORKERS@|$CORES|g" -e "s|@DIR@|$NGINX_DIR|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@LOGPORT@|$NGINX_LOG_PORT|g" \
      -e "s|@ROOT@|$SVC_DIR|g" -e "s|@NOFILE@|$(ulimit -n)|g" "$1" >"$2"
}

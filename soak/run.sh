#!/usr/bin/env bash
# `make soak`: runs the service for a long stretch under mixed traffic and
# checks that nothing goes wrong and that its memory stays flat.
#
# Starts, in a temp dir of its own, a throw-away PostgreSQL and the service
# (storage directory in the same temp dir), then runs soak/load.py against
# it: several users browsing, uploading, buying, downloading and asking
# /api/me, every answer checked, the service's RSS sampled every 10 s. Prints
# the requests by kind, the errors, the RSS over time and a verdict, and exits
# non-zero when there was any error or the memory grew. Everything it started
# is stopped by PID on the way out.
#
# Knobs (environment): SOAK_SECONDS (600), SOAK_CLIENTS (8 threads, two per
# user), SOAK_RATE (200 requests/s in all; 0 = as fast as possible),
# SOAK_SAMPLE (10 s), SOAK_WARMUP (a fifth of the run, at most 60 s),
# SOAK_TOLERANCE (0.10), SOAK_MIX (weights to change, e.g. upload=0; see
# soak/load.py --help), SOAK_PORT_FIRST (55680: the first port tried for
# PostgreSQL, the service takes the next free one), SOAK_TMPDIR ($TMPDIR or
# /tmp), SOAK_KEEP=1 keeps the temp dir (logs, storage) for a look afterwards,
# SERVICE_BIN (build/skill-marketplace).
set -uo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SECS=${SOAK_SECONDS:-600}
BIN=${SERVICE_BIN:-$ROOT/build/skill-marketplace}
PORT_FIRST=${SOAK_PORT_FIRST:-55680}

say() { echo "soak: $*" >&2; }

if [[ ! -x $BIN ]]; then
  say "building the service"
  { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build -j "$(nproc)" >/dev/null; } \
    || { say "build failed"; exit 1; }
fi
command -v python3 >/dev/null || { say "python3 is needed"; exit 1; }

W=$(mktemp -d "${SOAK_TMPDIR:-${TMPDIR:-/tmp}}/soak.XXXXXX") || exit 1
chmod 755 "$W"  # PostgreSQL runs as its own user
PG_DIR=$W/pg
svc_pid=

cleanup() {
  trap - EXIT INT TERM
  if [[ -n $svc_pid ]] && kill -0 "$svc_pid" 2>/dev/null; then
    kill "$svc_pid"
    wait "$svc_pid" 2>/dev/null
  fi
  timeout 60 bash scripts/pgcluster.sh stop "$PG_DIR"
  if [[ ${SOAK_KEEP:-0} == 1 ]]; then say "kept $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pg_port=$(bash scripts/freeport.sh "$PORT_FIRST")
# fsync off: the cluster is thrown away, and the soak measures the service.
url=$(PG_FSYNC=off bash scripts/pgcluster.sh start "$PG_DIR" "$pg_port") || { say "PostgreSQL did not start"; exit 1; }
mkdir "$W/svc"
ln -s "$ROOT/db" "$ROOT/templates" "$ROOT/static" "$W/svc/"

# Starts the service on $1 and waits until it answers (30 s at most).
# 0: serving; 1: it ended (see the log); 2: it did not become ready.
start_service() {
  svc_port=$1
  (cd "$W/svc" && exec env -i PATH="$PATH" TZ=UTC PORT="$svc_port" ADMIN_ADDR=off DATABASE_URL="$url" STORAGE_DIR="$W/store" \
    "$BIN" </dev/null >/dev/null 2>"$W/service.log") &
  svc_pid=$!
  for _ in $(seq 300); do
    if ! kill -0 "$svc_pid" 2>/dev/null; then
      wait "$svc_pid" 2>/dev/null
      svc_pid=
      return 1
    fi
    if grep -q "server listening on" "$W/service.log" && (exec 3<>"/dev/tcp/127.0.0.1/$svc_port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 2
}

# Other programs on this machine may take a port between the probe and the
# bind: try the next free one a few times.
port=$((pg_port + 1))
for attempt in 1 2 3; do
  start_service "$(bash scripts/freeport.sh "$port")"
  rc=$?
  [[ $rc == 1 ]] && grep -q "address already in use" "$W/service.log" && { port=$((svc_port + 1)); continue; }
  break
done
if [[ $rc != 0 ]]; then
  say "the service did not start:"
  cat "$W/service.log" >&2
  exit 1
fi
say "service pid $svc_pid on :$svc_port, PostgreSQL on :$pg_port, ${SECS} s"

args=(--port "$svc_port" --pid "$svc_pid" --seconds "$SECS" --log "$W/service.log" --db-url "$url")
[[ -n ${SOAK_CLIENTS:-} ]] && args+=(--clients "$SOAK_CLIENTS")
[[ -n ${SOAK_RATE:-} ]] && args+=(--rate "$SOAK_RATE")
[[ -n ${SOAK_SAMPLE:-} ]] && args+=(--sample "$SOAK_SAMPLE")
[[ -n ${SOAK_WARMUP:-} ]] && args+=(--warmup "$SOAK_WARMUP")
[[ -n ${SOAK_TOLERANCE:-} ]] && args+=(--tolerance "$SOAK_TOLERANCE")
[[ -n ${SOAK_MIX:-} ]] && args+=(--mix "$SOAK_MIX")
python3 soak/load.py "${args[@]}"
status=$?

if ! kill -0 "$svc_pid" 2>/dev/null; then
  say "the service died during the run; its last lines:"
  tail -n 20 "$W/service.log" >&2
  status=1
fi
du -sh "$W/store" 2>/dev/null | sed 's/^/soak: storage directory /' >&2
exit $status

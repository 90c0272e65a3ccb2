#!/usr/bin/env bash
# `make run`: runs the service from the repository root. Without a DATABASE_URL
# (environment or .env) it starts a throw-away PostgreSQL and development mode.
set -euo pipefail
cd "$(dirname "$0")/.."

dotenv_has() { [[ -f .env ]] && grep -Eq "^[[:space:]]*(export[[:space:]]+)?$1[[:space:]]*[=:][[:space:]]*[^[:space:]#]" .env; }

if [[ -z "${DATABASE_URL:-}" ]] && ! dotenv_has DATABASE_URL; then
  port=$(bash scripts/freeport.sh 55433)
  url=$(bash scripts/pgcluster.sh start .pgdata "$port")
  trap 'bash scripts/pgcluster.sh stop .pgdata' EXIT
  export DATABASE_URL=$url
  if [[ -z "${DEV_MODE:-}" ]] && ! dotenv_has DEV_MODE; then export DEV_MODE=true; fi
  echo "throw-away PostgreSQL on 127.0.0.1:$port (data in .pgdata/)"
fi
svc_port=${PORT:-8080}
echo "open http://localhost:$svc_port/"
# Not exec: the trap above stops the cluster when the service ends (Ctrl-C).
./build/skill-marketplace &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; bash scripts/pgcluster.sh stop .pgdata' INT TERM
wait $pid

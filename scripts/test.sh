#!/usr/bin/env bash
# `make test`: builds, starts a throw-away PostgreSQL for the tests, runs every
# test through CTest, stops that cluster. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

build() { # dir, extra cmake args...
  local dir=$1; shift
  local log=build/$dir.buildlog  # under build/, which git ignores
  mkdir -p build
  cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j "$JOBS" >/dev/null 2>"$log" \
    || { cat "$log" >&2; return 1; }
}

pgdir=build/testpg
cleanup() { bash scripts/pgcluster.sh stop "$pgdir"; }
trap cleanup EXIT

mkdir -p build
build build -DCMAKE_BUILD_TYPE=Release -DWERROR=ON || exit 1

# fsync off: the test cluster is thrown away; durability of our own files is still tested.
# A port can be taken between the check and the start: try a few.
url=
for attempt in 1 2 3 4 5; do
  rm -rf "$pgdir"
  port=$(bash scripts/freeport.sh $((55432 + RANDOM % 2000)))
  if url=$(PG_FSYNC=off bash scripts/pgcluster.sh start "$pgdir" "$port"); then break; fi
  url=
done
[[ -n $url ]] || { echo "could not start the test PostgreSQL" >&2; exit 1; }
export TEST_DATABASE_URL=$url TEST_PG_PORT=$port
TEST_PG_DIR=$(cd "$pgdir" && pwd)
export TEST_PG_DIR
# Database suites must run here, not skip.
export REQUIRE_DB=1

status=0
(cd build && ctest --output-on-failure -j "${CTEST_JOBS:-4}" ${CTEST_ARGS:-}) || status=1

# Sanitizer builds: the unit and black-box suites under ASan+UBSan, the
# concurrency tests under TSan. Skipped with SANITIZERS=0.
if [[ "${SANITIZERS:-1}" == 1 ]]; then
  echo "== ASan+UBSan"
  if build build-asan -DCMAKE_BUILD_TYPE=Debug -DWERROR=ON -DSANITIZE=address,undefined; then
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "${CTEST_JOBS:-4}" -LE nosan) || status=1
  else status=1; fi
  echo "== TSan"
  if build build-tsan -DCMAKE_BUILD_TYPE=Debug -DWERROR=ON -DSANITIZE=thread; then
    (cd build-tsan && ctest --output-on-failure -j "${CTEST_JOBS:-4}" -L "unit|concurrency") || status=1
  else status=1; fi
fi
exit $status

#!/usr/bin/env bash
# `make fuzz`: builds each libFuzzer target with clang (ASan+UBSan) and runs
# it for FUZZ_SECONDS (default 60) on a copy of its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-60}
out=build-fuzz
mkdir -p "$out"
# (UBSan's function and vptr checks trip clang 14 on coroutine code.)
CXX="clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize=function,vptr -fno-sanitize-recover=undefined -Ilib -Isrc"

declare -A SRCS=(
  [dotenv]="lib/dotenv/dotenv.cpp"
  [multipart]="lib/http/multipart.cpp lib/http/url.cpp lib/http/headers.cpp"
  [query]="lib/http/url.cpp"
  [range]="lib/http/range.cpp"
  [path]="lib/http/path.cpp"
  [request]="lib/http/server.cpp lib/http/router.cpp lib/http/path.cpp lib/http/url.cpp lib/http/headers.cpp lib/http/form.cpp lib/http/multipart.cpp lib/http/range.cpp lib/http/blocking.cpp lib/log/log.cpp lib/text/text.cpp lib/text/parse.cpp lib/mime/mime.cpp lib/json/json.cpp src/app.cpp src/fileserver.cpp src/logging.cpp -lctemplate"
)
targets=${FUZZ_TARGETS:-"dotenv multipart query range path request"}
status=0
for t in $targets; do
  [[ -f fuzz/${t}_fuzz.cpp ]] || continue
  echo "== $t"
  $CXX fuzz/${t}_fuzz.cpp ${SRCS[$t]} -o "$out/${t}_fuzz" -pthread
  corpus="$out/corpus-$t"
  mkdir -p "$corpus"
  [[ -d fuzz/corpus/$t ]] && cp -n fuzz/corpus/$t/* "$corpus"/ 2>/dev/null || true
  (cd "$out" && "./${t}_fuzz" -max_total_time="$secs" -print_final_stats=1 "corpus-$t" 2>&1 | tail -12) || status=1
done
exit $status

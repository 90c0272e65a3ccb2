#!/usr/bin/env bash
# `make fuzz`: builds every libFuzzer target (fuzz/CMakeLists.txt: one per
# fuzz/*_fuzz.cpp, ASan+UBSan, clang) in build-fuzz and runs each for
# FUZZ_SECONDS (default 60) on a copy of its seed corpus. FUZZ_TARGETS picks
# some of them by name (e.g. "dotenv path").
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-60}
out=build-fuzz
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mkdir -p build
cmake --build "$out" -j "$jobs" --target fuzzers >/dev/null 2>build/fuzz.buildlog \
  || { cat build/fuzz.buildlog >&2; exit 1; }

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  targets=$FUZZ_TARGETS
else
  targets=$(for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done)
fi
status=0
for t in $targets; do
  bin=$out/fuzz/${t}_fuzz
  [[ -x $bin ]] || { echo "no fuzz target $t" >&2; status=1; continue; }
  echo "== $t"
  corpus="$out/corpus-$t"
  mkdir -p "$corpus"
  [[ -d fuzz/corpus/$t ]] && cp -n fuzz/corpus/$t/* "$corpus"/ 2>/dev/null || true
  (cd "$out" && "./fuzz/${t}_fuzz" -max_total_time="$secs" -print_final_stats=1 "corpus-$t" 2>&1 | tail -12) || status=1
done
exit $status

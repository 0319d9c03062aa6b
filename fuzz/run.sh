#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz) and runs each for a bounded time.
#   fuzz/run.sh [SECONDS] [TARGET...]   default: 15 s each, every target
#   FUZZ_RUNS=N                          also stop a target after N executions
# The repository corpus (fuzz/corpus/<target>/) is only read; what a run finds
# goes to build/fuzz/corpus/<target>/, and a crash to build/fuzz/artifacts/.
# Exits non-zero on any crash, leak or timeout.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-15}
shift || true
JOBS=$(nproc)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS"

BUILD=build/fuzz
IFS=';' read -r -a ALL <"$BUILD/fuzz_targets.txt"
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL[@]}")

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$BUILD/artifacts" "$BUILD/logs"
failed=0
for t in "${TARGETS[@]}"; do
  work="$BUILD/corpus/$t"
  mkdir -p "$work"
  args=(-max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs="$FUZZ_RUNS")
  log="$BUILD/logs/$t.log"
  if "$BUILD/fuzz/fuzz_$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz: $t: ${runs:-?} executions (${rate:-?}/s), no crash, leak or timeout"
  else
    failed=1
    echo "fuzz: $t: FAILED (log: $log)"
    pattern="^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*check failed|artifact_prefix|Test unit written)"
    if grep -qE "$pattern" "$log"; then grep -E "$pattern" "$log" | head -20; else tail -30 "$log"; fi
  fi
done
exit $failed

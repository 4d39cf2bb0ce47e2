#!/usr/bin/env bash
# Runs the targets of a fuzz build, one after the other:
#   scripts/fuzz.sh [--fresh] BUILD_DIR SECONDS [TARGET...]
# Each target starts from its committed corpus (fuzz/corpus/<target>/, only
# read) and keeps what it finds in BUILD_DIR/fuzz/work/<target>/corpus. With
# --fresh (the CTest runs) it starts from the committed corpus alone, in a
# scratch directory of its own (BUILD_DIR/fuzz/fresh/), so that a longer run
# beside it keeps its findings. The first crash, leak, timeout or sanitizer
# report stops the run with the path of the input that caused it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

fresh=0
if [ "${1:-}" = --fresh ]; then fresh=1; shift; fi
build="${1:?build directory}"
seconds="${2:?seconds per target}"
shift 2
wanted=" $* "

# Readable stacks in reports: the sanitizers do not find clang-19's symbolizer by themselves.
if symbolizer="$(command -v llvm-symbolizer-19)"; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
fi

list="$build/fuzz/targets.txt"
[ -f "$list" ] || { echo "error: $list is missing: build the fuzz preset first" >&2; exit 1; }

while read -r name max_len; do
  [ -n "$name" ] || continue
  [ "$wanted" = "  " ] || [[ "$wanted" == *" $name "* ]] || continue
  work="$build/fuzz/work/$name"
  if [ "$fresh" = 1 ]; then
    work="$build/fuzz/fresh/$name"
    rm -rf "$work"
  fi
  mkdir -p "$work/corpus" "$work/crashes"
  log="$work/last.log"
  echo "==> $name: ${seconds}s, inputs up to $max_len bytes" >&2
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$work/crashes/" -print_final_stats=1 \
      "$work/corpus" "$ROOT/fuzz/corpus/$name" >"$log" 2>&1 </dev/null; then
    tail -n 60 "$log" >&2
    repro="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)"
    echo "error: $name failed; input: ${repro:-none written}; log: $log" >&2
    [ -z "$repro" ] || echo "  to repeat it: $build/fuzz/$name $repro" >&2
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$log" >&2 || true
done < "$list"

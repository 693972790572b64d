#!/usr/bin/env bash
# Fuzzing with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer: builds every fuzz
# target (the fuzz_*.cc files under tools/ and src/) with clang++-19 in build-fuzz/, then runs
# each in turn for the given time, starting from its seed corpus in bench/fuzz/corpus/<name>/
# (<name>: the file name without "fuzz_").
#
# Usage: bench/fuzz.sh [seconds per target, default 600] [name...]   (default: every target)
#        FUZZ_KEEP_GOING=1 bench/fuzz.sh ...   runs on past findings (libFuzzer's fork mode), to
#        see what else a target finds while a known fault is still open
#
# Inputs that find new coverage are kept in build-fuzz/corpus/<name>/ and reused by the next run;
# the seeds in the repository stay as they are. A finding (crash, leak, sanitizer report, an
# input that takes over 10 s or 2 GiB) is written to build-fuzz/findings/<name>/ and makes the
# script exit with status 1. Each target's summary (executions, executions per second, covered
# edges and features) is printed and also goes to bench/results/fuzz-<time>.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/bench/setup"
seconds=${1:-600}
shift || true
build="$root/build-fuzz"
compiler=${FUZZ_CXX:-clang++-19}

command -v "$compiler" >/dev/null ||
  { echo "fuzz: $compiler is missing (bench/setup installs clang-19 and libclang-rt-19-dev)" >&2; exit 1; }
# Reports name functions and lines when a symbolizer is at hand.
for symbolizer in /usr/lib/llvm-19/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  [[ -x "$symbolizer" ]] && { export ASAN_SYMBOLIZER_PATH="$symbolizer"; break; }
done
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$compiler" -DDISCOVERY_FUZZ=ON "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz --parallel "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in "$build"/bench/fuzz/fuzz_*; do
    [[ -x "$program" ]] && targets+=("$(basename "$program" | sed 's/^fuzz_//')")
  done
fi

mkdir -p "$root/bench/results"
report="$root/bench/results/fuzz-$(date +%Y%m%d-%H%M%S).txt"
status=0
for name in "${targets[@]}"; do
  program="$build/bench/fuzz/fuzz_$name"
  [[ -x "$program" ]] || { echo "fuzz: no target fuzz_$name" >&2; exit 1; }
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  seeds=()
  [[ -d "$root/bench/fuzz/corpus/$name" ]] && seeds=("$root/bench/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  # The targets' own output (the configuration loader's notices) is closed off; libFuzzer's
  # reports still reach the log.
  mode=()
  [[ -n "${FUZZ_KEEP_GOING:-}" ]] && mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -close_fd_mask=3 -artifact_prefix="$findings/" "${mode[@]}" "$corpus" "${seeds[@]}" \
      >"$log" 2>&1 && ! ls "$findings" | grep -q .; then
    verdict="clean"
  else
    verdict="FINDING: $(ls "$findings" | wc -l) in $findings, log $log"
    status=1
  fi
  # The last status line: "#<runs> ... cov: <edges> ft: <features> ... exec/s: <rate>".
  last=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$log" | tail -1)
  runs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  per_second=$(grep -Eo 'exec/s: [0-9]+' <<<"$last" | grep -Eo '[0-9]+' || true)
  coverage=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' <<<"$last" || true)
  line=$(printf '%-16s %12s runs %8s/s  %-22s %s' "$name" "${runs:-?}" "${per_second:-?}" \
    "${coverage:-cov: ?}" "$verdict")
  echo "$line" | tee -a "$report"
done
echo "summary: $report"
exit "$status"

#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with AFL++ and ASan+UBSan in build/fuzz and
# runs each for FUZZ_SECONDS (default 60), one after another. Prints per
# target the executions, the edges found and the crashes and hangs; fails when
# any target crashed. Findings stay in build/fuzz/findings/<target>/default/
# (crashes/, hangs/) for replay: build/fuzz/fuzz/fuzz_<target> <file>.
# FUZZ_TARGETS="frame router" runs only those.
#
# AFL++ drives each target through fuzz/replay_main.cpp, one input per
# process (afl-g++ in its classic mode: the GCC plugin of Debian's afl++ does
# not load into Debian's g++ 12, and the LLVM mode needs a clang that cannot
# compile std::expected with libstdc++ 12).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-60}
build=build/fuzz

bash scripts/deps.sh fuzz
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true AFL_QUIET=1
# -O1 and line tables only: AFL's assembler pass is slow on full debug info,
# and a crash's stack still names file and line.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=afl-g++ -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_FLAGS="-O1 -g1" -DVELMOR_SANITIZE=ON -DVELMOR_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
nice cmake --build "$build" --target fuzz_targets -j2

targets=${FUZZ_TARGETS:-$(ls "$build"/fuzz | sed -n 's/^fuzz_//p' | sort)}
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

field() { sed -n "s/^$2 *: *//p" "$1/default/fuzzer_stats"; }
failed=0
summary=$(printf '%-18s %8s %10s %8s %8s %8s\n' target seconds execs edges crashes hangs)
for t in $targets; do
  out=$build/findings/$t
  rm -rf "$out"
  mkdir -p "$build/findings"
  echo "== $t: ${seconds}s"
  # A seed that crashes stops afl-fuzz at its dry run: that is a crash too.
  if ! nice afl-fuzz -i "fuzz/$t/corpus" -o "$out" -V "$seconds" -m none -t 2000 \
    -- "$build/fuzz/fuzz_$t" @@ >"$build/afl-$t.log" 2>&1; then
    tail -n 20 "$build/afl-$t.log"
    summary+=$(printf '\n%-18s %8s %10s %8s %8s %8s' "$t" - - - "seed" -)
    failed=1
    continue
  fi
  crashes=$(field "$out" saved_crashes)
  summary+=$(printf '\n%-18s %8s %10s %8s %8s %8s' "$t" "$(field "$out" run_time)" \
    "$(field "$out" execs_done)" "$(field "$out" edges_found)" "$crashes" "$(field "$out" saved_hangs)")
  [ "$crashes" = 0 ] || failed=1
done
echo "$summary"
if [ "$failed" != 0 ]; then
  echo "Crashes found: inputs under $build/findings/<target>/default/crashes/" >&2
  exit 1
fi

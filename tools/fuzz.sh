#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.  Fails when
# a run finds a crash or a broken invariant; the input that did it is kept
# in the output directory (crash-*), with the fuzzer's log.
#
#   tools/fuzz.sh [SECONDS_PER_TARGET] [JOBS]     (defaults: 60, 1)
#   tools/fuzz.sh --check-tools                   whether clang and its
#                                                 fuzzer runtime are there
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/ and
# from what earlier runs in the same output directory found.  The build is
# the fuzz preset's, in build-fuzz/.  Output: $BKLINK_FUZZ_OUT, by default
# build-fuzz/out.  Re-run one input with
#   build-fuzz/fuzz/<target>_fuzz <file>
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

# clang++ links a fuzz target only with its libFuzzer runtime, which Debian
# packages apart from clang.
tools_present() {
    command -v clang++ >/dev/null &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null
}
if [ "${1:-}" = --check-tools ]; then
    tools_present
    exit
fi
if ! tools_present; then
    echo "fuzz.sh: needs clang++ and its libFuzzer runtime (apt-get install clang libclang-rt-14-dev," \
        "or tools/prerequisites.sh ci)" >&2
    exit 1
fi

seconds=${1:-60}
jobs=${2:-1}
build=$top/build-fuzz
out=${BKLINK_FUZZ_OUT:-$build/out}

cd "$top"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)"

# The runs' files go to a scratch directory of their own under TMPDIR.
status=0
for target in sendel recvel tty; do
    corpus=$out/$target/corpus
    mkdir -p "$corpus"
    log=$out/$target/fuzz.log
    echo "== fuzzing $target for ${seconds}s =="
    fork=()
    if [ "$jobs" -gt 1 ]; then
        fork=(-fork="$jobs")
    fi
    if "$build/fuzz/${target}_fuzz" "${fork[@]}" -max_total_time="$seconds" \
            -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$out/$target/" "$corpus" "$top/fuzz/corpus/$target" \
            >"$log" 2>&1; then
        grep -E "^(stat::number_of_executed_units|#[0-9]+: cov)" "$log" | tail -n 1 || true
    else
        status=1
        grep -E -A12 "invariant broken|ERROR: |SUMMARY" "$log" | head -n 40 || true
        echo "fuzz.sh: $target: a finding, see $log and $out/$target/" >&2
    fi
done
exit $status

#!/usr/bin/env bash
# Builds bklink and runs every test: once as it ships, once with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the DOS programs
# in DOSBox.
#
# First it sees to what the tests need (tools/prerequisites.sh: installed as
# root on Debian and Ubuntu, else the line that installs it).  The tests run
# under tools/noserial, where no serial device node of this machine can be
# reached, so nothing can ever touch a real port or the machine's console;
# only the guard's own test runs before, to try it from outside.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

if [ "${NOSERIAL_INSIDE:-}" != 1 ]; then
    bash "$top/tools/prerequisites.sh" test
fi

# The builds are the presets of CMakePresets.json (cmake --preset NAME).
cd "$top"
build() {  # preset, extra cmake arguments...
    local preset=$1
    shift
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
}

build dev -DBKLINK_VM_TESTS="${BKLINK_VM_TESTS:-AUTO}"  # tests/vm: ON where they must run
build asan
build dos
command -v x86_64-w64-mingw32-g++-posix >/dev/null && build mingw-w64

if [ "${NOSERIAL_INSIDE:-}" != 1 ]; then
    echo "== the serial-device guard =="
    ctest --preset dev -L noserial --no-tests=ignore
    exec env BKLINK_GUARD_TESTED=1 bash "$top/tools/noserial" bash "$top/tools/test.sh" "$@"
fi
skip_guard=()
[ "${BKLINK_GUARD_TESTED:-}" = 1 ] && skip_guard=(-LE noserial)

echo "== tests =="
ctest --preset dev -j "$jobs" "${skip_guard[@]}"
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer =="
ctest --preset asan -j "$jobs"
echo "== the DOS programs in DOSBox =="
ctest --preset dos -j "$jobs"

# --- formatting, static analysis and fuzzing ------------------------------
# The C++ files as .clang-format has them, clang-tidy and cppcheck, then
# each fuzz target for a short while (about 5 minutes for the stage on 2
# cores; BKLINK_FUZZ_SECONDS changes it).
# Where their tools are missing these stages are left out with a word on
# what to install, unless BKLINK_ALL_STAGES=1 (as CI sets it) requires them.
stage_tools() {  # name, command that tells whether the tools are there
    local name=$1
    shift
    if "$@" >/dev/null 2>&1; then
        return 0
    fi
    if [ "${BKLINK_ALL_STAGES:-}" = 1 ]; then
        echo "test.sh: $name needs tools this machine lacks (tools/prerequisites.sh ci installs them)" >&2
        exit 1
    fi
    echo "== $name: left out, its tools are missing (tools/prerequisites.sh ci installs them) =="
    return 1
}
have_all() {
    local c
    for c in "$@"; do
        command -v "$c" >/dev/null || return 1
    done
}
in_git_checkout() {
    git -C "$top" rev-parse --is-inside-work-tree
}
if stage_tools "formatting" have_all clang-format git && stage_tools "formatting" in_git_checkout; then
    echo "== formatting (clang-format --dry-run -Werror) =="
    git -C "$top" ls-files -z -- '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
fi
if stage_tools "static analysis" bash "$top/tools/static-analysis.sh" --check-tools; then
    echo "== static analysis =="
    bash "$top/tools/static-analysis.sh"
fi
if stage_tools "fuzzing" bash "$top/tools/fuzz.sh" --check-tools; then
    echo "== fuzzing =="
    bash "$top/tools/fuzz.sh" "${BKLINK_FUZZ_SECONDS:-90}"
fi

#!/usr/bin/env bash
# Static analysis of link/, backends/, host/, sender/, receiver/ and tools/:
# clang-tidy with the checks in .clang-tidy, and cppcheck with the
# suppressions (and their reasons) in tools/cppcheck-suppressions.txt.
# Fails on any finding.
#
# The files are those that git tracks and that this platform's build
# compiles (the compilation database of build-tidy/, made here by the tidy
# preset, with clang).
#
#   tools/static-analysis.sh                  the analysis
#   tools/static-analysis.sh --check-tools    whether its tools are there
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

# Command, and the Debian package that holds it.
tools=(clang++:clang clang-tidy:clang-tidy run-clang-tidy:clang-tidy cppcheck:cppcheck git:git)
missing=()
for tool in "${tools[@]}"; do
    command -v "${tool%%:*}" >/dev/null || missing+=("$tool")
done
if [ "${1:-}" = --check-tools ]; then
    [ ${#missing[@]} -eq 0 ]
    exit
fi
if [ ${#missing[@]} -ne 0 ]; then
    packages=$(printf '%s\n' "${missing[@]#*:}" | sort -u | tr '\n' ' ')
    echo "static-analysis.sh: needs ${missing[*]%%:*} (apt-get install ${packages% }," \
        "or tools/prerequisites.sh ci)" >&2
    exit 1
fi
build=$top/build-tidy
jobs=$(nproc 2>/dev/null || echo 2)

cd "$top"
cmake --preset tidy >/dev/null
mapfile -t files < <(
    git ls-files -- 'link/*.cpp' 'backends/*.cpp' 'host/*.cpp' 'sender/*.cpp' 'receiver/*.cpp' \
            'tools/*.cpp' |
        while read -r f; do
            grep -q "\"file\": \"$top/$f\"" "$build/compile_commands.json" && echo "$f"
        done
)
if [ ${#files[@]} -eq 0 ]; then
    echo "static-analysis.sh: no files to analyse" >&2
    exit 1
fi

echo "== clang-tidy (${#files[@]} files) =="
run-clang-tidy -p "$build" -j "$jobs" -quiet "${files[@]/#/$top/}" >"$build/clang-tidy.log" 2>&1 || true
if grep -E "(warning|error):" "$build/clang-tidy.log" >/dev/null; then
    sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E -A3 "(warning|error):"
    echo "static-analysis.sh: clang-tidy has findings" >&2
    exit 1
fi

echo "== cppcheck =="
cppcheck --std=c++17 --language=c++ --enable=warning,style,performance,portability \
         --inline-suppr --suppressions-list="$top/tools/cppcheck-suppressions.txt" \
         --error-exitcode=1 --quiet -j "$jobs" -D__linux__ -U_WIN32 \
         -I "$top" -I "$top/link" -I "$top/backends" -I "$top/host" -I "$top/sender" \
         -I "$top/receiver" \
         "${files[@]}"
echo "static analysis: clean"

#!/usr/bin/env bash
# The README's examples of bk0010sim, run as written: the code block after
# the README's "<!-- examples: tests/samples -->" line, in a copy of the
# build's layout (build/sendel, build/recvel, build/tools/bk0010sim,
# build/HELLO.PBK), under tools/noserial.  Each command must succeed, the
# BK-0010 must have got HELLO.PBK as it is, and recvel must have stored it
# unchanged as COPY.PBK.
#
# readme_examples_test.sh README BUILD_DIR
set -euo pipefail

readme=$(realpath "$1")
build=$(realpath "$2")
. "$(dirname "$0")/../../tools/serial_guard.sh"
under_noserial "$0" "$@"

examples=$(awk '/^<!-- examples: tests\/samples -->$/ { marked = 1; next }
                marked && /^```/ { if (inside) exit; inside = 1; next }
                inside { print }' "$readme")
if [ -z "$examples" ]; then
    echo "FAIL: no examples block in $readme" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/tools"
cp "$build/sendel" "$build/recvel" "$build/HELLO.PBK" "$work/build/"
cp "$build/tools/bk0010sim" "$work/build/tools/"
cd "$work"

failed=0
printf '%s\n' "$examples" >"$work/examples.sh"
if ! bash -e "$work/examples.sh" </dev/null >"$work/out" 2>&1; then
    echo "FAIL: the examples did not run as written:" >&2
    printf '%s\n' "$examples" | sed 's/^/    /' >&2
    echo "what they printed:" >&2
    sed 's/^/    /' "$work/out" >&2
    exit 1
fi
for f in got.img COPY.PBK; do
    cmp -s build/HELLO.PBK "build/$f" || { echo "FAIL: build/$f is not HELLO.PBK" >&2; failed=1; }
done
printf '%s\n' "$examples"
exit "$failed"

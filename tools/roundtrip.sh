#!/bin/bash
# A round trip through the simulated BK-0010 on a pty:
#
#   tools/roundtrip.sh [BUILD_DIR]        (default: build)
#
# The BK-0010 (bk0010sim) sends a sample program image to recvel, which
# stores it; sendel then sends the stored file back to the BK-0010, and the
# two are compared.  Both programs' screens show as they run.  The script
# runs itself under tools/noserial, so that no serial device can be reached.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build}")

# A fresh checkout builds first, after what the build needs is in place.
if [ ! -x "$build/sendel" ] || [ ! -x "$build/recvel" ] || [ ! -x "$build/tools/bk0010sim" ]; then
    bash "$here/prerequisites.sh" build
    echo "== Building into $build"
    # The dev preset's build, without its tests: the build's prerequisites
    # are all a fresh machine has so far.
    (cd "$root" && cmake --preset dev -B "$build" -DBKLINK_TESTS=OFF >/dev/null)
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
fi
build=$(cd "$build" && pwd)

. "$here/serial_guard.sh"
under_noserial "$0" "$build"

sim=$build/tools/bk0010sim
for f in "$sim" "$build/sendel" "$build/recvel"; do
    [ -x "$f" ] || { echo "roundtrip: $f is not built" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The sample program image: a greeting for the BK-0010 (samples/hello.lst).
cp "$root/samples/HELLO.PBK" sample.img

key() { sed -n "s/^$1=//p" "$2"; }
summary() {
    printf '[bk0010sim: %s bit/s, address %s, length %s (%s), %s bytes over the line, status %s]\n\n' \
        "$(key rate "$1")" "$(key address_octal "$1")" "$(key length_octal "$1")" \
        "$(key length "$1")" "$(key bytes "$1")" "$(key status "$1")"
}

echo "== The BK-0010 sends HELLO.PBK (samples/); recvel stores it as COPY.PBK"
"$sim" --report in.txt --send sample.img --input $'COPY.PBK\n\n' -- "$build/recvel" || true
echo
summary in.txt

echo "== sendel sends COPY.PBK back to the BK-0010"
"$sim" --report out.txt --receive back.img --sync -- "$build/sendel" COPY.PBK || true
echo
summary out.txt

if [ "$(key status in.txt)" = 0 ] && [ "$(key status out.txt)" = 0 ] && cmp -s sample.img back.img; then
    echo "Round trip: the BK-0010 got back exactly what it sent ($(wc -c < sample.img) bytes)."
else
    echo "Round trip FAILED: what came back differs from what was sent." >&2
    exit 1
fi

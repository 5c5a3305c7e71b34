#!/usr/bin/env bash
# The developer's guide's DOS examples, run as written from the top of the
# tree: the code blocks after its "<!-- examples: tests/dos -->" line and its
# "<!-- examples: tests/dos, continued -->" line, in the dos preset's build
# (build-dos), under tools/noserial.  Each command must succeed, the
# BK-0010 must have got HELLO.PBK as it is, and RECVEL must have stored it
# back unchanged.
#
# guide_examples_test.sh SOURCE_DIR
set -euo pipefail

top=$(realpath "$1")
guide="$top/DEVELOPING.md"
block() {  # the code block after the marker line $1
    awk -v marker="$1" '$0 == marker { marked = 1; next }
                        marked && /^```/ { if (inside) exit; inside = 1; next }
                        inside { print }' "$guide"
}
examples=$(block '<!-- examples: tests/dos -->')
continued=$(block '<!-- examples: tests/dos, continued -->')
if [ -z "$examples" ] || [ -z "$continued" ]; then
    echo "FAIL: no DOS examples blocks in $guide" >&2
    exit 1
fi
if ! command -v dosbox >/dev/null; then
    echo "skipped: dosbox is not installed (apt-get install dosbox)" >&2
    exit 77
fi
# DOSBox runs only where no serial device node is visible: where the guard
# can only map the ports to ptys (no mount namespace), the examples wait.
. "$top/tools/serial_guard.sh"
under_noserial "$0" "$@"
if [ -n "$(serial_nodes)" ]; then
    echo "skipped: serial device nodes are visible ($(serial_nodes)): DOSBox runs only where none is" >&2
    exit 77
fi

dir="$top/build-dos/tests/dos"
clean() { rm -rf "$dir/c" "$dir/got.img" "$dir/IN.TXT" "$dir/guide-examples.sh"; }
clean
trap clean EXIT
cd "$top"
# One shell, as a reader types them: the second block goes on in the
# first one's folder.  A script file, so that no command takes the rest of
# it as its input.
printf '%s\n%s\n' "$examples" "$continued" >"$dir/guide-examples.sh"
if ! bash -e "$dir/guide-examples.sh" </dev/null >"$dir/guide-examples.log" 2>&1; then
    echo "FAIL: the examples did not run as written:" >&2
    printf '%s\n%s\n' "$examples" "$continued" | sed 's/^/    /' >&2
    echo "what they printed:" >&2
    sed 's/^/    /' "$dir/guide-examples.log" >&2
    exit 1
fi
failed=0
cmp -s "$top/samples/HELLO.PBK" "$dir/got.img" || { echo "FAIL: got.img is not HELLO.PBK" >&2; failed=1; }
cmp -s "$top/samples/HELLO.PBK" "$dir/c/BACK.PBK" || { echo "FAIL: c/BACK.PBK is not HELLO.PBK" >&2; failed=1; }
printf '%s\n%s\n' "$examples" "$continued"
exit "$failed"

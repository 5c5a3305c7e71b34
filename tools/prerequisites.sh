#!/usr/bin/env bash
# What bklink needs, in one place:
#
#   tools/prerequisites.sh build   to build the programs and bk0010sim
#                                  (tools/roundtrip.sh)
#   tools/prerequisites.sh test    and to run every test of tools/test.sh
#   tools/prerequisites.sh ci      and what CI requires besides: the Windows
#                                  build under Wine, the VM suite, the
#                                  formatting check, static analysis,
#                                  fuzzing, the fresh-system check
#
# On Debian and Ubuntu, as root, it installs what is missing; as another
# user it prints the exact line that installs it, and fails.  Elsewhere it
# looks for the commands of the build and says which are missing.
set -euo pipefail

# Package, and what it is for.  --no-install-recommends leaves out what
# cmake only recommends, so make and the compiler are named here.
build_packages=(
    cmake make g++
)
test_packages=(
    libgtest-dev   # the unit and end-to-end tests
    man-db         # man: the installed pages render without a warning
    groff-base     # groff: the help text of the Windows zip
    dpkg-dev       # dpkg-shlibdeps: the Debian package's Depends
    file           # CPack's DEB generator
    lintian        # the Debian package is lintian clean
    dosbox         # the DOS programs' tests (the DOS build itself needs only g++)
)
ci_packages=(
    g++-mingw-w64-x86-64-posix wine64              # the Windows programs under Wine
    clang libclang-rt-14-dev clang-tidy cppcheck   # static analysis and fuzzing
    clang-format                                   # the C++ files checked against .clang-format
    qemu-system-x86 busybox-static cpio xz-utils   # the VM suite
    debootstrap debian-archive-keyring git         # tools/fresh-debian.sh
)

level=${1:-}
case $level in
    build) wanted=("${build_packages[@]}") ;;
    test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
    ci) wanted=("${build_packages[@]}" "${test_packages[@]}" "${ci_packages[@]}") ;;
    *)
        echo "usage: tools/prerequisites.sh build|test|ci" >&2
        exit 2
        ;;
esac

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    # Not Debian or Ubuntu: the commands, under whatever packages hold them.
    missing=()
    for c in cmake make c++; do
        command -v "$c" >/dev/null || missing+=("$c")
    done
    if [ "$level" != build ]; then
        for c in man groff gzip dosbox; do
            command -v "$c" >/dev/null || missing+=("$c")
        done
    fi
    if [ ${#missing[@]} -ne 0 ]; then
        echo "bklink needs these commands, which are missing: ${missing[*]}" >&2
        [ "$level" = build ] || echo "(and GoogleTest for the tests)" >&2
        exit 1
    fi
    exit 0
fi

missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    {
        echo "bklink needs these packages, which are not installed: ${missing[*]}"
        echo "Install them with:"
        echo
        echo "    sudo apt-get install --no-install-recommends ${missing[*]}"
        echo
        echo "then run this again."
    } >&2
    exit 1
fi
echo "== Installing what is missing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# vm_setup.sh VM_DIR CACHE_DIR SENDEL RECVEL
#
# Prepares the test guest in VM_DIR: the kernel (fetched into CACHE_DIR
# once), the test files, and a busybox initramfs holding guest_init.sh as
# its init with the table of cases (cases.sh), the static SENDEL and RECVEL
# and the test files.
set -euo pipefail
vm_dir=$1
cache=$2
sendel=$3
recvel=$4
here=$(cd "$(dirname "$0")" && pwd)

for tool in busybox cpio gzip xz; do
    if ! command -v "$tool" > /dev/null; then
        echo "vm_setup: $tool not found (apt-get install busybox-static cpio xz-utils)" >&2
        exit 1
    fi
done
busybox=$(command -v busybox)
if ! file -L "$busybox" 2>/dev/null | grep -q 'statically linked' &&
    ldd "$busybox" > /dev/null 2>&1; then
    echo "vm_setup: $busybox is not static (apt-get install busybox-static)" >&2
    exit 1
fi

bash "$here/fetch_kernel.sh" "$cache"
rm -rf "$vm_dir"
mkdir -p "$vm_dir/data" "$vm_dir/bin"
ln -s "$(realpath "$(ls "$cache"/boot/vmlinux-* | head -n 1)")" "$vm_dir/vmlinux"
cp "$sendel" "$recvel" "$vm_dir/bin/"

# Files of each class, with the bytes a line must carry untouched (CR, LF,
# 0xFF, 0x00, XON, XOFF).  data.bin stays short: it also goes at 110 bit/s.
data=$vm_dir/data
printf '\x00\x02\x06\x00\x0d\x0a\xff\x00\x11\x13' > "$data/prog.pbk"
printf 'line one\r\nline two\r\n\xff\x00\r' > "$data/text.tbk"
printf '\x0d\x0a\xff\x00\x55' > "$data/data.bin"
# A raw file that the line takes 2 s for at 9600 bit/s: an adapter pulled
# out under it.
head -c 2000 /dev/urandom > "$data/long.bin"
# What the BK-0010 sends to recvel: a program image, header and data.
{ printf '\x00\x10\x20\x00'; for i in $(seq 0 31); do printf "\\$(printf %o $((i * 8 + 1)))"; done; } \
    > "$data/image.pbk"
# For bench/bench.sh only: an image of 1 KB, header included.
{ printf '\x00\x10\xfc\x03'; head -c 1020 /dev/urandom; } > "$data/bench.pbk"

root=$(mktemp -d "${TMPDIR:-/tmp}/bklink-initramfs.XXXXXX")
trap 'rm -rf "$root"' EXIT
chmod 0755 "$root"
mkdir -p "$root"/{bin,dev,etc,proc,sys,tmp,data,lib/modules}
cp "$busybox" "$root/bin/busybox"
cp "$sendel" "$recvel" "$root/bin/"
cp "$data"/* "$root/data/"
cp "$cache"/modules/*.ko "$root/lib/modules/"
cp "$here/guest_init.sh" "$root/init"
cp "$here/cases.sh" "$root/cases.sh"
chmod 0755 "$root/init" "$root/bin"/*
chmod 0644 "$root/cases.sh"
chmod 1777 "$root/tmp"
chmod 0755 "$root/data"
chmod 0644 "$root/data"/* "$root/lib/modules"/*
echo 'root:x:0:0::/:/bin/sh' > "$root/etc/passwd"
echo 'nobody:x:65534:65534::/:/bin/sh' >> "$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$root/etc/group"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$vm_dir/initrd.gz"
echo "vm_setup: guest ready in $vm_dir"

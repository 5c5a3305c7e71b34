#!/usr/bin/env bash
# fetch_kernel.sh CACHE_DIR
#
# Puts a stock Debian kernel for the test guest in CACHE_DIR: the package
# that linux-image-amd64 depends on now (the generic kernel: the cloud one
# has no USB), fetched with apt-get download and unpacked there, not
# installed.  Of it:
# - boot/vmlinuz-VERSION, the kernel as shipped;
# - boot/vmlinux-VERSION, the same decompressed: QEMU boots its ELF image
#   directly (PVH), which saves the two seconds that decompressing XZ takes
#   under TCG;
# - modules/*.ko, the modules for QEMU's FT232 (usb-serial) on xHCI, which
#   only load into the kernel of the same package.
# Does nothing when all of them are there already.
set -euo pipefail
cache=$1

# The modules the USB guest loads, in the order it loads them (each one's
# dependencies come before it).
MODULES="usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio"

have() {
    local f
    compgen -G "$cache/boot/vmlinuz-*" > /dev/null || return 1
    compgen -G "$cache/boot/vmlinux-*" > /dev/null || return 1
    for f in $MODULES; do
        [ -f "$cache/modules/$f.ko" ] || return 1
    done
}
have && exit 0

package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
if [ -z "$package" ]; then
    echo "fetch_kernel: apt knows no linux-image-amd64 (apt-get update?)" >&2
    exit 1
fi
mkdir -p "$cache"
cd "$cache"
rm -rf ./*.deb boot modules lib
# Root's apt fetches as _apt where it can: let it write here.
chmod 0777 . 2>/dev/null || true
apt-get download -q "$package"
chmod 0755 .
patterns=('./boot/vmlinuz-*')
for f in $MODULES; do
    patterns+=("./lib/modules/*/kernel/drivers/usb/*/$f.ko")
done
dpkg-deb --fsys-tarfile ./"$package"_*.deb | tar -x --wildcards "${patterns[@]}"
rm -f ./*.deb
mkdir -p modules
for f in $MODULES; do
    mv ./lib/modules/*/kernel/drivers/usb/*/"$f".ko modules/
done
rm -rf lib

# The bzImage holds the kernel as one XZ stream after its own set-up code,
# and more after it: xz takes the one stream (tail then finds its reader gone).
vmlinuz=$(ls boot/vmlinuz-*)
version=${vmlinuz#boot/vmlinuz-}
offset=$(LC_ALL=C grep -abo -m 1 $'\xfd7zXZ' "$vmlinuz" | head -n 1 | cut -d: -f1) || true
if [ -z "$offset" ] ||
    ! xz -dc --single-stream < <(tail -c +$((offset + 1)) "$vmlinuz") > "boot/vmlinux-$version.part" ||
    ! head -c 4 "boot/vmlinux-$version.part" | LC_ALL=C grep -q 'ELF'; then
    echo "fetch_kernel: $vmlinuz holds no XZ-compressed ELF kernel" >&2
    rm -f "boot/vmlinux-$version.part"
    exit 1
fi
mv "boot/vmlinux-$version.part" "boot/vmlinux-$version"
echo "fetch_kernel: $(ls boot modules | tr '\n' ' ')"

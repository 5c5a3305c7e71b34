#!/usr/bin/env bash
# The sample program image is the program of its listing: a header with the
# listing's first address and its length in bytes, then the listing's words
# (low byte first) and bytes, in order, with no gap between its addresses.
#
# sample_test.sh LISTING IMAGE
set -euo pipefail

listing=$1 image=$2
start=-1 next=-1
data=()
number=0
while IFS= read -r line; do
    number=$((number + 1))
    [[ $line =~ ^\ *[0-9]+\ ([0-7]{6})\ \ (.*)$ ]] || continue
    address=$((8#${BASH_REMATCH[1]}))
    read -ra fields <<<"${BASH_REMATCH[2]}"
    values=()
    for f in "${fields[@]}"; do
        if [[ $f =~ ^[0-7]{6}$ ]]; then
            values+=($((8#$f & 0xFF)) $((8#$f >> 8)))
        elif [[ $f =~ ^[0-7]{3}$ ]]; then
            values+=($((8#$f)))
        else
            break  # the source column
        fi
    done
    [ ${#values[@]} -ne 0 ] || continue
    if [ "$start" -lt 0 ]; then
        start=$address next=$address
    fi
    if [ "$address" != "$next" ]; then
        printf 'FAIL: %s line %d: address %06o, where %06o comes next\n' "$listing" "$number" \
            "$address" "$next" >&2
        exit 1
    fi
    data+=("${values[@]}")
    next=$((next + ${#values[@]}))
done <"$listing"

length=${#data[@]}
[ "$length" -gt 0 ] || { echo "FAIL: no code in $listing" >&2; exit 1; }
expected=$(printf '%d\n' $((start & 0xFF)) $((start >> 8)) $((length & 0xFF)) $((length >> 8)) "${data[@]}")
got=$(od -An -v -tu1 "$image" | tr -s ' ' '\n' | sed '/^$/d')
if [ "$got" != "$expected" ]; then
    echo "FAIL: $image is not the program of $listing" >&2
    diff <(echo "$expected") <(echo "$got") | head -10 >&2
    exit 1
fi
printf '%s: %d bytes at %06o, as listed\n' "$(basename "$image")" "$length" "$start"

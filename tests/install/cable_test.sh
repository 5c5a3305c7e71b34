#!/usr/bin/env bash
# The cable's pins are written down five times, for five readers: the
# README's table, the CABLE section of the man pages in English and in
# Russian (which the Windows help is made of), doc/cable.txt and the drawing
# doc/cable.svg.  Each must give every line the same DB-9 and DB-25 pins;
# a pin wrong in one of them sends a user to solder the wrong wire.
#
# cable_test.sh SOURCE_DIR
set -euo pipefail

top=$1

# Each reader prints "LINE DB9 DB25" a line, for the lines it names.
from_readme() {  # | **TxD** | out | 3 | 2 | ... |
    awk -F'|' '$2 ~ /\*\*/ { gsub(/[* ]/, "", $2); gsub(/ /, "", $4); gsub(/ /, "", $5)
                             print $2, $4, $5 }' "$top/README.md"
}
from_roff() {  # TxD;out;3;2;T{   ground;;5;7;T{   земля;;5;7;T{
    awk -F';' 'NF >= 5 && $4 ~ /^[0-9]+$/ { name = ($1 == "земля") ? "ground" : $1
                                             print name, $3, $4 }' "$1"
}
from_text() {  # "  TxD      out         3          2   ..."; ground has no direction
    awk '/^  [A-Za-z]+ +(in|out)? *[0-9]+ +[0-9]+ / {
             if ($2 == "in" || $2 == "out") print $1, $3, $4; else print $1, $2, $3 }' \
        "$top/doc/cable.txt"
}
from_svg() {  # <tspan ...>2 RxD</tspan>: the DB-9's five first, then the DB-25's
    grep -o '<tspan font-weight="bold">[0-9]* [A-Za-z]*</tspan>' "$top/doc/cable.svg" |
        sed 's/<[^>]*>//g' |
        awk '{ name = ($2 == "GND") ? "ground" : $2
               if (NR <= 5) db9[name] = $1; else db25[name] = $1 }
             END { for (n in db9) print n, db9[n], db25[n] }'
}

canonical() { sort | tr '\n' ' ' | sed 's/ $//'; }
# The PC's port is a DTE: these are its pins on either connector.
want="CTS 8 5 RTS 7 4 RxD 2 3 TxD 3 2 ground 5 7"
failed=0
check() {  # READER, its lines on standard input
    local got
    got=$(canonical)
    if [ "$got" != "$want" ]; then
        echo "FAIL: $1 gives the pins as: $got (not $want)" >&2
        failed=1
    fi
}
check README.md < <(from_readme)
check man/cable.roff < <(from_roff "$top/man/cable.roff")
check man/ru/cable.roff < <(from_roff "$top/man/ru/cable.roff")
check doc/cable.txt < <(from_text)
check doc/cable.svg < <(from_svg)
[ "$failed" = 0 ] && echo "the pins agree: $want"
exit "$failed"

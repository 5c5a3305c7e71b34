#!/usr/bin/env bash
# The Windows programs under Wine.
#
#   wine_test.sh GROUP EXE_DIR WINE BK0010SIM OBJDUMP
#
# GROUP is one of
#   console   command lines, refusals, missing files and ports: the exact
#             console bytes (code page 866, CR LF) and the exit statuses;
#             and one run on a terminal, which must show UTF-8 Russian
#   transfer  transfers through bk0010sim, whose pty is mapped as COM9
#   imports   the .exe files import no DLL beyond Windows' own
#
# Exits 77 (skipped) where Wine, the .exe files or bk0010sim are missing.
#
# Wine maps COM1 to COM4 to the machine's serial devices each time it
# starts, and this machine's /dev/ttyS0 is its console.  So Wine runs only
# where no serial device node is visible (the script runs itself under
# tools/noserial, which hides them), every run has
# BKLINK_COM1 and BKLINK_COM2 set to COM9, and COM9 is a pty or nothing.
set -uo pipefail

group=$1 exe_dir=$2 wine=$3 sim=$4 objdump=$5
here=$(cd "$(dirname "$0")" && pwd)
skip() {
    echo "SKIPPED: $*"
    exit 77
}

case $group in
    console | transfer | imports) ;;
    *)
        echo "wine_test.sh: unknown group $group" >&2
        exit 2
        ;;
esac
for exe in sendel.exe recvel.exe; do
    [ -f "$exe_dir/$exe" ] || skip "no $exe_dir/$exe: cross-build it first (README, Windows)"
done

if [ "$group" = imports ]; then
    command -v "$objdump" >/dev/null || skip "no objdump"
    status=0
    for exe in sendel.exe recvel.exe; do
        dlls=$("$objdump" -p "$exe_dir/$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
        [ -n "$dlls" ] || { echo "FAIL: $exe: no import table found"; status=1; }
        for dll in $dlls; do
            case ${dll,,} in
                kernel32.dll | msvcrt.dll | ntdll.dll | user32.dll | advapi32.dll | winmm.dll | setupapi.dll) ;;
                *)
                    echo "FAIL: $exe imports $dll, which Windows does not have"
                    status=1
                    ;;
            esac
        done
        echo "$exe imports:" $dlls
    done
    exit $status
fi

command -v "$wine" >/dev/null || skip "no Wine ($wine): apt-get install wine64"
if [ "$group" = transfer ] && [ ! -x "$sim" ]; then
    skip "no bk0010sim at $sim"
fi

. "$here/../../tools/serial_guard.sh"
under_noserial "$0" "$@"
if [ -n "$(serial_nodes)" ]; then
    skip "serial device nodes are visible ($(serial_nodes)); Wine would map them as COM1-COM4"
fi

export BKLINK_COM1=COM9 BKLINK_COM2=COM9
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d "${TMPDIR:-/tmp}/bklink-wine.XXXXXX")
export WINEPREFIX=$work/prefix
# The server's socket directory goes there too, and with it at the end.
mkdir -p "$work/tmp" && export TMPDIR=$work/tmp
wineserver=$(dirname "$(command -v "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(dirname "$(command -v "$wine")")/wineserver64
[ -x "$wineserver" ] || wineserver=wineserver
cleanup() {
    "$wineserver" -k 15 >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

# The server outlives the runs, with its output away from the tests': it
# opens the COM port itself, so the pty becomes its controlling terminal,
# and a hang-up of the line makes it print its object list.
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || {
    cat "$work/wineboot.log"
    echo "FAIL: wineboot"
    exit 1
}
for n in 1 2 3 4; do
    if [ -e "$WINEPREFIX/dosdevices/com$n" ]; then
        echo "FAIL: Wine mapped COM$n to $(readlink "$WINEPREFIX/dosdevices/com$n")"
        exit 1
    fi
done

cd "$work" || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# What the programs write on redirected output: code page 866, CR LF.
dos_text() {
    local text=${1//$'\n'/$'\r\n'}
    printf '%s' "$text" | iconv -f UTF-8 -t CP866
}

# check NAME STATUS WANT_STATUS OUT_FILE EXPECTED_UTF8
check() {
    local name=$1 status=$2 want=$3 out=$4
    dos_text "$5" >"$work/expected"
    if [ "$status" != "$want" ]; then
        fail "$name: status $status, expected $want"
    fi
    if ! cmp -s "$out" "$work/expected"; then
        fail "$name: console bytes differ"
        echo "  got:      $(od -An -c "$out" | tr -s ' ' | head -c 600)"
        echo "  expected: $(od -An -c "$work/expected" | tr -s ' ' | head -c 600)"
    fi
}

# The file names' bytes as the programs print them: ASCII only here.
USAGE=$'\nПрограмма записи в БК0010 через последовательный порт'
USAGE+=$'\nКомандная строка:\n SENDEL Noname00.ext /COM1 /9600 '
USAGE+=$'\nПараметры с ключем / не обязательны,\nпо умолчанию /COM1 /9600\n'

console_case() {  # STATUS EXPECTED [VAR=VALUE...] -- PROGRAM ARGS...
    local want=$1 expected=$2
    shift 2
    local env=()
    while [ "$1" != -- ]; do
        env+=("$1")
        shift
    done
    shift
    local name="${env[*]} $*"
    env "${env[@]}" "$wine" "$exe_dir/$1.exe" "${@:2}" </dev/null >"$work/out" 2>>"$work/stderr"
    check "$name" $? "$want" "$work/out" "$expected"
}

run_console_group() {
    printf 'hello\n' >G.BIN
    # The "oe" of the first word are Latin letters, as it has always been printed.
    console_case 1 "$USAGE" -- sendel
    console_case 1 $'\nСлишком длинное имя файла: не более 12 символов\n' -- sendel ABCDEFGH.IJKL
    console_case 1 $'\nСлишком длинное имя файла: не более 12 символов\n' -- sendel 'C:games\ABCDEFGHI.PBK'
    console_case 1 $'\nСлишком длинное расширение: не более 4 символов с точкой\n' -- sendel A.BCDE
    console_case 1 $'\nНевернoe задание скорости ' -- sendel G.BIN /0
    console_case 1 $'\nНеверный параметр ' -- sendel G.BIN COM2
    console_case 1 $'\nЛишний параметр ' -- sendel G.BIN /COM1 /COM2 /9600
    console_case 3 $'\nНе могу открыть файл NONE.BIN: нет такого файла\n' -- sendel NONE.BIN
    # Windows tells a missing folder from a missing file itself; a folder
    # cannot be opened as a file, and is said to be one.
    mkdir -p games.old
    console_case 3 $'\nНе могу открыть файл nosuch\\G.BIN: нет такой папки\n' -- sendel 'nosuch\G.BIN'
    console_case 3 $'\nНе могу открыть файл games.old: это папка\n' -- sendel games.old
    console_case 2 $'\nПорт COM1 (COM7) не найден\nУкажите устройство в переменной BKLINK_COM1\n' \
        BKLINK_COM1=COM7 -- sendel G.BIN
    console_case 2 $'\nПорт COM2 (\\\\.\\COM12) не найден\nУкажите устройство в переменной BKLINK_COM2\n' \
        'BKLINK_COM2=\\.\COM12' -- sendel G.BIN /COM2
    console_case 2 $'\nПорт COM1 (NUL) - не последовательный порт\n' BKLINK_COM1=NUL -- sendel G.BIN
    console_case 2 $'\nПорт COM2 (ioport): прямой доступ к регистрам порта в этой сборке не поддерживается\nУкажите устройство в переменной BKLINK_COM2\n' \
        BKLINK_COM2=ioport -- sendel G.BIN /COM2
    console_case 2 $'\nПорт COM1 (COM7) не найден\nУкажите устройство в переменной BKLINK_COM1\n' \
        BKLINK_COM1=COM7 -- recvel

    # On a console the text goes through WriteConsoleW: Wine's console shows
    # it on this terminal in UTF-8, with its own cursor escapes around it.
    if command -v script >/dev/null; then
        LANG=C.UTF-8 timeout 60 script -qec "'$wine' '$exe_dir/sendel.exe' NONE.BIN" /dev/null \
            </dev/null >"$work/tty.out" 2>>"$work/stderr"
        local status=$?
        local shown
        shown=$(sed -e $'s/\x1b\\[[0-9;?]*[A-Za-z]//g' -e $'s/\r//g' "$work/tty.out")
        [ "$status" = 3 ] || fail "console: status $status, expected 3"
        [ "$shown" = $'\nНе могу открыть файл NONE.BIN: нет такого файла' ] ||
            fail "console: shows '$shown' ($(od -An -c "$work/tty.out" | tr -s ' ' | head -c 300))"
    else
        echo "note: no script(1), the console case is left out"
    fi

    # --ports: Wine enters the ports of its own list (HKLM\Software\Wine\Ports,
    # where a user maps one) in SERIALCOMM as it starts; nothing is opened.
    "$wine" reg add 'HKLM\Software\Wine\Ports' /v COM8 /t REG_SZ /d /dev/null /f \
        </dev/null >/dev/null 2>&1 || fail "--ports: the port list of Wine's not set"
    "$wineserver" -k 15 >/dev/null 2>&1
    "$wineserver" -w >/dev/null 2>&1
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot </dev/null >/dev/null 2>&1
    console_case 0 $'COM8; set BKLINK_COM1=COM8\n' -- sendel --ports
    console_case 0 $'COM8; set BKLINK_COM1=COM8\n' -- recvel --ports
}

# bk0010sim's command: the pty that it made becomes COM9 of the prefix.
cat >"$work/on_com9" <<EOF
#!/bin/bash
ln -sfn "\$BKLINK_COM1" "$WINEPREFIX/dosdevices/com9" || exit 125
export BKLINK_COM1=COM9 BKLINK_COM2=\${BKLINK_WINE_COM2:-COM9}
exec "$wine" "\$@"
EOF
chmod +x "$work/on_com9"

# on_line NAME PROGRAM SIM_ARGS... -- PROGRAM_ARGS...: runs the program under
# bk0010sim; the report goes to $work/report, the console to $work/out.
on_line() {
    local program=$1
    shift
    local sim_args=()
    while [ "$1" != -- ]; do
        sim_args+=("$1")
        shift
    done
    shift
    rm -f "$work/report"
    "$sim" "${sim_args[@]}" --timeout 60 --report "$work/report" -- \
        "$work/on_com9" "$exe_dir/$program.exe" "$@" </dev/null >"$work/out" 2>>"$work/stderr"
}

report() { sed -n "s/^$1=//p" "$work/report"; }

# The progress lines: the counts FIRST down to LAST, octal, in FORMAT.
progress() {
    local count=$1 last=$2 format=$3 text=""
    for ((; count >= last; count--)); do
        text+=$(printf "$format" "$count")
    done
    printf '%s' "$text"
}

run_transfer_group() {
    # A program image at 9600 bit/s, the default, with the sync exchange.
    printf '\x00\x02\x05\x00ABCDE' >G.PBK
    on_line sendel --receive line.bin --sync -- G.PBK
    check "G.PBK" $? 0 "$work/out" \
        $'\nПередан байт 0125n\nПринят байт 125\nПередается файл G.PBK по адресу=1000 длиной=5\nПередается не текстовый файл с расширением .PBK\n'"$(progress 4 0 '%o  \r')"
    cmp -s line.bin G.PBK || fail "G.PBK: the line carried other bytes"
    [ "$(report rate)" = 9600 ] || fail "G.PBK: line rate $(report rate)"

    # The same file given with its folders, as Windows names them: the
    # limits and the extension are its own name's, and the screen shows the
    # path as typed.  Z: is Wine's drive for the root of this machine.
    mkdir -p "games.old" && cp G.PBK games.old/G.PBK
    local path
    for path in '.\G.PBK' 'games.old\G.PBK' "Z:${work//\//\\}\\games.old/G.PBK"; do
        on_line sendel --receive line.bin --sync --unpaced -- "$path" /19200
        check "$path" $? 0 "$work/out" \
            $'\nПередан байт 0125n\nПринят байт 125\nПередается файл '"$path"$' по адресу=1000 длиной=5\nПередается не текстовый файл с расширением .PBK\n'"$(progress 4 0 '%o  \r')"
        cmp -s line.bin G.PBK || fail "$path: the line carried other bytes"
    done

    # A text file on COM2 named as \\.\COM9, at 19200: CR left out.
    printf 'AB\r\nC\r\n' >T.TBK
    BKLINK_WINE_COM2='\\.\COM9' on_line sendel --receive line.bin --unpaced -- T.TBK /COM2 /19200
    check "T.TBK /COM2" $? 0 "$work/out" \
        $'Передается файл T.TBK по адресу=0 длиной=5\nПередается текстовый файл с расширением .TBK\n'"$(progress 4 0 '%o  \r')"
    cmp -s line.bin <(printf '\x00\x00\x05\x00AB\nC\n') || fail "T.TBK: the line carried other bytes"
    [ "$(report rate)" = 19200 ] || fail "T.TBK: line rate $(report rate)"

    # Every byte value, at 4800.
    for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done >R.BIN
    on_line sendel --receive line.bin --unpaced -- R.BIN /4800
    [ $? = 0 ] || fail "R.BIN: status not 0"
    cmp -s line.bin <(printf '\x00\x00\x00\x01'; cat R.BIN) || fail "R.BIN: the line carried other bytes"
    [ "$(report rate)" = 4800 ] || fail "R.BIN: line rate $(report rate)"

    # A BK-0010 that takes bytes at the line rate, to the end: the
    # transmitter keeps the line's time, so status 0 comes only once the
    # BK-0010 has all of the file but its last tenth of a second (384 bytes
    # at 38400 bit/s), and nothing is lost.
    head -c 30000 /dev/urandom >HELD.BIN
    on_line sendel --receive line.bin -- HELD.BIN /32767
    status=$?
    [ "$status" = 0 ] || fail "HELD.BIN: status $status, expected 0"
    cmp -s line.bin <(printf '\x00\x00\x30\x75'; cat HELD.BIN) || fail "HELD.BIN: the line carried other bytes"
    [ "$(report bytes_at_exit)" -ge $((30004 - 384)) ] ||
        fail "HELD.BIN: sendel ended with $(report bytes_at_exit) of 30004 bytes taken"
    echo "HELD.BIN: sendel ended after $(report command_seconds) s, the BK-0010 took $(report transfer_seconds) s, $(report line_fraction) of the line's rate"

    # No answer to the sync byte: the receive wait ends on the tick clock.
    on_line sendel --receive line.bin --no-answer -- G.PBK
    check "G.PBK unanswered" $? 4 "$work/out" \
        $'\nПередан байт 0125n\nПрием из БК не работает по времени\n\nОшибка при приеме-передаче\n'

    # Ctrl-C (SIGINT, which Wine hands to the console control handler) and
    # a line that goes away, in the middle of a file: once the BK-0010 has
    # taken 100 bytes, sendel has the line's time of 2900 more to send (1.5 s
    # at 19200 bit/s), however fast or slow the machine runs.  The line that
    # goes away is seen at the next byte, and 1000 bytes before the end of
    # 30000 at 38400 bit/s too: status 4 within a second of it.
    head -c 3000 /dev/zero >BIG.BIN
    on_line sendel --receive line.bin --signal-after 100:INT -- BIG.BIN /19200
    local status=$?
    [ "$status" = 130 ] || fail "Ctrl-C: status $status, expected 130"
    [ "$(tail -c 12 "$work/out")" = "$(dos_text $'\nПрервано\n')" ] || fail "Ctrl-C: no 'Прервано' at the end"
    [ "$(report bytes)" -lt 3004 ] || fail "Ctrl-C: the BK-0010 took all $(report bytes) bytes"
    local file after rate
    for file_after in BIG.BIN:100:/19200 HELD.BIN:29004:/32767; do
        IFS=: read -r file after rate <<<"$file_after"
        on_line sendel --receive line.bin --hangup-after "$after" -- "$file" "$rate"
        status=$?
        [ "$status" = 4 ] || fail "hang-up after $after: status $status, expected 4"
        grep -aq "$(dos_text 'Связь с портом COM1 (COM9) потеряна: ')" "$work/out" ||
            fail "hang-up after $after: no 'Связь ... потеряна'"
        awk -v end="$(report command_seconds)" -v gone="$(report hangup_seconds)" \
            'BEGIN { exit !(end - gone <= 1) }' ||
            fail "hang-up after $after: sendel ended $(report command_seconds) s in, the line went at $(report hangup_seconds) s"
    done

    # /38400 gives the divisor 0xFFFC, 1.76 bit/s: no port takes it.
    on_line sendel --receive line.bin -- BIG.BIN /38400
    check "/38400" $? 2 "$work/out" $'\nПорт COM1 (COM9) не дает скорость 2 бит/с\n'
    [ "$(report line_set)" = no ] || fail "/38400: the line was set"

    # recvel sets 115200/13 = 8862 bit/s.  A Wine that sets the rate through
    # termios2 takes it on a pty; an older one sets 38400 and says so, and
    # recvel refuses the port as it would on Linux.
    # An older, longer R.PBK is there: it makes way once the first byte
    # has come, and holds exactly what came.
    printf '\x00\x02\x05\x00ABCDE' >img.bin
    printf 'an older and longer R.PBK' >R.PBK
    on_line recvel --send img.bin --input $'R.PBK\n\n' --
    status=$?
    if [ "$(report rate_at_end)" = 38400 ]; then
        echo "note: this Wine cannot set 8862 bit/s on a pty; recvel's refusal is checked instead"
        check "recvel at 38400" $status 2 "$work/out" \
            $'\nПорт COM1 (COM9) дает 38400 бит/с вместо 8862 бит/с\n'
    else
        check "recvel" $status 0 "$work/out" \
            $'\nИмя файла =\n Готов к приему файла R.PBK\nИз адреса 1000 Длиной 5\n'"$(progress 5 1 '%o   \r')"$'\nsumm=5\n'
        cmp -s R.PBK img.bin || fail "recvel: R.PBK holds other bytes"
    fi
}

"run_${group}_group"
if [ "$failures" -ne 0 ]; then
    echo "--- standard error of the runs:"
    cat "$work/stderr" 2>/dev/null
    echo "$failures failure(s)"
    exit 1
fi
echo "all passed"

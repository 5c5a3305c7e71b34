# cmake -DGROFF=groff -DOUTPUT=file -DPAGES="page;page..." -P render_help.cmake
#
# Renders each page as plain text (no bold or underline: a text editor shows
# the escapes as noise), as it reads on Windows (the register BW at 1: the
# pages' Windows text in place of what only the installed pages say), with
# its tables (tbl), and writes them one after another to OUTPUT, UTF-8 with
# a byte order mark and CR LF line ends, which Notepad reads as they are.
# Any warning of groff fails the build: the installed pages would show it too.
set(text "")
foreach(page IN LISTS PAGES)
    execute_process(
        COMMAND "${GROFF}" -k -t -man -Tutf8 -P-cbou -rLL=78n -rBW=1 -ww "${page}"
        OUTPUT_VARIABLE rendered
        ERROR_VARIABLE warnings
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
        message(FATAL_ERROR "groff on ${page}: ${status}\n${warnings}")
    endif()
    string(APPEND text "${rendered}\n\n")
endforeach()
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 byte_order_mark)
file(WRITE "${OUTPUT}" "${byte_order_mark}${text}")

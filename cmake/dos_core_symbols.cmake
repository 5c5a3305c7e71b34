# cmake -DNM=nm -DLIBRARY=libbklink_core_dos.a -P dos_core_symbols.cmake
#
# What the DOS core (link/, sender/, receiver/ as the DOS build compiles
# them) asks of the platform it is linked with: every symbol that the
# library uses and does not define must be one that the DOS platform gives.
# Anything else fails: above all operator new, a throw (__cxa_throw,
# _Unwind_Resume), std::string or an iostream, none of which a .COM program
# has.  A new need of the core is added here together with its definition
# in dos/.
set(provided
    # dos/support.cpp: what the compiler calls on its own, and the C
    # library's mbrtowc (name_characters(): one byte a character in code
    # page 866)
    memcpy memmove memset memcmp memchr strlen
    __divdi3 __moddi3 __udivdi3 __umoddi3 __divmoddi4 __udivmoddi4
    __cxa_pure_virtual
    "operator delete(void*, unsigned int)"  # a virtual destructor's deleting form
    mbrtowc
    # what every platform defines for the core (link/program.hpp): on DOS,
    # the DOS programs' own side, which comes with them
    "bklink::os_error_text(int)"
    "bklink::os_error_cause(int)"
)

execute_process(COMMAND "${NM}" --undefined-only --demangle "${LIBRARY}"
                OUTPUT_VARIABLE undefined_text RESULT_VARIABLE nm_failed)
execute_process(COMMAND "${NM}" --defined-only --demangle "${LIBRARY}"
                OUTPUT_VARIABLE defined_text RESULT_VARIABLE nm_failed_too)
if(nm_failed OR nm_failed_too)
    message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()

# "         U name" and "00000000 T name": the name is what follows the
# letter of its kind.
function(symbol_names text out)
    string(REPLACE ";" "\\;" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(names)
    foreach(line IN LISTS lines)
        if(line MATCHES "^[0-9a-fA-F ]* [A-Za-z] (.+)$")
            list(APPEND names "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES names)
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbol_names("${undefined_text}" undefined)
symbol_names("${defined_text}" defined)
set(missing)
foreach(name IN LISTS undefined)
    list(FIND defined "${name}" in_library)
    list(FIND provided "${name}" given)
    if(in_library EQUAL -1 AND given EQUAL -1)
        list(APPEND missing "${name}")
    endif()
endforeach()
if(missing)
    list(JOIN missing "\n  " shown)
    message(FATAL_ERROR "The DOS core needs what the DOS platform does not give:\n  ${shown}")
endif()

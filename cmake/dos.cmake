# MS-DOS .COM programs, built with Debian's own g++ (no DOS compiler exists
# in Debian):
#
#   cmake --preset dos && cmake --build --preset dos && ctest --preset dos
#
# g++ -m16 writes 386 code for the 16-bit real mode (operand-size prefixes,
# as `.code16gcc`): the programs need a 386 or later.  Freestanding: no C
# library, no libgcc (Debian's is 64-bit only), no heap, exceptions or
# RTTI; dos/ has the runtime and dos/com.ld the layout.  The link is ld's,
# for a tiny-model image at 0x100; objcopy makes the .COM of it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)
# The compiler checks compile only: nothing links without the runtime.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(BKLINK_DOS_DIR "${CMAKE_CURRENT_LIST_DIR}/../dos")
cmake_path(NORMAL_PATH BKLINK_DOS_DIR)

# -march=i386: without it g++ uses cmov, which a 386 lacks (and which hangs
# DOSBox).  -mgeneral-regs-only: a 386 need not have an FPU.
# -mpreferred-stack-boundary=2: 4-byte stack slots, as the start-up code
# sets the stack.  -fno-threadsafe-statics: one thread, so no guards.
# -idirafter: an empty gnu/stubs-32.h that libstdc++'s headers ask for.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -mgeneral-regs-only -ffreestanding -fno-exceptions -fno-rtti \
-fno-threadsafe-statics -fno-pic -fno-pie -fno-asynchronous-unwind-tables \
-fno-stack-protector -mpreferred-stack-boundary=2 -ffunction-sections -fdata-sections \
-idirafter ${BKLINK_DOS_DIR}/sysinclude")
set(CMAKE_ASM_FLAGS_INIT "-m16")

# Unused functions are dropped (--gc-sections), and any section that the
# layout does not place is an error rather than a surprise in the image.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> -m elf_i386 -T ${BKLINK_DOS_DIR}/com.ld --gc-sections --orphan-handling=error \
--no-warn-rwx-segments -Map=<TARGET>.map <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

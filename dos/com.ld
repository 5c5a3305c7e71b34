/* A .COM program: one segment, loaded at offset 0x100 behind the PSP.
 *
 * The file holds the start-up code first (DOS jumps to its first byte),
 * then code, constants, the static constructors' table and data.  .bss
 * follows in memory only; start.S zeroes it.  The stack grows down from
 * the top of the segment and needs STACK_BYTES of it.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_BYTES = 8192;

/* The PSP's command tail: its length byte, then the text up to a CR. */
bklink_dos_command_tail = 0x80;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.startup))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    }
    .data : {
        *(.data .data.*)
        /* What nothing here would run or fill in, and must stay empty:
         * tables of static destructors (they go through __cxa_atexit),
         * and the linker's own GOT, PLT and dynamic relocations, which a
         * static link without PIC leaves unused. */
        __unused_start = .;
        *(.fini_array .fini_array.* .ctors .ctors.* .dtors .dtors.*)
        *(.got .got.plt .igot.plt .iplt .rel.* .rela.*)
        __unused_end = .;
    }
    __image_end = .;
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }
    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr .comment .note .note.*)
    }
}

ASSERT(__unused_end == __unused_start, "static destructor tables, GOT, PLT or dynamic relocations")
ASSERT(__bss_end <= 0x10000 - STACK_BYTES, "the program leaves no room for its stack in 64 KB")

// Start-up of a .COM program, and the Ctrl-C / Ctrl-Break handler.
//
// DOS loads the file at offset 0x100 of one segment, the PSP below it, and
// jumps there with CS = DS = ES = SS and SP near the top of the segment.
// This part is plain 8086 code up to the CPU check; everything after it,
// compiled by g++ -m16, is 386 code.
        .code16

        .section .startup, "ax"
        .globl  _start
_start:
        cld

        // An 8086 keeps FLAGS bits 12-15 set; a 286 in real mode keeps them
        // clear.  Only a 386 or later lets both be changed.
        pushf
        pop     %ax
        mov     %ax, %cx
        and     $0x0FFF, %ax
        push    %ax
        popf
        pushf
        pop     %ax
        and     $0xF000, %ax
        cmp     $0xF000, %ax
        je      no_386
        mov     %cx, %ax
        or      $0x7000, %ax
        push    %ax
        popf
        pushf
        pop     %ax
        push    %cx
        popf
        test    $0x7000, %ax
        jz      no_386

        // The whole segment is ours: image, .bss and the stack at its top.
        // PSP offset 2 holds the first segment past the memory DOS gave us.
        mov     2, %ax
        mov     %cs, %bx
        sub     %bx, %ax
        cmp     $0x1000, %ax
        jb      no_memory

        // The compiled code addresses the stack through ESP: its upper half
        // must be 0.  DOS left SP at 0xFFFE; keep it 4-byte aligned.
        movl    $0xFFFC, %esp

        mov     $__bss_start, %di
        mov     $__bss_end, %cx
        sub     %di, %cx
        xor     %al, %al
        rep stosb

        calll   bklink_dos_start    // never returns

no_386:
        mov     $no_386_text, %dx
        jmp     refuse
no_memory:
        mov     $no_memory_text, %dx
refuse:
        mov     $0x09, %ah          // the '$'-terminated text at DS:DX
        int     $0x21
        mov     $0x4C7D, %ax        // end, errorlevel 125 (EXIT_RUNTIME)
        int     $0x21

        // Code page 866: "Нужен процессор 386 или новее" and
        // "Мало памяти: нужно 64 Кбайт", each on a line of its own.
no_386_text:
        .byte   0x0D, 0x0A, 0x8D, 0xE3, 0xA6, 0xA5, 0xAD, 0x20
        .byte   0xAF, 0xE0, 0xAE, 0xE6, 0xA5, 0xE1, 0xE1, 0xAE, 0xE0
        .ascii  " 386 "
        .byte   0xA8, 0xAB, 0xA8, 0x20, 0xAD, 0xAE, 0xA2, 0xA5, 0xA5
        .ascii  "\r\n$"
no_memory_text:
        .byte   0x0D, 0x0A, 0x8C, 0xA0, 0xAB, 0xAE, 0x20
        .byte   0xAF, 0xA0, 0xAC, 0xEF, 0xE2, 0xA8, 0x3A, 0x20
        .byte   0xAD, 0xE3, 0xA6, 0xAD, 0xAE
        .ascii  " 64 "
        .byte   0x8A, 0xA1, 0xA0, 0xA9, 0xE2
        .ascii  "\r\n$"

        // INT 23h and INT 1Bh: note the key and go on.  DOS goes on with the
        // call that it interrupted when an INT 23h handler returns by IRET;
        // the BIOS's keyboard interrupt returns to whatever ran.  Nothing
        // but the flag changes.  In the tiny model CS reaches the data.
        .text
        .globl  bklink_dos_on_break
bklink_dos_on_break:
        movb    $1, %cs:bklink_dos_break_flag
        iret

        // INT 24h, DOS's critical error (a drive not ready, a disk write-
        // protected): answer "fail" (AL = 3, DOS 3.1 and later), so that the
        // call returns its error to the program.  DOS's own handler asks
        // "Abort, Retry, Fail?", and an abort would end the program without
        // its cleanup, INT 1Bh still pointing into it.
        .globl  bklink_dos_on_critical_error
bklink_dos_on_critical_error:
        mov     $3, %al
        iret

        .section .note.GNU-stack, "", @progbits

// CTRLC.COM's timer hook (INT 1Ch, which the BIOS's INT 08h calls on every
// tick): once ctrlc_ticks_left has counted down to 0, a Ctrl-C or a
// Ctrl-Break, the way the keyboard's BIOS gives each, then on to the
// handler there was before.
        .code16
        .text
        .globl  ctrlc_on_tick
ctrlc_on_tick:
        cmpw    $0, %cs:ctrlc_ticks_left
        je      chain
        decw    %cs:ctrlc_ticks_left
        jnz     chain
        cmpb    $'B', %cs:ctrlc_key
        jne     ctrl_c
        // Ctrl-Break: the BIOS calls INT 1Bh, the program's own handler.
        int     $0x1B
        jmp     chain
ctrl_c:
        // Ctrl-C: the key (scan code 2Eh, ASCII 03h) at the tail of the
        // BIOS's keyboard buffer, 0040:001E to 0040:003D, its head at
        // 0040:001A and its tail at 0040:001C; a full buffer drops it, as
        // the BIOS does.
        push    %ax
        push    %bx
        push    %ds
        mov     $0x40, %ax
        mov     %ax, %ds
        mov     0x1C, %bx
        lea     2(%bx), %ax
        cmp     $0x3E, %ax
        jne     1f
        mov     $0x1E, %ax
1:      cmp     0x1A, %ax
        je      2f
        movw    $0x2E03, (%bx)
        mov     %ax, 0x1C
2:      pop     %ds
        pop     %bx
        pop     %ax
chain:
        ljmp    *%cs:ctrlc_old_tick

        .data
        .globl  ctrlc_ticks_left, ctrlc_key, ctrlc_old_tick, ctrlc_saved_esp
ctrlc_ticks_left:
        .word   0
ctrlc_key:
        .byte   0
        .balign 4
ctrlc_old_tick:
        .long   0
ctrlc_saved_esp:
        .long   0

        .section .note.GNU-stack, "", @progbits

// PRESS.COM's timer hook (INT 1Ch, which the BIOS's INT 08h calls on every
// tick): once press_ticks_left has counted down to 0, the key, the way the
// keyboard's BIOS gives it, then on to the handler there was before.
// press_break set: Ctrl-Break, else the key word press_key (scan code and
// ASCII) into the keyboard buffer.
        .code16
        .text
        .globl  press_on_tick
press_on_tick:
        cmpw    $0, %cs:press_ticks_left
        je      chain
        decw    %cs:press_ticks_left
        jnz     chain
        cmpb    $0, %cs:press_break
        je      key
        // Ctrl-Break: the BIOS calls INT 1Bh, the program's own handler.
        int     $0x1B
        jmp     chain
key:
        // The key at the tail of the BIOS's keyboard buffer, 0040:001E to
        // 0040:003D, its head at 0040:001A and its tail at 0040:001C; a
        // full buffer drops it, as the BIOS does.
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
        push    %cx
        mov     %cs:press_key, %cx
        mov     %cx, (%bx)
        pop     %cx
        mov     %ax, 0x1C
2:      pop     %ds
        pop     %bx
        pop     %ax
chain:
        ljmp    *%cs:press_old_tick

        .data
        .globl  press_ticks_left, press_key, press_break, press_old_tick, press_saved_esp
press_ticks_left:
        .word   0
press_key:
        .word   0
press_break:
        .byte   0
        .balign 4
press_old_tick:
        .long   0
press_saved_esp:
        .long   0

        .section .note.GNU-stack, "", @progbits
